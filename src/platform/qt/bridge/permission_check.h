// The permission check of the page's platform commands, on the configured
// permission set (the matchers themselves live with the configuration).
#pragma once

#include <string>

#include "platform/app_context.h"

namespace cvn::platform::qt {

// True when window `label` may call `identifier` ("plugin:<group>|<cmd>").
bool command_allowed(const PermissionSet& set, const std::string& identifier, const std::string& label);

// "<identifier> not allowed on window \"<label>\"".
std::string refusal_text(const std::string& identifier, const std::string& label);

// The URL opener's global scope (group "opener").
bool opener_allows(const PermissionSet& set, const std::string& url);

}  // namespace cvn::platform::qt
