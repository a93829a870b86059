// Group "opener": URLs and folders handed to the system's default handlers,
// within the opener scope of the permission set. Adds the link interception
// script to every page.
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "platform/qt/bridge/bridge_script.h"
#include "platform/qt/bridge/permission_check.h"
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {
namespace {

// Answers the opener group's open_url and reveal_item_in_dir commands; keeps the host by
// reference, so the host must outlive the service.
class OpenerService : public PlatformService {
public:
    explicit OpenerService(ServiceHost& host) : host_(host) {
        // Registered once, when the service is built, not on each command.
        host_.add_page_script("cvn-link-interception", link_interception_script());
    }
    std::string group() const override { return "opener"; }
    bool handle(const std::string& command, const CommandCall& call) override {
        ServiceArgs args(command, call);
        if (command == "open_url") {
            auto url = args.string("url");
            // No answer is sent here when the url argument is missing, yet true still marks the
            // command as handled.
            if (!url) return true;
            // The scope check comes before the system opener, so a refused URL is never handed on.
            if (!opener_allows(host_.context().permissions, *url)) {
                call.respond(Answer::error("url not allowed by the opener scope: " + *url));
                return true;
            }
            Status s = host_.app().opener().open_url(*url);
            call.respond(s ? Answer::null() : Answer::error(s.error()));
            return true;
        }
        if (command == "reveal_item_in_dir") {
            auto path = args.string("path");
            if (!path) return true;
            const QFileInfo info(QString::fromStdString(*path));
            // Relative paths are refused even when they exist.
            if (!info.isAbsolute() || !info.exists()) {
                call.respond(Answer::error("no such file or folder: " + *path));
                return true;
            }
            // A folder opens itself and a file opens its parent: "/tmp/a.txt" opens "/tmp", while
            // "/tmp" opens "/tmp".
            const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
            const bool ok = QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
            call.respond(ok ? Answer::null() : Answer::error("unable to open the folder " + folder.toStdString()));
            return true;
        }
        // Any other command name is left unhandled.
        return false;
    }

private:
    ServiceHost& host_;
};

}  // namespace

std::unique_ptr<PlatformService> make_opener_service(ServiceHost& host) { return std::make_unique<OpenerService>(host); }

}  // namespace cvn::platform::qt
