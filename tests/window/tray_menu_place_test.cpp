// The tray menu opens beside its icon, on the screen, never over the icon: a click on any part of
// the icon while the menu is open must not land on one of its items.

#include "tray_menu_place.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(TrayMenuPlace, BesideTheIconAndOnTheScreen)
{
    const QSize menu(120, 44);
    const QPoint pointer(7, 7);
    struct Case {
        const char* name;
        QRect screen;
        QRect icon;
        QPoint expected;
    };
    const Case cases[] = {
        {"bottom right tray", {0, 0, 1024, 768}, {1001, 739, 22, 28}, {904, 695}},
        {"bottom left tray", {0, 0, 1024, 768}, {0, 740, 22, 28}, {0, 696}},
        {"top right tray", {0, 0, 1024, 768}, {1001, 0, 22, 28}, {904, 28}},
        {"top tray, icon in the middle", {0, 0, 1024, 768}, {500, 2, 22, 22}, {500, 24}},
        {"second screen, bottom tray", {1024, 0, 800, 600}, {1780, 578, 22, 22}, {1704, 534}},
        {"short screen, right tray: beside", {0, 0, 1024, 60}, {1001, 20, 22, 20}, {881, 16}},
        {"short screen, left tray: beside", {0, 0, 1024, 60}, {0, 20, 22, 20}, {22, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint place = trayMenuPlace(c.icon, menu, c.screen, pointer);
        EXPECT_EQ(place, c.expected);
        const QRect shown(place, menu);
        EXPECT_FALSE(shown.intersects(c.icon));
        EXPECT_TRUE(c.screen.contains(shown));
    }
    // Where the tray does not say where its icon is, the menu opens at the pointer as usual.
    EXPECT_EQ(trayMenuPlace(QRect(), menu, {0, 0, 1024, 768}, pointer), pointer);
}

}  // namespace
}  // namespace quarn
