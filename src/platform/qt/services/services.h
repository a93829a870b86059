// qt/services/: the page's platform services, one service_<name>.cpp each
// (app, args, dialog, event, global shortcuts with their accelerator grammar,
// HTTP fetch, opener, process, resources, websocket, web view, window, and the
// unsupported ones), the handles they give the page (resource_table.h) and
// this header, which declares their factories. The updater service lives with
// the updater in qt/update/. A service reaches the rest of the framework only
// through ServiceHost; the portal clients it uses are in qt/portal/.
//
// The platform services of the page's "plugin:<group>|<command>" calls. Each
// lives in its own file service_<name>.cpp with one factory below, so one
// service can be replaced without touching the others. A service sees the
// application only through ServiceHost. Services run on the main thread; a
// service may answer later from any thread through the call's responder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_context.h"
#include "platform/app.h"
#include "platform/command.h"
#include "platform/services/platform_service.h"

namespace cvn::platform::qt {

class QtWindow;
class ResourceTable;

class ServiceHost {
public:
    virtual ~ServiceHost() = default;
    virtual App& app() = 0;
    virtual const AppContext& context() const = 0;
    virtual QtWindow* qt_window(const std::string& label) = 0;
    virtual std::vector<QtWindow*> qt_windows() = 0;
    // A script for every page created from now on (document creation, main
    // world, main frame).
    virtual void add_page_script(const std::string& name, const std::string& source) = 0;
    // Sends an event to every web view that listens to it, or only to the
    // window `target` when given. Returns how many received it.
    virtual int send_event(const std::string& event, const Json& payload, const std::string* target) = 0;
    // Marks `label`'s current document as listening (or not) to `event`.
    virtual void set_listening(const std::string& label, const std::string& event, bool on) = 0;
    // Page documents: a call carries the document of its window that sent it
    // (CommandCall::document). What a service opens for a document (sockets,
    // grabs, handles) is that document's, and goes when it ends: the handler
    // runs (main thread) whenever a window's document is replaced (reload,
    // navigation, a crashed renderer's reload) or the window is gone.
    virtual bool document_is_current(const std::string& label, std::uint64_t document) = 0;
    virtual void on_document_ended(std::function<void(const std::string& label)> handler) = 0;
    // The executable as it was at start-up (the updater replaces it; a
    // restart launches this path).
    virtual const std::string& executable_path() const = 0;
    // The page's numbered handles ("plugin:resources|close").
    virtual ResourceTable& resources() = 0;
    // Stops answering second launches, so a restarted process can take over.
    virtual void release_single_instance() = 0;
    // Answers second launches again (a restart that could not start).
    virtual void reclaim_single_instance() = 0;
};

// Framework groups, always present.
std::unique_ptr<PlatformService> make_app_service(ServiceHost& host);
std::unique_ptr<PlatformService> make_event_service(ServiceHost& host);
std::unique_ptr<PlatformService> make_window_service(ServiceHost& host);
std::unique_ptr<PlatformService> make_webview_service(ServiceHost& host);
std::unique_ptr<PlatformService> make_resources_service(ServiceHost& host);
// Groups this platform does not offer: every command answers
// "<identifier> is not supported on this platform".
std::unique_ptr<PlatformService> make_unsupported_service(ServiceHost& host, const std::string& group);

// The services start-up adds (AppBuilder::add_service).
std::unique_ptr<PlatformService> make_http_service(ServiceHost& host);
std::unique_ptr<PlatformService> make_dialog_service(ServiceHost& host);
std::unique_ptr<PlatformService> make_global_shortcut_service(ServiceHost& host);
std::unique_ptr<PlatformService> make_opener_service(ServiceHost& host);  // adds the link interception
std::unique_ptr<PlatformService> make_process_service(ServiceHost& host);
std::unique_ptr<PlatformService> make_updater_service(ServiceHost& host);
std::unique_ptr<PlatformService> make_websocket_service(ServiceHost& host);

// ---- helpers for service code ----

inline std::string identifier_of(const std::string& group, const std::string& command) {
    return "plugin:" + group + "|" + command;
}

// Request headers as the page passes them: [[name, value], ...] of strings
// (null: none). None when the value is anything else.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
std::optional<HeaderPairs> header_pairs(const Json& value);

// A time limit as failure texts name it: "15 s", or "1500 ms" when it is not
// whole seconds.
std::string duration_text(int ms);

// The services' argument readers, in the framework's one vocabulary of
// argument errors (platform/arg_text.h): "invalid args `{key}` for command
// `{command}`: {reason}". Each answers the call on failure.
class ServiceArgs {
public:
    ServiceArgs(const std::string& command, const CommandCall& call) : command_(command), call_(call) {}
    std::optional<bool> boolean(const std::string& key);
    std::optional<double> number(const std::string& key);
    // An integer from `min` to `max`; `expected` names the range in the
    // reason ("i32").
    std::optional<long long> integer(const std::string& key, long long min, long long max, std::string_view expected);
    std::optional<std::string> string(const std::string& key);
    std::optional<std::string> optional_string(const std::string& key, bool& present);
    // The value itself, any JSON (absent = null).
    Json any(const std::string& key);
    bool failed() const { return failed_; }

private:
    const Json* find(const std::string& key);
    void refuse(const std::string& key, const std::string& reason);
    std::string command_;
    const CommandCall& call_;
    bool failed_ = false;
};

// A service that refuses every command of its group with
// "<identifier><suffix>": the groups this build does not offer (yet).
class RefusingService : public PlatformService {
public:
    RefusingService(std::string group, std::string suffix) : group_(std::move(group)), suffix_(std::move(suffix)) {}
    std::string group() const override { return group_; }
    bool handle(const std::string& command, const CommandCall& call) override {
        call.respond(Answer::error(identifier_of(group_, command) + suffix_));
        return true;
    }

private:
    std::string group_;
    std::string suffix_;
};

inline constexpr const char* NOT_AVAILABLE_YET = " is not available in this build yet";
inline constexpr const char* NOT_SUPPORTED = " is not supported on this platform";
// The version of this framework layer, as "plugin:app|framework_version" answers it.
inline constexpr const char* FRAMEWORK_VERSION = "1.0.0";

}  // namespace cvn::platform::qt
