// Group "websocket": the page's websocket connections (wire: the header of
// service_websocket.cpp). The URL rule is here so it can be checked alone.
#pragma once

#include <optional>
#include <string>

#include "platform/app_context.h"

namespace cvn::platform::qt::websocket {

// Null when the page may connect to `url`: wss: to the service domain or one
// of its subdomains, ws: or wss: to the loopback when local origins are
// allowed; no user info. Else the refusal.
std::optional<std::string> url_problem(const std::string& url, const WebSocketSettings& settings);

}  // namespace cvn::platform::qt::websocket
