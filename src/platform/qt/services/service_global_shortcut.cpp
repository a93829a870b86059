// Group "global-shortcut": system-wide shortcuts of the page, as X11 key
// grabs on the application's own X connection, or, in a Wayland session
// whose desktop portal offers global shortcuts, bound through the portal
// (portal_shortcuts.h): there the desktop owns the keys, so a combination
// another application holds is not refused here, but the desktop may refuse
// or leave out any shortcut of the set.
//
// Wire (arguments are camelCase JSON; failures are one error string):
//   register   {shortcuts: [accelerator, ...], handler: Channel,
//               actions?: [{id, description}, ...]} -> null | {needsFocus: true}.
//              `actions`, one per accelerator, names each for the desktop (a
//              stable id, a text it shows). All or nothing: a malformed
//              accelerator (the grammar's text), one that is already
//              registered ("already registered"), a grab another application
//              holds, or a shortcut the desktop portal refused or left out
//              ("<accelerator>: <why>") refuses the call and registers none of
//              them. Through the portal the answer comes once the desktop has
//              bound the set. {needsFocus: true}: the shortcuts work only while
//              one of the application's windows has the focus (X11 grabs
//              through XWayland, in a Wayland session without the portal).
//   unregister {shortcuts: [accelerator, ...]} -> null; accelerators that are
//              not registered are skipped.
// Events on the handler: {shortcut: the accelerator as registered, id: the
// registration's number, state: "Pressed" | "Released"}, one press and one
// release however long the key is held; and, through the portal,
// {shortcut, id, error: "<accelerator>: <why>"} once, when the desktop holds
// a registered shortcut no more (it ended the session, or the portal
// restarted, and the set bound again without it): the registration has ended
// as a refused one would, and no event follows.
//
// Registrations belong to the page document that made them and end with it
// (a reload registers afresh). The grabs themselves are the window system's
// (native_shortcuts.h): physical keys, lock keys ignored, auto-repeat dropped.
#include <map>
#include <memory>
#include <set>

#include "platform/arg_text.h"
#include "platform/qt/services/accelerator.h"
#include "platform/qt/native_shortcuts.h"
#include "platform/qt/portal/portal_bus.h"
#include "platform/qt/portal/portal_shortcuts.h"
#include "platform/qt/qt_window.h"
#include "platform/qt/services/services.h"
#include "platform/qt/window_system.h"

namespace cvn::platform::qt {
namespace {

constexpr const char* ALREADY_REGISTERED = "already registered";

// A register call whose shortcuts the desktop portal has still to bind.
struct PendingRegister {
    std::shared_ptr<Responder> responder;
    std::vector<std::string> keys;  // its registrations, by canonical combination
    int remaining = 0;
    std::string failure;  // the first shortcut the desktop did not bind
};

struct Registration {
    int id = 0;
    std::string accelerator;  // as the page wrote it
    int grab = 0;
    ChannelPtr handler;
    std::string label;
    std::uint64_t document = 0;
    std::shared_ptr<PendingRegister> pending;  // until the portal has bound it
};

struct Action {
    std::string id;
    std::string description;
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

