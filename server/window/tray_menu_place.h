#pragma once
// Where the tray icon's menu opens: beside the icon, never over it. Placed at the pointer, as the
// toolkit does, a menu that has no room below the icon opens above the pointer and covers the
// part of the icon above the click, so that the next click on the icon lands on the menu's last
// item (Exit).

#include <QPoint>
#include <QRect>
#include <QSize>

namespace quarn {

// The top-left corner for a menu of `menu` size, on `screen` (the free part of the icon's screen),
// for the icon at `icon` (global pixels). Above or below the icon (the side with more room first),
// else left or right of it; clamped to the screen. An empty `icon` (unknown) gives `pointer`.
QPoint trayMenuPlace(const QRect& icon, const QSize& menu, const QRect& screen, const QPoint& pointer);

}  // namespace quarn
