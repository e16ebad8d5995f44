// Every control of the window by name: its caption, its range and step, and its tooltip.

#include "window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>

#include <QImage>
#include <QStyle>
#include <QToolTip>

#include <optional>

namespace quarn::windowtest {
namespace {

// Compares the window with a table built in code, one row per control, finding each widget by its
// object name and checking caption, tooltip and number range against the row. The remaining tests
// cover what a row cannot express: the choices in a list, the window's own properties, typed
// input, tooltip timing, and geometry and pixels as laid out and drawn. Each test calls start()
// first, since the lookups search the form that exists only from then on. A control that is
// renamed or reworded in the window needs its row changed as well.
struct Range {
    int minimum;
    int maximum;
    int step;
    bool grouped;
};

struct ExpectedControl {
    QString name;
    // Unset means the caption is not compared, as for labels that show live values; "" is a real
    // expectation, that the caption is blank.
    std::optional<QString> caption;  // label, button or group box text
    QString tooltip;                 // empty: the control has none
    // Unset is checked too: such a control must not be a spin box.
    std::optional<Range> range;      // numeric up-downs
};

// Shared by the output times and the trigger times: 10 ms to ten minutes in steps of 10, shown
// with group separators.
const Range kTimeRange{10, 600000, 10, true};

QString n(int index)
{
    return QString::number(index);
}

std::vector<ExpectedControl> expectedControls()
{
    std::vector<ExpectedControl> controls = {
        {"grpBoxDigOuts", "Digital Outputs", "", {}},
        {"grpBoxDigIns", "Digital Inputs", "", {}},
        {"grpBoxAnaIns", "Analog Inputs", "", {}},
        {"grpBoxAnaOuts", "Analog Outputs", "", {}},
        {"lblDOTimes", "Time (mSec)", "", {}},
        {"lblDOGroups", "Group", "", {}},
        {"lblDOInverts", "Invert", "", {}},
        {"lblDITime", "Update (mSec)", "", {}},
        {"nudInputPollTime", {}, "Sets how often the inputs are read from the K8055 card", Range{100, 999999, 100, true}},
        {"btnPickLogDir", "Input Logging Path", "Click to select the folder where file of input values will be created", {}},
        {"lblCtr1Capt", "Input 1 Counter", "", {}},
        {"lblCtr2Capt", "Input 2 Counter", "", {}},
        {"lblCtrVal1", {}, "Counter 1 accumulated value", {}},
        {"lblCtrVal2", {}, "Counter 2 accumulated value", {}},
        {"bttnCtr1Res", "Reset", "Click to reset counter 1 to zero", {}},
        {"bttnCtr2Res", "Reset", "Click to reset counter 2 to zero", {}},
        {"lblAna1Capt", "Input 1", "", {}},
        {"lblAna2Capt", "Input 2", "", {}},
        {"lblAnaIn1", {}, "Analog input 1 value (0-255)", {}},
        {"lblAnaIn2", {}, "Analog input 2 value (0-255)", {}},
        {"lblAnaOut1Capt", "Output 1", "", {}},
        {"lblAnaOut2Capt", "Output 2", "", {}},
        {"nudAnaOut1", {}, "Sets the value to output on analog output 1 (0-255)", Range{0, 255, 1, false}},
        {"nudAnaOut2", {}, "Sets the value to output on analog output 2 (0-255)", Range{0, 255, 1, false}},
        {"lblPort", {}, "Hardware jumper address of the K8055 card", {}},
        {"lblHits", {}, "Number of times QuarnWeb has connected", {}},
        {"bttnSave", "SAVE", "Save settings", {}},
        {"bttnHide", "HIDE", "Minimize to the system tray", {}},
        {"bttnExit", "EXIT", "Save settings and exit", {}},
        {"linkLabel1", {}, "Developer's site: K8055 tips, tricks and FREE software.", {}},
    };
    // Object names count from 0 and visible texts from 1: i = 0 gives lblBit0 with the caption
    // "Output 1".
    for (int i = 0; i < 8; ++i) {
        const QString out = n(i + 1);
        controls.push_back({"lblBit" + n(i), "Output " + out, "", {}});
        controls.push_back({"bttnTest" + n(i), "Test", "Click to test output " + out, {}});
        controls.push_back({"nudOutTime" + n(i), {}, "Sets time that output " + out + " will stay activated", kTimeRange});
        controls.push_back({"cbxBit" + n(i), {}, "Click to set interlocking group (A-H) for output " + out, {}});
        controls.push_back({"chkInv" + n(i), "", "Check to set output " + out + " to inverted (normally ON) operation", {}});
    }
    for (int k = 1; k <= 5; ++k)
        controls.push_back({"lblInput" + n(k), "Input " + n(k), "Turns green when digital input " + n(k) + " is on", {}});
    for (int t = 0; t < 8; ++t) {
        const QString trig = n(t + 1);
        // This label's name counts from 1, unlike the other names in the loop: for t = 0 it is
        // lblIn1, while the timer caption below is lblIn0Rads.
        controls.push_back({"lblIn" + trig, "Trigger " + trig,
                         "If this is red, 2 or more outputs on this trigger have the same interlock group letter", {}});
        // The name holds the trigger and then the output, both from 0: t = 2 and o = 5 give chk25,
        // captioned "Out 6".
        for (int o = 0; o < 8; ++o)
            controls.push_back({"chk" + n(t) + n(o), "Out " + n(o + 1), "", {}});
        controls.push_back({"lblInTime" + n(t), "Time (mSec)", "", {}});
        controls.push_back({"nudInTime" + n(t), {}, "Sets time that outputs on trigger " + trig + " will stay activated", kTimeRange});
        controls.push_back({"lblIn" + n(t) + "Rads", "Use Timer", "", {}});
        // Name and caption differ here: the "Code" button reads "Trigger", since the trigger's own
        // time then applies.
        controls.push_back({"radIn" + n(t) + "Code", "Trigger",
                         "Timer above controls how long all outputs on this trigger stay activated.", {}});
        controls.push_back({"radIn" + n(t) + "Out", "Outputs",
                         "Individual output timers control how long each output on this trigger stay activated.", {}});
        controls.push_back({"radIn" + n(t) + "None", "None",
                         "Outputs on this trigger remain activated until an Off trigger is received", {}});
    }
    return controls;
}

std::optional<QString> captionOf(const QWidget* widget)
{
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    // QAbstractButton takes in push buttons, check boxes and radio buttons alike.
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (auto* box = qobject_cast<const QGroupBox*>(widget))
        return box->title();
    // No caption for other kinds of widget, so a row that expects one fails instead of passing
    // unnoticed.
    return std::nullopt;
}

class WindowControls : public WindowFixture {};

TEST_F(WindowControls, EveryControlHasItsNameCaptionRangeAndTooltip)
{
    start();
    for (const ExpectedControl& want : expectedControls()) {
        SCOPED_TRACE(want.name.toStdString());
        // The search goes through all levels below the form, so the tab or group box a control
        // sits in does not matter.
        auto* widget = form->findChild<QWidget*>(want.name);
        ASSERT_NE(widget, nullptr);
        // Compared for each row, so an empty text asserts that there is no tooltip.
        EXPECT_EQ(widget->toolTip(), want.tooltip);
        if (want.caption) {
            EXPECT_EQ(captionOf(widget), want.caption);
        }
        auto* upDown = qobject_cast<QSpinBox*>(widget);
        // Works both ways: a spin box without a range in its row fails as well. Being an ASSERT,
        // it also guards the reads of want.range below.
        ASSERT_EQ(upDown != nullptr, want.range.has_value());
        if (upDown) {
            EXPECT_EQ(upDown->minimum(), want.range->minimum);
            EXPECT_EQ(upDown->maximum(), want.range->maximum);
            EXPECT_EQ(upDown->singleStep(), want.range->step);
            EXPECT_EQ(upDown->isGroupSeparatorShown(), want.range->grouped);
        }
    }
}

TEST_F(WindowControls, GroupBoxesOfferTheEightLettersOnlyAndNoTypedText)
{
    start();
    const QStringList letters = {"A", "B", "C", "D", "E", "F", "G", "H"};
    for (int i = 0; i < 8; ++i) {
        auto* box = control<QComboBox>("cbxBit", i);
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->isEditable());
        QStringList items;
        for (int k = 0; k < box->count(); ++k)
            items << box->itemText(k);
        // Comparing the lists whole checks number, order and spelling at once.
        EXPECT_EQ(items, letters);
    }
}

TEST_F(WindowControls, WindowHasItsTitleTabsAndAFixedSize)
{
    start();
    EXPECT_EQ(form->windowTitle(), "K8055 Server");
    auto* tabs = control<QTabWidget>("tabControl1");
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), "Operate");
    EXPECT_EQ(tabs->tabText(1), "Configure");
    EXPECT_EQ(tabs->currentIndex(), 0);
    // Equal minimum and maximum sizes are what keeps the window from being resized.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form->windowIcon().isNull());
}

