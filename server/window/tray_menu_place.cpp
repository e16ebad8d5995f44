/*
 * Tries the places for the menu in turn: the side above or below with more room, then the other
 * one, then left of the icon, then right of it, with the free coordinate clamped to the screen.
 */
#include "tray_menu_place.h"

#include <algorithm>

namespace quarn {

namespace {

int clampInto(int start, int length, int low, int high)
{
    // QRect's right() and bottom() are inclusive, hence the + 1: start 1900, length 200 and high
    // 1919 give 1720. With max outermost, a menu longer than the range starts at low.
    return std::max(low, std::min(start, high - length + 1));
}

}  // namespace

QPoint trayMenuPlace(const QRect& icon, const QSize& menu, const QRect& screen, const QPoint& pointer)
{
    if (icon.isEmpty())
        return pointer;
    const int roomAbove = icon.top() - screen.top();
    const int roomBelow = screen.bottom() - icon.bottom();
    const int x = clampInto(icon.left(), menu.width(), screen.left(), screen.right());
    const QPoint above(x, icon.top() - menu.height());
    const QPoint below(x, icon.bottom() + 1);
    const bool fitsAbove = roomAbove >= menu.height();
    const bool fitsBelow = roomBelow >= menu.height();
    if (fitsAbove && (roomAbove >= roomBelow || !fitsBelow))
        return above;
    if (fitsBelow)
        return below;
    // A tray on a side panel of a short screen: beside the icon.
    const int y = clampInto(icon.top(), menu.height(), screen.top(), screen.bottom());
    if (icon.left() - screen.left() >= menu.width())
        return {icon.left() - menu.width(), y};
    return {std::min(icon.right() + 1, screen.right() - menu.width() + 1), y};
}

}  // namespace quarn
