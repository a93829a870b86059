/*
 * Fixes the 24 commands and the thread each runs on, looks names up by length, and dispatches
 * calls. CommandTable keeps runners in slots indexed by a command's position in CONTRACT, so the
 * pointer from find_command also locates its slot. Main-thread commands run inline; task commands
 * go to app.tasks().
 */
#include "lib/command_table.h"

#include <cstring>
#include <vector>

namespace cvn::lib {
namespace {

// A command's position here is its slot in CommandTable::runners_.
constexpr std::array<CommandContract, COMMAND_COUNT> CONTRACT{{
    {"get_onboarding_permissions", RunsOn::Task},
    {"request_onboarding_permission", RunsOn::Task},
    {"request_microphone_permission", RunsOn::Task},
    {"request_system_audio_permission", RunsOn::Task},
    {"run_preflight", RunsOn::MainThread},
    {"open_permission_settings", RunsOn::MainThread},
    {"set_interface_language", RunsOn::MainThread},
    {"set_floating_visibility", RunsOn::Task},
    {"set_floating_frame", RunsOn::Task},
    {"set_window_opacity", RunsOn::Task},
    {"set_mouse_passthrough", RunsOn::MainThread},
    {"set_mouse_regions", RunsOn::MainThread},
    {"save_text_download", RunsOn::MainThread},
    {"start_capture", RunsOn::Task},
    {"stop_capture", RunsOn::MainThread},
    {"begin_desktop_auth", RunsOn::Task},
    {"poll_desktop_auth", RunsOn::Task},
    {"refresh_desktop_session", RunsOn::Task},
    {"clear_desktop_session", RunsOn::MainThread},
    {"list_screenshot_displays", RunsOn::Task},
    {"capture_screenshot", RunsOn::Task},
    {"finish_region_capture", RunsOn::MainThread},
    {"pick_import_documents", RunsOn::Task},
    {"read_import_document", RunsOn::Task},
}};

// The length of "request_system_audio_permission". Buckets are indexed by name length, so adding a
// longer name requires raising this.
constexpr std::size_t LONGEST_NAME = 31;

}  // namespace

std::span<const CommandContract, COMMAND_COUNT> command_contract() { return CONTRACT; }

const CommandContract* find_command(std::string_view name) {
    // Names grouped by length once; a call then compares bytes only against
    // the names of its own length.
    static const auto by_length = [] {
        std::array<std::vector<const CommandContract*>, LONGEST_NAME + 1> buckets;
        for (const CommandContract& c : CONTRACT) buckets[c.name.size()].push_back(&c);
        return buckets;
    }();
    // Guards the bucket index; an empty name looks in bucket 0, which holds nothing.
    if (name.size() > LONGEST_NAME) return nullptr;
    for (const CommandContract* c : by_length[name.size()])
        if (std::memcmp(c->name.data(), name.data(), name.size()) == 0) return c;
    return nullptr;
}

std::shared_ptr<const CommandRunner> CommandTable::runner(const CommandContract& contract) const {
    // find_command returns pointers into CONTRACT, so this difference is the command's slot.
    const auto index = static_cast<std::size_t>(&contract - CONTRACT.data());
    if (index >= runners_.size()) return nullptr;
    return runners_[index];
}

bool CommandTable::has_body(std::string_view name) const {
    const CommandContract* contract = find_command(name);
    return contract && runner(*contract);
}

bool dispatch(const CommandTable& table, platform::App& app, platform::CommandCall call) {
    const CommandContract* contract = find_command(call.name);
    if (!contract) return false;
    std::shared_ptr<const CommandRunner> run = table.runner(*contract);
    if (!run) return false;

    // dispatch runs on the main thread; CallingWindow compares against this id to choose between
    // running directly and run_on_main.
    const std::thread::id main_thread = std::this_thread::get_id();
    if (contract->runs_on == RunsOn::MainThread) {
        (*run)(app, call, main_thread);
        return true;
    }
    // Copied before `call` is moved into the task so a failed spawn can still answer; true is
    // returned then too, since the call has its answer.
    auto responder = call.responder;
    try {
        app.tasks().spawn([run, &app, call = std::move(call), main_thread] { (*run)(app, call, main_thread); });
    } catch (const std::exception& e) {
        if (responder)
            responder->respond(platform::Answer::error("command " + std::string(contract->name) +
                                                       " could not be started: " + e.what()));
    } catch (...) {
        if (responder)
            responder->respond(platform::Answer::error("command " + std::string(contract->name) +
                                                       " could not be started"));
    }
    return true;
}

}  // namespace cvn::lib
