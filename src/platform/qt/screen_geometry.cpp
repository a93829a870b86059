/*
 * Converts between Qt's logical coordinates and physical desktop pixels for each screen, and
 * describes screens as Monitor values or JSON. Each conversion keeps the screen's geometry origin
 * fixed and scales offsets from that origin by the device pixel ratio. A logical point and its
 * physical counterpart therefore share the origin but not the far edge. Lookup by physical point
 * tests the scaled rectangles built here, while lookup by logical point defers to Qt.
 */
#include "platform/qt/screen_geometry.h"

#include <cmath>

#include <QGuiApplication>
#include <QScreen>

namespace cvn::platform::qt {
namespace {

// A null screen counts as ratio 1, so the conversions then leave coordinates unchanged.
double ratio(const QScreen* screen) { return screen ? screen->devicePixelRatio() : 1.0; }

}  // namespace

QRect physical_geometry(const QScreen* screen) {
    if (!screen) return {};
    const QRect g = screen->geometry();
    const double r = ratio(screen);
    // The origin stays as Qt reports it and only width and height scale, rounded: a 1280x720
    // screen at ratio 1.5 becomes 1920x1080 at the same corner.
    return QRect(g.topLeft(), QSize(int(std::lround(g.width() * r)), int(std::lround(g.height() * r))));
}

QRect physical_work_area(const QScreen* screen) {
    if (!screen) return {};
    const QRect a = screen->availableGeometry();
    const double r = ratio(screen);
    // The work area's corner can sit away from the screen origin, for example below a panel, so it
    // must be scaled through to_physical instead of being kept as it is.
    const QPoint top_left = to_physical(QPointF(a.topLeft()), screen);
    return QRect(top_left, QSize(int(std::lround(a.width() * r)), int(std::lround(a.height() * r))));
}

QPoint to_physical(const QPointF& logical, const QScreen* screen) {
    if (!screen) return logical.toPoint();
    const QPointF origin = screen->geometry().topLeft();
    // Example: origin (1920,0), ratio 2, logical (2020,50) gives 1920+100*2=2120 and 0+50*2=100,
    // so (2120,100).
    const QPointF p = origin + (logical - origin) * ratio(screen);
    return QPoint(int(std::lround(p.x())), int(std::lround(p.y())));
}

QPointF to_logical(const QPoint& physical, const QScreen* screen) {
    if (!screen) return QPointF(physical);
    const QPointF origin = screen->geometry().topLeft();
    // The inverse of to_physical, left unrounded; (2120,100) on that screen maps back to
    // (2020,50).
    return origin + (QPointF(physical) - origin) / ratio(screen);
}

QScreen* screen_at_physical(const QPoint& physical) {
    // The first screen in Qt's list whose scaled rectangle holds the point wins, so overlapping
    // rectangles resolve by list order.
    for (QScreen* s : QGuiApplication::screens())
        if (physical_geometry(s).contains(physical)) return s;
    return nullptr;
}

QScreen* screen_at_logical(const QPoint& logical) {
    if (QScreen* s = QGuiApplication::screenAt(logical)) return s;
    return QGuiApplication::primaryScreen();
}

Monitor monitor_of(const QScreen* screen) {
    Monitor m;
    if (!screen) return m;
    const QRect g = physical_geometry(screen);
    m.name = screen->name().toStdString();
    m.position = {g.x(), g.y()};
    m.size = {static_cast<std::uint32_t>(g.width()), static_cast<std::uint32_t>(g.height())};
    m.scale_factor = ratio(screen);
    return m;
}

OrderedJson monitor_json(const QScreen* screen) {
    // A null screen yields JSON null rather than an object with empty fields.
    if (!screen) return nullptr;
    const QRect g = physical_geometry(screen);
    const QRect w = physical_work_area(screen);
    OrderedJson j;
    j["name"] = screen->name().toStdString();
    j["position"] = {{"x", g.x()}, {"y", g.y()}};
    j["size"] = {{"width", g.width()}, {"height", g.height()}};
    j["scaleFactor"] = ratio(screen);
    j["workArea"] = {{"position", {{"x", w.x()}, {"y", w.y()}}}, {"size", {{"width", w.width()}, {"height", w.height()}}}};
    return j;
}

}  // namespace cvn::platform::qt
