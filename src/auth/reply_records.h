// Strict readers of the service's sign-in replies. A reply is one JSON value:
// an object (members by exact name, others skipped, a member named twice or
// of the wrong type refused) or an array of the members' values in order.
// Unsigned integers are plain JSON integers from 0 to 2^64-1 only. A reply
// nested deeper than MAX_REMOTE_JSON_DEPTH (platform/json.h) is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::auth {

struct DeviceAuthorization {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;
};

struct TokenExchange {
    std::string status;
    std::string token;
    std::uint64_t expires_at = 0;
};

struct SessionRefresh {
    std::string access_token;
    std::uint64_t access_token_expires_at = 0;
    std::optional<std::string> rotated_token;
    std::uint64_t session_expires_at = 0;
};

std::optional<DeviceAuthorization> read_device_authorization(std::string_view body);
std::optional<TokenExchange> read_token_exchange(std::string_view body);
std::optional<SessionRefresh> read_session_refresh(std::string_view body);

}  // namespace cvn::auth
