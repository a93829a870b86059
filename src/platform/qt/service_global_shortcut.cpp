// Group "global-shortcut": not built yet; every command answers that it is not
// available. Replace this file (same factory) to provide the service.
#include "platform/qt/services.h"

namespace cvn::platform::qt {

std::unique_ptr<PlatformService> make_global_shortcut_service(ServiceHost&) {
    return std::make_unique<RefusingService>("global-shortcut", NOT_AVAILABLE_YET);
}

}  // namespace cvn::platform::qt
