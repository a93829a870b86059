// Groups this platform does not offer to the page (path, image, menu, tray,
// resources): every command answers that it is not supported.
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {

std::unique_ptr<PlatformService> make_unsupported_service(ServiceHost&, const std::string& group) {
    return std::make_unique<RefusingService>(group, NOT_SUPPORTED);
}

}  // namespace cvn::platform::qt
