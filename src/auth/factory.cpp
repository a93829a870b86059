// The real DesktopAuth: build-time settings, the platform's credential store
// and HTTP client.
#include "auth/desktop_auth.h"

namespace cvn::auth {

std::shared_ptr<DesktopAuth> make_desktop_auth() {
    return std::make_shared<DesktopAuth>(build_auth_settings(), platform::make_credential_store(),
                                         [](const platform::HttpClientOptions& options) {
                                             return platform::make_http_client(options);
                                         });
}

}  // namespace cvn::auth
