// Group "dialog": native file dialogs are the back end's own (document
// import, through App::dialogs(): file_dialogs_qt.h); no page grant exists,
// so page calls are refused before they get here.
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {

std::unique_ptr<PlatformService> make_dialog_service(ServiceHost&) {
    return std::make_unique<RefusingService>("dialog", NOT_AVAILABLE_YET);
}

}  // namespace cvn::platform::qt
