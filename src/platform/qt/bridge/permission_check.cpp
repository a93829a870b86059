/*
 * Thin wrappers over the permission matchers that give the bridge a yes/no check, its refusal text
 * and the opener's URL check.
 */
#include "platform/qt/bridge/permission_check.h"

#include "platform/permissions.h"

namespace cvn::platform::qt {

bool command_allowed(const PermissionSet& set, const std::string& identifier, const std::string& label) {
    // Any matching permission allows the call; which one matched is discarded.
    return permission_allows(set, identifier, label).has_value();
}

std::string refusal_text(const std::string& identifier, const std::string& label) {
    return identifier + " not allowed on window \"" + label + "\"";
}

bool opener_allows(const PermissionSet& set, const std::string& url) {
    return opener_scope_allows(set, url);
}

}  // namespace cvn::platform::qt
