/*
 * Implements the start and stop recording commands over the shared CaptureState and registers them
 * in the command table. start_capture checks the session id, claims the starting flag, puts a
 * fresh cancel flag in the slot and drops any running session. It then hands the device start to a
 * blocking pool task, which answers through the reply once the new session is installed or
 * refused. stop_capture sets and clears the pending cancel flag and drops the running session, so
 * a start still in flight is refused when it returns.
 */
#include "capture_commands/capture_commands.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace cvn::capture {
namespace {

constexpr const char* MISSING_SESSION_ID = "missing session id";
constexpr const char* INITIALIZING = "audio_device_initializing";
constexpr const char* STATE_UNAVAILABLE = "capture state is unavailable";
constexpr const char* CANCELLED = "capture_cancelled";

// Matches exactly the Unicode White_Space code points: the tab-to-carriage-return controls, space,
// next line, no-break space and the wider spaces and separators.
bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; an ill-formed one yields a code point
// that is not white space.
std::uint32_t next_code_point(const std::string& text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // For lead 0xE3, 0xE3 >> 4 is 0xE, so length is 3. A stray continuation byte such as 0x9F
    // matches no pattern and gets length 0.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // A bad lead or a truncated sequence skips only one byte. 0xFFFD is not white space, so
    // is_blank then returns false.
    if (length == 0 || i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead, e.g. for length 3 the mask is 0xFF >> 4 = 0x0F.
    std::uint32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // E3 80 80 builds 0x03, then 0xC0, then 0x3000, the ideographic space, so an id made only
        // of that counts as blank.
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return c;
}

// Whether `text` is empty once leading and trailing Unicode white space is removed.
bool is_blank(const std::string& text) {
    // An empty string never enters the loop and is blank.
    for (std::size_t i = 0; i < text.size();)
        if (!is_white_space(next_code_point(text, i))) return false;
    return true;
}

}  // namespace

void start_capture(const lib::Reply& reply, platform::App& app, const std::string& session_id,
                   const platform::ChannelPtr& on_event, const std::shared_ptr<CaptureState>& state,
                   const CaptureDevices& devices) {
    // Blank ids fail before the starting flag is touched, so they never block another start.
    if (is_blank(session_id)) {
        reply.finish(Status(fail(MISSING_SESSION_ID)));
        return;
    }

    bool expected = false;
    // Only one start at a time: a second start while the flag is true fails at once instead of
    // waiting.
    if (!state->starting->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        reply.finish(Status(fail(INITIALIZING)));
        return;
    }
    // From here the guard owns the claim, and every return path releases starting.
    StartingGuard guard(state->starting);
    SharedFlag cancel = new_shared_flag();

    std::unique_ptr<CaptureSession> old_session;
    {
        auto slot = state->slot.lock();
        // When the slot cannot be locked, the claim is released and the command fails.
        if (!slot) {
            guard.release();
            reply.finish(Status(fail(STATE_UNAVAILABLE)));
            return;
        }
        (*slot)->pending_cancel = cancel;  // an earlier pending flag is released, not set
        old_session = std::move((*slot)->session);
    }
    // Stops the old session; its "stopped" goes to its own channel.
    old_session.reset();

    // A stop_capture that ran after the flag was installed has already set it, so the start gives
    // up before touching devices.
    if (cancel->load(std::memory_order_acquire)) {
        guard.release();
        reply.finish(Status(fail(CANCELLED)));
        return;
    }

    // std::function needs a copyable task: the device start (with the guard)
    // is shared by the task's copies and dropped with the last of them, so a
    // task the pool never runs still releases `starting`.
    auto start = std::make_shared<DeviceStart>(
        DeviceStart{session_id, on_event, std::move(guard), cancel, devices});
    const auto limit = devices.device_start_timeout;
    auto device_start_blocking_task = [reply, state, start, cancel, limit]() {
        std::optional<StartResult> result;
        try {
            // The device start, with its guard, moves onto its own thread, so starting is released
            // by that thread.
            result.emplace(start_session_with_timeout(cancel, limit, std::move(*start)));
        } catch (const std::exception& e) {
            reply.finish(Status(fail(std::string("the device start task failed: ") + e.what())));
            return;
        } catch (...) {
            reply.finish(Status(fail("the device start task failed")));
            return;
        }
        if (!*result) {
            reply.finish(Status(fail(result->error())));
            return;
        }

        std::unique_ptr<CaptureSession> session = std::move(*result).value();
        const char* refusal = nullptr;
        {
            // A stop clears pending_cancel and a newer start replaces it; either way this session
            // is refused.
            auto slot = state->slot.lock();
            if (!slot) {
                refusal = STATE_UNAVAILABLE;
            } else if (cancel->load(std::memory_order_acquire) || (*slot)->pending_cancel != cancel) {
                // Identity, not value: a newer start has put its own flag here.
                refusal = CANCELLED;
            } else {
                (*slot)->pending_cancel.reset();
                (*slot)->session = std::move(session);
            }
        }
        if (refusal) {
            session.reset();  // stopped outside the lock
            reply.finish(Status(fail(refusal)));
            return;
        }
        reply.finish(Status{});
    };
    try {
        // If spawning throws, the answer is the exception's own message.
        app.tasks().spawn_blocking(std::move(device_start_blocking_task));
    } catch (const std::exception& e) {
        reply.finish(Status(fail(e.what())));
    }
}

Status stop_capture(CaptureState& state) {
    std::unique_ptr<CaptureSession> session;
    {
        auto slot = state.slot.lock();
        if (!slot) return fail(STATE_UNAVAILABLE);
        // Moving the flag out both clears the slot and cancels a start still on the device thread.
        if (SharedFlag pending = std::move((*slot)->pending_cancel)) pending->store(true, std::memory_order_release);
        session = std::move((*slot)->session);
    }
    // Streams closed, processor joined after it has sent "stopped".
    session.reset();
    return {};
}

Status register_capture_commands(lib::CommandTable& table) {
    return register_capture_commands_with(table, default_capture_devices());
}

Status register_capture_commands_with(lib::CommandTable& table, CaptureDevices devices) {
    // The start closure copies `devices`, and a failure to add start_capture returns before
    // stop_capture is added.
    if (auto s = table.add(
            "start_capture",
            [devices](const lib::Reply& reply, const std::string& session_id, const platform::ChannelPtr& on_event,
                      platform::App& app, std::shared_ptr<CaptureState> state) {
                start_capture(reply, app, session_id, on_event, state, devices);
            },
            lib::arg<std::string>("sessionId"), lib::arg<platform::ChannelPtr>("onEvent"), lib::injected_app(),
            lib::injected_state<CaptureState>());
        !s)
        return s;
    return table.add(
        "stop_capture", [](CaptureState& state) { return stop_capture(state); }, lib::injected_state<CaptureState>());
}

}  // namespace cvn::capture
