// The page's platform-command permissions and the URL scopes of the HTTP
// fetch and the URL opener, as this application grants them. The framework
// owns the permission set's type and its matchers (platform/permissions.h);
// this file fills the set.
#pragma once

#include <string>

#include "platform/app_context.h"

namespace cvn::config {

// The 118 platform commands of the page, each granted to window "main" only;
// the five fetch commands carry scopes 1..5 with the API origin and the local
// development server; the opener has the global scope of four schemes.
platform::PermissionSet resolve_permissions(const std::string& api_origin);

}  // namespace cvn::config
