// cvn_file_chooser_stand_in [--version-delay-ms N]: the stand-in portal of
// file_chooser_stand_in.h on the session bus, until it is ended. It prints
// "ready" once it holds the portal's name, and "version question" for every
// question it is asked about the version, which it answers N ms late (or
// never, with N below 0).
#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QStringList>

#include "tests/platform_dialogs/file_chooser_stand_in.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    cvn::test::FileChooserStandIn portal;
    const QStringList args = QCoreApplication::arguments();
    if (const int at = args.indexOf("--version-delay-ms"); at > 0) {
        const int delay = args.value(at + 1).toInt();
        portal.version_delay_ms = delay < 0 ? std::nullopt : std::optional<int>(delay);
    }
    portal.on_version_question = [] {
        std::printf("version question\n");
        std::fflush(stdout);
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.registerVirtualObject(cvn::test::PORTAL_OBJECT, &portal) ||
        !bus.registerService(cvn::test::PORTAL_SERVICE)) {
        std::fprintf(stderr, "cvn_file_chooser_stand_in: could not take the portal's name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
