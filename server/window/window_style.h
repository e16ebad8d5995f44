#pragma once
// The window's colours and icon. Colours are set through palettes (cheap to repaint), never
// through style sheets.

#include <QColor>
#include <QIcon>

class QWidget;

namespace quarn {

// The named colour LightGreen: a lit output lamp or an input that is on.
inline const QColor kLampOn{144, 238, 144};
// A trigger whose outputs share an interlock group.
inline const QColor kClash{255, 0, 0};

// The system's control colour (normal background of controls).
QColor controlColour();
// The system's lightest control colour (an input that is off, the display labels).
QColor lightestControlColour();
// The single-line borders of the Configure grid.
QColor gridLineColour();

// Tooltip timing for the whole application: the first tooltip shows after kTooltipWakeUpMs of
// rest, the next control's after kTooltipReshowMs while one is still up. Idempotent.
inline constexpr int kTooltipWakeUpMs = 500;
inline constexpr int kTooltipReshowMs = 100;
// The same style draws the keyboard focus as a solid frame this wide in the highlight colour.
inline constexpr int kFocusMarkWidth = 2;
void useTooltipTiming();

// Fills the widget's background with `colour`.
void setBackground(QWidget* widget, const QColor& colour);
QColor backgroundOf(const QWidget* widget);

// The program's icon (16, 32 and 48 pixels), for the window and the tray.
QIcon applicationIcon();

}  // namespace quarn
