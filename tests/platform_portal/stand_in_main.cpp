// cvn_portal_stand_in WIDTH HEIGHT [SCALE]: the stand-in portal backend and
// its PipeWire video source of WIDTH x HEIGHT, a monitor scaled by SCALE
// (stand_in_portal.h), as a process of their own, for
// the end-to-end tests of the real application in a Wayland session. It
// takes its bus name once the source is on the graph, and runs until it is
// ended.
#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QStringList>

#include "tests/platform_portal/stand_in_portal.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int width = args.value(1, "640").toInt(), height = args.value(2, "360").toInt();
    const int scale = std::max(1, args.value(3, "1").toInt());
    cvn::test::ScreenSource source(width, height);
    if (!source.start()) {
        std::fprintf(stderr, "cvn_portal_stand_in: the PipeWire source did not start\n");
        return 1;
    }
    cvn::test::StandInPortal portal;
    portal.node_id = source.node_id();
    portal.width = width;
    portal.height = height;
    portal.scale = scale;
    if (!portal.open()) {
        std::fprintf(stderr, "cvn_portal_stand_in: could not take the backend's bus name\n");
        return 1;
    }
    return app.exec();
}
