// CommandRouter: where every command call of every page goes. Platform
// commands ("plugin:<group>|<command>") pass the permission check first and
// then reach the service of their group; the application's own commands go to
// the invoke handler. Whatever nobody handles is answered
// "Command {name} not found". Main thread only; no Qt.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/app_context.h"
#include "platform/command.h"
#include "platform/services/platform_service.h"

namespace cvn::platform::qt {

struct PlatformCommandName {
    std::string group;
    std::string command;
};

// Splits "plugin:<group>|<command>"; false for any other form.
bool parse_platform_command(const std::string& name, PlatformCommandName& out);

std::string not_found_text(const std::string& name);

class CommandRouter {
public:
    explicit CommandRouter(const PermissionSet* permissions) : permissions_(permissions) {}

    // The first service of a group stays; a later one for the same group is ignored.
    bool add_service(std::unique_ptr<PlatformService> service);
    PlatformService* service(const std::string& group) const;
    void set_invoke_handler(std::function<bool(CommandCall)> handler) { handler_ = std::move(handler); }

    // Answers `call` exactly once, here or through whoever takes it. An
    // exception from a service or the handler becomes the call's error text.
    void route(CommandCall call);

private:
    const PermissionSet* permissions_;
    std::map<std::string, std::unique_ptr<PlatformService>> services_;
    std::function<bool(CommandCall)> handler_;
};

}  // namespace cvn::platform::qt
