// Group "global-shortcut": system-wide shortcuts of the page, as X11 key
// grabs on the application's own X connection, or, in a Wayland session
// whose desktop portal offers global shortcuts, bound through the portal
// (portal_shortcuts.h): there the desktop owns the keys, so a combination
// another application holds is not refused here.
//
// Wire (arguments are camelCase JSON; failures are one error string):
//   register   {shortcuts: [accelerator, ...], handler: Channel} -> null. All or
//              nothing: a malformed accelerator (the grammar's text), one that
//              is already registered ("already registered"), or a grab another
//              application holds refuses the call and registers none of them.
//   unregister {shortcuts: [accelerator, ...]} -> null; accelerators that are
//              not registered are skipped.
// Events on the handler: {shortcut: the accelerator as registered, id: the
// registration's number, state: "Pressed" | "Released"}, one press and one
// release however long the key is held.
//
// Registrations belong to the page document that made them and end with it
// (a reload registers afresh). The grabs themselves are the window system's
// (native_shortcuts.h): physical keys, lock keys ignored, auto-repeat dropped.
#include <map>
#include <memory>
#include <set>

#include "platform/arg_text.h"
#include "platform/qt/accelerator.h"
#include "platform/qt/native_shortcuts.h"
#include "platform/qt/portal_shortcuts.h"
#include "platform/qt/services.h"
#include "platform/qt/window_system.h"

namespace cvn::platform::qt {
namespace {

constexpr const char* ALREADY_REGISTERED = "already registered";

struct Registration {
    int id = 0;
    std::string accelerator;  // as the page wrote it
    int grab = 0;
    ChannelPtr handler;
    std::string label;
    std::uint64_t document = 0;
};

class GlobalShortcutService final : public PlatformService {
public:
    explicit GlobalShortcutService(ServiceHost& host)
        : host_(host), grabs_([this](int grab, bool pressed) { deliver(grab, pressed); }) {
        host_.on_document_ended([this](const std::string& label) { end_document(label); });
    }

    std::string group() const override { return "global-shortcut"; }

    bool handle(const std::string& command, const CommandCall& call) override {
        if (command == "register") return register_shortcuts(call), true;
        if (command == "unregister") return unregister_shortcuts(call), true;
        return false;
    }

private:
    // The accelerators of `shortcuts`, or none when the call was answered.
    static std::optional<std::vector<std::pair<std::string, Accelerator>>> read_shortcuts(const CommandCall& call,
                                                                                          const std::string& command) {
        const auto refuse = [&] {
            call.respond(Answer::error(arg_error(command, "shortcuts", "expected a sequence of accelerator strings")));
            return std::nullopt;
        };
        if (call.bytes_payload) return refuse();
        const auto it = call.args.find("shortcuts");
        if (it == call.args.end() || !it->is_array()) return refuse();
        std::vector<std::pair<std::string, Accelerator>> out;
        for (const auto& v : *it) {
            if (!v.is_string()) return refuse();
            auto parsed = parse_accelerator(v.get<std::string>());
            if (!parsed) {
                call.respond(Answer::error(parsed.error()));
                return std::nullopt;
            }
            out.emplace_back(v.get<std::string>(), std::move(parsed).value());
        }
        return out;
    }

    void register_shortcuts(const CommandCall& call) {
        auto shortcuts = read_shortcuts(call, "register");
        if (!shortcuts) return;
        const auto channel_ref = call.bytes_payload ? Json() : call.args.value("handler", Json());
        ChannelPtr handler = call.resolve_channel ? call.resolve_channel(channel_ref) : nullptr;
        if (!handler)
            return void(call.respond(Answer::error(arg_error("register", "handler", "expected a Channel"))));
        if (!host_.document_is_current(call.window_label, call.document))
            return void(call.respond(Answer::error("the page that asked for the shortcut is gone")));

        std::set<std::string> asked;
        for (const auto& [text, accelerator] : *shortcuts) {
            const std::string key = accelerator.canonical();
            if (registrations_.count(key) || !asked.insert(key).second)
                return void(call.respond(Answer::error(ALREADY_REGISTERED)));
        }
        std::vector<std::pair<std::string, Registration>> made;
        for (const auto& [text, accelerator] : *shortcuts) {
            auto grab = grab_keys({accelerator.key, accelerator.control, accelerator.alt, accelerator.shift});
            if (!grab) {
                for (const auto& [key, r] : made) ungrab_keys(r.grab);
                return void(call.respond(Answer::error(text + ": " + grab.error())));
            }
            made.emplace_back(accelerator.canonical(),
                              Registration{next_id_++, text, grab.value(), handler, call.window_label, call.document});
        }
        for (auto& [key, r] : made) {
            by_grab_[r.grab] = key;
            registrations_[key] = std::move(r);
        }
        call.respond(Answer::null());
    }

    void unregister_shortcuts(const CommandCall& call) {
        auto shortcuts = read_shortcuts(call, "unregister");
        if (!shortcuts) return;
        for (const auto& [text, accelerator] : *shortcuts) {
            const auto it = registrations_.find(accelerator.canonical());
            if (it == registrations_.end() || it->second.label != call.window_label ||
                it->second.document != call.document)
                continue;
            drop(it);
        }
        call.respond(Answer::null());
    }

    void deliver(int grab, bool pressed) {
        const auto key = by_grab_.find(grab);
        if (key == by_grab_.end()) return;
        const auto it = registrations_.find(key->second);
        if (it == registrations_.end()) return;
        const Registration& r = it->second;
        r.handler->send(OrderedJson{{"shortcut", r.accelerator}, {"id", r.id},
                                    {"state", pressed ? "Pressed" : "Released"}});
    }

    // The portal where the session has one (asked once, at the first grab).
    bool through_portal() {
        if (!portal_checked_) {
            portal_checked_ = true;
            if (wayland_session() && portal_shortcuts_available())
                portal_ = std::make_unique<PortalShortcuts>([this](int grab, bool pressed) { deliver(grab, pressed); });
        }
        return portal_ != nullptr;
    }
    Result<int> grab_keys(const native::ShortcutKeys& keys) {
        return through_portal() ? portal_->grab(keys) : grabs_.grab(keys);
    }
    void ungrab_keys(int grab) {
        if (portal_)
            portal_->ungrab(grab);
        else
            grabs_.ungrab(grab);
    }

    void drop(std::map<std::string, Registration>::iterator it) {
        ungrab_keys(it->second.grab);
        by_grab_.erase(it->second.grab);
        registrations_.erase(it);
    }

    void end_document(const std::string& label) {
        for (auto it = registrations_.begin(); it != registrations_.end();) {
            auto next = std::next(it);
            if (it->second.label == label && !host_.document_is_current(label, it->second.document)) drop(it);
            it = next;
        }
    }

    ServiceHost& host_;
    native::ShortcutGrabs grabs_;
    std::unique_ptr<PortalShortcuts> portal_;
    bool portal_checked_ = false;
    std::map<std::string, Registration> registrations_;  // by canonical combination
    std::map<int, std::string> by_grab_;
    int next_id_ = 1;
};

}  // namespace

std::unique_ptr<PlatformService> make_global_shortcut_service(ServiceHost& host) {
    return std::make_unique<GlobalShortcutService>(host);
}

}  // namespace cvn::platform::qt
