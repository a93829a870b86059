// The build-time settings (CMake cache: CORVANE_API_ORIGIN,
// CORVANE_ALLOW_LOCAL_ORIGINS, CORVANE_CREDENTIAL_PREFIX). Only this file
// sees the definitions, so changing one rebuilds one file.
#include "auth/desktop_auth.h"

#ifndef CVN_DEFAULT_API_ORIGIN
#error "CVN_DEFAULT_API_ORIGIN must be defined by the build"
#endif
#ifndef CVN_CREDENTIAL_PREFIX
#error "CVN_CREDENTIAL_PREFIX must be defined by the build"
#endif
#ifndef CVN_ALLOW_LOCAL_ORIGINS
#define CVN_ALLOW_LOCAL_ORIGINS 0
#endif

namespace cvn::auth {

AuthSettings build_auth_settings() {
    AuthSettings settings;
    settings.default_api_origin = CVN_DEFAULT_API_ORIGIN;
    settings.allow_local_origins = CVN_ALLOW_LOCAL_ORIGINS != 0;
    settings.credential_prefix = CVN_CREDENTIAL_PREFIX;
    return settings;
}

}  // namespace cvn::auth