TEST_F(WindowControls, UpDownsClampTypedValuesAndStepByTheirIncrement)
{
    start();
    struct Case {
        const char* name;
        const char* typed;
        int expected;
    };
    // The digits must all be taken and the result clamped afterwards: "300" has to end as 255,
    // whereas refusing the last key would leave 30, a valid but wrong value. Likewise "700000"
    // must not end as 70000.
    const Case cases[] = {
        {"nudOutTime0", "5", 10},             // below the minimum
        {"nudOutTime2", "700000", 600000},
        {"nudInputPollTime", "50", 100},
        {"nudAnaOut1", "300", 255},            // above the maximum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* box = control<QSpinBox>(QString::fromLatin1(c.name));
        ASSERT_NE(box, nullptr);
        box->setFocus();
        // With the old text selected, the first key replaces it instead of adding to it.
        box->selectAll();
        QTest::keyClicks(box, QString::fromLatin1(c.typed));
        // Return completes the entry; "5" on its own could still be the start of a valid number
        // such as 50.
        QTest::keyClick(box, Qt::Key_Return);
        EXPECT_EQ(box->value(), c.expected);
    }
    auto* time = control<QSpinBox>("nudOutTime1");
    const int before = time->value();
    time->stepUp();
    EXPECT_EQ(time->value(), before + 10);
    // The step must reach the server's state at once, with no save in between.
    EXPECT_EQ(state().g_outTimes[1], before + 10);
}

