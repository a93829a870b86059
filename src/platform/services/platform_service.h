// PlatformService: one group of the page's platform commands
// ("plugin:<group>|<command>"). The bridge checks the caller's permission
// (window label, command identifier) before it calls handle(); a service then
// checks its own scopes (URL patterns) on the call's arguments.
#pragma once

#include <string>

#include "platform/command.h"

namespace cvn::platform {

class PlatformService {
public:
    virtual ~PlatformService() = default;
    virtual std::string group() const = 0;
    // Called on the main thread. Returns false when the group has no such
    // command (the bridge then answers "Command {name} not found"); otherwise
    // the service answers `call` exactly once, now or later.
    virtual bool handle(const std::string& command, const CommandCall& call) = 0;
};

}  // namespace cvn::platform
