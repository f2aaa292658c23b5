/*
 * Converts between the two pixel spaces by scaling a point's distance from its screen's top-left
 * corner, so each conversion first has to settle on a screen and falls back to the primary one.
 */
#include "desktop/qt/screens.h"

#include <cmath>

#include <QGuiApplication>
#include <QScreen>

namespace velko::desktop::qt {

namespace {

// At ratio 2, a logical 1920x1080 screen at (1920, 0) gives 3840x2160 from the same corner.
QRectF physical_area(const QScreen& screen) {
    const QRect logical = screen.geometry();
    const qreal ratio = screen.devicePixelRatio();
    return QRectF(QPointF(logical.topLeft()), QSizeF(logical.size()) * ratio);
}

}  // namespace

QScreen* screen_at_physical(QPointF physical) {
    // QRectF counts its edges as inside, so a point on a shared edge goes to the screen listed
    // first.
    for (QScreen* screen : QGuiApplication::screens())
        if (physical_area(*screen).contains(physical)) return screen;
    return nullptr;
}

QPoint logical_from_physical(QPointF physical) {
    QScreen* screen = screen_at_physical(physical);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return physical.toPoint();
    const QPointF origin(screen->geometry().topLeft());
    const QPointF logical = origin + (physical - origin) / screen->devicePixelRatio();
    // Floor keeps negative coordinates in the right pixel: at ratio 2 from origin 0, -1 becomes
    // -0.5 and then -1, where a bare cast would give 0.
    return QPoint(static_cast<int>(std::floor(logical.x())), static_cast<int>(std::floor(logical.y())));
}

QPointF physical_from_logical(QPointF logical) {
    QScreen* screen = QGuiApplication::screenAt(logical.toPoint());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return logical;
    const QPointF origin(screen->geometry().topLeft());
    return origin + (logical - origin) * screen->devicePixelRatio();
}

QRect physical_rect(const QScreen& screen, const QRect& logical) {
    const qreal ratio = screen.devicePixelRatio();
    const QPointF origin(screen.geometry().topLeft());
    const QPointF top_left = origin + (QPointF(logical.topLeft()) - origin) * ratio;
    return QRect(QPoint(static_cast<int>(std::lround(top_left.x())), static_cast<int>(std::lround(top_left.y()))),
                 QSize(static_cast<int>(std::lround(logical.width() * ratio)),
                       static_cast<int>(std::lround(logical.height() * ratio))));
}

}  // namespace velko::desktop::qt
