/*
 * Routes each command call: names starting with "plugin:" pass the permission check, are split
 * into group and command, and go to the service registered for that group; other names go to the
 * invoke handler. A call that nobody handles, and any exception thrown on the way, is answered
 * with an error through the responder, which route copies before the call can be moved away.
 */
#include "platform/qt/bridge/command_router.h"

#include <exception>

#include "platform/qt/bridge/permission_check.h"

namespace cvn::platform::qt {

bool parse_platform_command(const std::string& name, PlatformCommandName& out) {
    static const std::string prefix = "plugin:";
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const auto bar = name.find('|', prefix.size());
    // Rejects a missing bar, an empty group ("plugin:|x") and an empty command ("plugin:a|").
    if (bar == std::string::npos || bar == prefix.size() || bar + 1 == name.size()) return false;
    // A second bar, as in "plugin:a|b|c", makes the whole name invalid rather than becoming part
    // of the command.
    if (name.find('|', bar + 1) != std::string::npos) return false;
    out.group = name.substr(prefix.size(), bar - prefix.size());
    out.command = name.substr(bar + 1);
    return true;
}

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

bool CommandRouter::add_service(std::unique_ptr<PlatformService> service) {
    if (!service) return false;
    const std::string group = service->group();
    // emplace leaves the map as it is when the group already has a service, so false means the new
    // one was not added.
    return services_.emplace(group, std::move(service)).second;
}

PlatformService* CommandRouter::service(const std::string& group) const {
    const auto it = services_.find(group);
    return it == services_.end() ? nullptr : it->second.get();
}

void CommandRouter::route(CommandCall call) {
    // Kept so a throwing service or handler still answers.
    const std::shared_ptr<Responder> responder = call.responder;
    // Copied because the call is moved into the handler below, and the error texts still need the
    // name.
    const std::string name = call.name;
    try {
        bool handled = false;
        if (name.rfind("plugin:", 0) == 0) {
            // Without a permission set, every platform command is refused.
            if (!permissions_ || !command_allowed(*permissions_, name, call.window_label)) {
                call.respond(Answer::error(refusal_text(name, call.window_label)));
                return;
            }
            PlatformCommandName parsed;
            // A permitted name that does not parse, or whose group has no service, falls through
            // to the not-found answer.
            if (parse_platform_command(name, parsed))
                if (PlatformService* s = service(parsed.group)) handled = s->handle(parsed.command, call);
        } else if (handler_) {
            handled = handler_(std::move(call));
        }
        if (!handled && responder) responder->respond(Answer::error(not_found_text(name)));
    } catch (const std::exception& e) {
        if (responder) responder->respond(Answer::error("command " + name + " failed: " + e.what()));
    } catch (...) {
        if (responder) responder->respond(Answer::error("command " + name + " failed"));
    }
}

}  // namespace cvn::platform::qt
