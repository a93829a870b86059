/*
 * Thin wrappers through which the Qt layer asks config/permissions about commands and opener URLs,
 * and words a refusal.
 */
#include "platform/qt/permission_check.h"

#include "config/permissions.h"

namespace cvn::platform::qt {

bool command_allowed(const config::PermissionSet& set, const std::string& identifier, const std::string& label) {
    // Only whether permission_allows returned a value is used.
    return config::permission_allows(set, identifier, label).has_value();
}

std::string refusal_text(const std::string& identifier, const std::string& label) {
    // Identifier "x" and label "main" give: x not allowed on window "main".
    return identifier + " not allowed on window \"" + label + "\"";
}

bool opener_allows(const config::PermissionSet& set, const std::string& url) {
    return config::opener_scope_allows(set, url);
}

}  // namespace cvn::platform::qt
