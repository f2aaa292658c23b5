// Physical (device) pixels against Qt's logical pixels. Qt keeps each
// screen's top-left corner the same in both and scales the rest of the screen
// by its device pixel ratio. UI thread only.
#pragma once

#include <QPoint>
#include <QPointF>
#include <QRect>

class QScreen;

namespace velko::desktop::qt {

// The screen whose physical area holds `physical`, or null.
QScreen* screen_at_physical(QPointF physical);

// Converts through the screen that holds the point (the primary screen when none does).
QPoint logical_from_physical(QPointF physical);
QPointF physical_from_logical(QPointF logical);

// A rectangle of `screen` in logical pixels, in physical pixels.
QRect physical_rect(const QScreen& screen, const QRect& logical);

}  // namespace velko::desktop::qt