TEST_F(WindowControls, TooltipsWaitHalfASecondAndTheNextOneATenth)
{
    start();
    QWidget* save = control<QWidget>("bttnSave");
    ASSERT_NE(save, nullptr);
    auto hint = [&](QStyle::StyleHint which) { return save->style()->styleHint(which, nullptr, save); };
    QToolTip::hideText();
    // Hiding may take effect with a delay, and a tooltip that is still visible would turn the
    // first answer below into 100.
    ASSERT_TRUE(waitFor([] { return !QToolTip::isVisible(); }));
    EXPECT_EQ(hint(QStyle::SH_ToolTip_WakeUpDelay), 500);
    EXPECT_EQ(hint(QStyle::SH_ToolTip_FallAsleepDelay), 0);  // Qt's fixed 20 ms path stays off

    QToolTip::showText(save->mapToGlobal(QPoint(2, 2)), save->toolTip(), save);
    ASSERT_TRUE(QToolTip::isVisible());
    // While one tooltip is showing, the wait for the next drops from 500 ms to 100 ms.
    EXPECT_EQ(hint(QStyle::SH_ToolTip_WakeUpDelay), 100);
    QToolTip::hideText();
    EXPECT_EQ(save->toolTipDuration(), 8000);
}

// The input lamps are five separate boxes of one size in a row, each inside its group box.
TEST_F(WindowControls, InputLampsAreOneSizeInARowWithGaps)
{
    start();
    QWidget* group = control<QWidget>("grpBoxDigIns");
    ASSERT_NE(group, nullptr);
    QRect previous;
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        QWidget* lamp = control<QWidget>(QStringLiteral("lblInput%1").arg(k));
        ASSERT_NE(lamp, nullptr);
        const QRect box = lamp->geometry();
        // geometry() is relative to the lamp's parent, so this holds as a check only while the
        // lamps are direct children of the group box.
        EXPECT_TRUE(group->rect().contains(box));
        EXPECT_GT(box.width(), box.height());
        // The first lamp has no neighbour to its left to be compared with.
        if (k > 1) {
            EXPECT_EQ(box.size(), previous.size());
            EXPECT_EQ(box.top(), previous.top());
            // QRect::right() is the last pixel inside, hence the extra 1: a lamp at 10 with width
            // 40 ends at 49, and a next one at 53 leaves 53 - 49 - 1 = 3 pixels.
            EXPECT_GE(box.left() - previous.right() - 1, 3) << "gap in pixels";
        }
        previous = box;
    }
}

// A sunken display label shows all four edges of its border against its own fill.
TEST_F(WindowControls, DisplayLabelsShowAllFourBorderEdges)
{
    start();
    for (const char* name : {"lblPort", "lblHits", "lblInput2", "lblCtrVal1", "lblAnaIn1"}) {
        SCOPED_TRACE(name);
        QWidget* label = control<QWidget>(QString::fromLatin1(name));
        ASSERT_NE(label, nullptr);
        // Renders the label itself, so what lies over it on the screen plays no part.
        const QImage image = label->grab().toImage();
        const int w = image.width(), h = image.height();
        // Sampled in row 2, below the top border line and away from the middle, where text could
        // be hit.
        const QColor fill = image.pixelColor(w / 2, 2);
        // The middle of the top, left, bottom and right edge, in that order; the last pixel is at
        // size minus 1.
        const QPoint edges[] = {{w / 2, 0}, {0, h / 2}, {w / 2, h - 1}, {w - 1, h / 2}};
        for (const QPoint& edge : edges)
            EXPECT_NE(image.pixelColor(edge), fill) << edge.x() << "," << edge.y();
    }
}

}  // namespace
}  // namespace quarn::windowtest
