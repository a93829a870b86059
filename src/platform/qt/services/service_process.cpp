// Group "process": the page ends or restarts the application.
#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include "platform/qt/services/services.h"

namespace cvn::platform::qt {
namespace {

class ProcessService : public PlatformService {
public:
    explicit ProcessService(ServiceHost& host) : host_(host) {}
    std::string group() const override { return "process"; }
    bool handle(const std::string& command, const CommandCall& call) override {
        if (command == "exit") {
            ServiceArgs args(command, call);
            auto code = args.integer("code", INT32_MIN, INT32_MAX, "i32");
            if (!code) return true;
            call.respond(Answer::null());
            host_.app().exit(static_cast<int>(*code));
            return true;
        }
        if (command == "restart") {
            // The new process must find no running instance, or it would hand
            // itself over to this one and end.
            host_.release_single_instance();
            QStringList arguments = QCoreApplication::arguments();
            // The path of the start: an installed update has replaced that file.
            const QString program = QString::fromStdString(host_.executable_path());
            if (!arguments.isEmpty()) arguments.removeFirst();
            if (!QProcess::startDetached(program, arguments, QDir::currentPath())) {
                host_.reclaim_single_instance();
                call.respond(Answer::error("unable to restart the application"));
                return true;
            }
            call.respond(Answer::null());
            host_.app().exit(0);
            return true;
        }
        return false;
    }

private:
    ServiceHost& host_;
};

}  // namespace

std::unique_ptr<PlatformService> make_process_service(ServiceHost& host) {
    return std::make_unique<ProcessService>(host);
}

}  // namespace cvn::platform::qt