    // The `actions` of a register call, one per accelerator; none when absent
    // or null, or when the call was answered.
    static std::optional<std::vector<Action>> read_actions(const CommandCall& call, std::size_t count, bool& failed) {
        failed = false;
        const auto it = call.args.find("actions");
        if (it == call.args.end() || it->is_null()) return std::nullopt;
        const auto refuse = [&] {
            call.respond(Answer::error(arg_error("register", "actions", "expected one {id, description} per shortcut")));
            failed = true;
            return std::nullopt;
        };
        if (!it->is_array() || it->size() != count) return refuse();
        std::vector<Action> out;
        for (const auto& v : *it) {
            if (!v.is_object()) return refuse();
            const auto id = v.find("id");
            const auto description = v.find("description");
            if (id == v.end() || !id->is_string() || id->get<std::string>().empty()) return refuse();
            if (description != v.end() && !description->is_string()) return refuse();
            out.push_back({id->get<std::string>(), description == v.end() ? std::string() : description->get<std::string>()});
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
        bool refused = false;
        const auto actions = read_actions(call, shortcuts->size(), refused);
        if (refused) return;
        if (!host_.document_is_current(call.window_label, call.document))
            return void(call.respond(Answer::error("the page that asked for the shortcut is gone")));

        std::set<std::string> asked;
        for (const auto& [text, accelerator] : *shortcuts) {
            const std::string key = accelerator.canonical();
            if (registrations_.count(key) || !asked.insert(key).second)
                return void(call.respond(Answer::error(ALREADY_REGISTERED)));
        }
        if (through_portal()) return register_through_portal(call, *shortcuts, actions, std::move(handler));

        std::vector<std::pair<std::string, Registration>> made;
        for (const auto& [text, accelerator] : *shortcuts) {
            auto grab = grabs_.grab(keys_of(accelerator));
            if (!grab) {
                for (const auto& [key, r] : made) grabs_.ungrab(r.grab);
                return void(call.respond(Answer::error(text + ": " + grab.error())));
            }
            made.emplace_back(accelerator.canonical(),
                              Registration{next_id_++, text, grab.value(), handler, call.window_label, call.document, {}});
        }
        for (auto& [key, r] : made) keep(key, std::move(r));
        // In a Wayland session the X server sees keys only while one of its
        // windows has the focus.
        call.respond(wayland_session() ? Answer::value(OrderedJson{{"needsFocus", true}}) : Answer::null());
    }

    // The registrations exist at once (a press of a shortcut the desktop
    // already holds arrives meanwhile); the call is answered once the desktop
    // has bound all of them, or refused one.
    void register_through_portal(const CommandCall& call,
                                 const std::vector<std::pair<std::string, Accelerator>>& shortcuts,
                                 const std::optional<std::vector<Action>>& actions, ChannelPtr handler) {
        parent_label_ = call.window_label;
        auto pending = std::make_shared<PendingRegister>();
        pending->responder = call.responder;
        std::vector<std::pair<std::string, Registration>> made;
        for (std::size_t i = 0; i < shortcuts.size(); ++i) {
            const auto& [text, accelerator] = shortcuts[i];
            const std::string key = accelerator.canonical();
            PortalShortcut shortcut{keys_of(accelerator), actions ? (*actions)[i].id : std::string(),
                                    actions ? (*actions)[i].description : std::string()};
            auto grab = portal_->grab(shortcut, [this, pending, key, text](Status bound) {
                if (!bound && pending->failure.empty()) pending->failure = text + ": " + bound.error();
                if (--pending->remaining == 0) settle(pending);
            });
            if (!grab) {
                for (const auto& [made_key, r] : made) portal_->ungrab(r.grab);
                return void(call.respond(Answer::error(text + ": " + grab.error())));
            }
            made.emplace_back(key, Registration{next_id_++, text, grab.value(), handler, call.window_label,
                                                call.document, pending});
            pending->keys.push_back(key);
        }
        pending->remaining = static_cast<int>(made.size());
        for (auto& [key, r] : made) keep(key, std::move(r));
    }

    void settle(const std::shared_ptr<PendingRegister>& pending) {
        for (const std::string& key : pending->keys) {
            const auto it = registrations_.find(key);
            if (it == registrations_.end() || it->second.pending != pending) continue;
            it->second.pending.reset();
            if (!pending->failure.empty()) drop(it);
        }
        pending->responder->respond(pending->failure.empty() ? Answer::null() : Answer::error(pending->failure));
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

    // A shortcut the desktop dropped after it was bound: the page hears of it
    // on the registration's handler, and the registration ends.
    void lost(int grab, const std::string& why) {
        const auto key = by_grab_.find(grab);
        if (key == by_grab_.end()) return;
        const auto it = registrations_.find(key->second);
        if (it == registrations_.end()) return;
        const Registration& r = it->second;
        r.handler->send(OrderedJson{{"shortcut", r.accelerator}, {"id", r.id}, {"error", r.accelerator + ": " + why}});
        drop(it);
    }

    static native::ShortcutKeys keys_of(const Accelerator& accelerator) {
        return {accelerator.key, accelerator.control, accelerator.alt, accelerator.shift};
    }

    // The portal where the session has one (asked once, at the first grab).
    bool through_portal() {
        if (!portal_checked_) {
            portal_checked_ = true;
            if (wayland_session() && portal_shortcuts_available())
                portal_ = std::make_unique<PortalShortcuts>(
                    [this](int grab, bool pressed) { deliver(grab, pressed); },
                    [this](int grab, const std::string& why) { lost(grab, why); }, [this] { return parent_window(); });
        }
        return portal_ != nullptr;
    }

    // The desktop's questions open over the window whose page registers.
    QString parent_window() {
        QtWindow* window = host_.qt_window(parent_label_);
        return portal::parent_window(window ? window->widget() : nullptr);
    }

    void keep(const std::string& key, Registration r) {
        by_grab_[r.grab] = key;
        registrations_[key] = std::move(r);
    }

    void drop(std::map<std::string, Registration>::iterator it) {
        Registration r = std::move(it->second);
        by_grab_.erase(r.grab);
        registrations_.erase(it);
        if (portal_) portal_->ungrab(r.grab);
        else grabs_.ungrab(r.grab);
        if (!r.pending) return;
        // Its call still waits for the desktop: all or nothing, so none of it stays.
        r.pending->responder->respond(Answer::error(r.accelerator + ": unregistered before the desktop bound it"));
        for (const std::string& key : r.pending->keys) {
            const auto other = registrations_.find(key);
            if (other == registrations_.end() || other->second.pending != r.pending) continue;
            other->second.pending.reset();
            drop(other);
        }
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
    std::string parent_label_;  // of the last page that registered through the portal
    int next_id_ = 1;
};

}  // namespace

std::unique_ptr<PlatformService> make_global_shortcut_service(ServiceHost& host) {
    return std::make_unique<GlobalShortcutService>(host);
}

}  // namespace cvn::platform::qt
