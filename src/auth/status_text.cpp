/*
 * Exposes the platform's text for an HTTP status code within the auth namespace.
 */
#include <string>

#include "auth/desktop_auth.h"
#include "platform/http_status.h"

namespace cvn::auth {

std::string status_text(int status) { return platform::http_status_text(status); }

}  // namespace cvn::auth
