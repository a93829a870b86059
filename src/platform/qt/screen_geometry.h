// Physical-pixel geometry of screens, for the window operations. Qt works in
// logical pixels; a screen keeps its origin in both and scales from there.
#pragma once

#include <QPoint>
#include <QRect>

#include "platform/json.h"
#include "platform/window.h"

class QScreen;

namespace cvn::platform::qt {

QRect physical_geometry(const QScreen* screen);
QRect physical_work_area(const QScreen* screen);
QPoint to_physical(const QPointF& logical, const QScreen* screen);
QPointF to_logical(const QPoint& physical, const QScreen* screen);
// The screen whose physical rectangle holds `physical`, or null.
QScreen* screen_at_physical(const QPoint& physical);
// The screen a logical point lies on, falling back to the primary screen.
QScreen* screen_at_logical(const QPoint& logical);

Monitor monitor_of(const QScreen* screen);
// {name, position: {x, y}, size: {width, height}, scaleFactor, workArea: {position, size}}
OrderedJson monitor_json(const QScreen* screen);

}  // namespace cvn::platform::qt
