// InitializeComponent: every control of the window with its name, caption, range, initial value,
// tooltip and handler. Positions are those of a 6 x 13 character cell, scaled by the font.

#include "form1.h"

#include "background_worker.h"
#include "up_down.h"
#include "window_style.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyleOptionFocusRect>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quarn {

namespace {

// The character cell that the layout's pixel positions were drawn for.
constexpr double kBaseCellWidth = 6.0;
// Divisor for the font's line height in InitializeComponent: a font 16 pixels high gives 16 / 13,
// a vertical scale of about 1.23.
constexpr double kBaseCellHeight = 13.0;
// The client size is in base-cell pixels like the other positions here, so it has to pass through
// sx and sy before use. A control added near the right or bottom edge has to fit within 641 by 406
// in these units.
constexpr int kClientWidth = 641;
constexpr int kClientHeight = 406;
constexpr int kTooltipShowMs = 8000;
// Distance between the tops of two output rows. The eighth row starts at 38 + 7 * 31 = 255 and,
// being 20 high, ends at 275, inside the 299-high group box; a larger pitch has to keep that true.
constexpr int kRowPitch = 31;
constexpr int kInputLampPitch = 55;  // 52 wide with a gap, so the lamps read as five

// A wheel turned over a box that the operator has not clicked or tabbed into scrolls past it
// instead of changing a setting.
class WheelNeedsFocus : public QObject {
public:
    using QObject::QObject;

protected:
    // Watches the spin and combo boxes that InitializeComponent installs it on. Returning false
    // lets the box handle the event as usual, returning true keeps it from the box.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The cast is unchecked and relies on the filter being installed on widgets alone. The
        // type test stands first, so anything but a wheel event passes without the cast.
        if (event->type() != QEvent::Wheel || static_cast<QWidget*>(watched)->hasFocus())
            return false;
        // Qt offers a wheel event to the parent widget as long as it is not accepted. Without this
        // call the event would count as handled here and nothing behind the box could scroll.
        event->ignore();
        return true;
    }
};

// The link takes the keyboard focus for its one link; the frame round it is the one every other
// control shows (window_style.cpp), not the text's own mark.
class LinkLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // The label paints itself first, so the focus frame lies on top of the text and its
    // background.
    void paintEvent(QPaintEvent* event) override
    {
        QLabel::paintEvent(event);
        if (!hasFocus())
            return;
        QPainter painter(this);
        QStyleOptionFocusRect option;
        // Copies the label's rectangle, palette and state into the option; the style draws the
        // frame from these, not from the widget.
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
};

// Hands back the same pointer in its own type, so a control can be created, named and stored in
// one expression without a cast.
template <class Widget>
Widget* named(Widget* widget, const QString& name)
{
    widget->setObjectName(name);
    return widget;
}

// Appends the index as it stands, counting from 0: the button for output 1 is "bttnTest0". Some
// other families, such as lblInput and lblIn, are named from 1 instead, so check the family before
// looking a control up by name.
QString indexed(const char* stem, int index)
{
    return QString::fromLatin1(stem) + QString::number(index);
}

// Without a duration of its own, Qt derives how long a tip stays from the length of its text; here
// short and long tips stay equally long.
void setTip(QWidget* widget, const QString& tip)
{
    widget->setToolTip(tip);
    widget->setToolTipDuration(kTooltipShowMs);
}

// Builds a number box that is complete before the caller connects to valueChanged, so the initial
// value does not run a handler. The parent may be null if a layout adopts the box afterwards, as
// with nudInTime.
QSpinBox* makeUpDown(QWidget* parent, const QString& name, int minimum, int maximum, int step,
                     int initial, bool grouped)
{
    auto* box = named(new UpDown(parent), name);
    // The range has to be set before the value: a fresh spin box runs from 0 to 99 and would cut
    // an initial 999999 down to 99.
    box->setRange(minimum, maximum);
    box->setSingleStep(step);
    box->setValue(initial);
    box->setGroupSeparatorShown(grouped);
    // The value counts once it is entered, not at every typed digit.
    box->setKeyboardTracking(false);
    // Qt's default brings back the previous value after an unacceptable entry. With this mode an
    // entry of 5 in a box with a minimum of 10 becomes 10.
    box->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    return box;
}

// A label with a sunken three-dimensional border on the lightest control colour. The border's
// lower and right edges are drawn in the light colour, the same as the fill; a darker one keeps
// all four edges visible.
QLabel* makeDisplay(QWidget* parent, const QString& name, const QString& text)
{
    auto* label = named(new QLabel(text, parent), name);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setLineWidth(1);
    label->setAlignment(Qt::AlignCenter);
    // The palette is changed in a copy and has to be set back on the label to take effect.
    QPalette palette = label->palette();
    palette.setColor(QPalette::Light, QApplication::palette().color(QPalette::Mid));
    label->setPalette(palette);
    setBackground(label, lightestControlColour());
    return label;
}

// Derives a font of another size from the window's own: with an 11 point base, a request for 10
// points gives 11 * 10 / 8.25, about 13.3 points. The base must be sized in points, since
// pointSizeF returns -1 for a font sized in pixels.
QFont scaledFont(const QFont& base, double points)
{
    // Sizes are given against an 8.25 point dialog font; keep their proportion to ours.
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * points / 8.25);
    return font;
}

}  // namespace

// Scales a horizontal position or width and rounds to the nearest pixel by adding a half before
// the cast cuts the fraction off: at a scale of 1.25, 39 becomes 48.75 and then 49. This rounding
// suits values from zero up.
int Form1::sx(int x) const
{
    return static_cast<int>(x * scaleX_ + 0.5);
}

// Vertical counterpart with its own factor, because a font's width and height need not grow alike.
// With a line height of 16 pixels, 20 becomes 24.6 and then 25.
int Form1::sy(int y) const
{
    return static_cast<int>(y * scaleY_ + 0.5);
}

// Builds the whole window in a fixed order. The scale factors come first because the page builders
// position through sx and sy; the pages and window components follow; the wheel filter and the
// keyboard set-up come last because they work on controls that must already exist. Signals are
// connected after a control has its initial value, so building does not run the setting handlers.
void Form1::InitializeComponent()
{
    const QFontMetricsF metrics(font());
    const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    // The mean width of the 52 letters stands for the character width: 416 pixels give 8 per
    // letter and a scale of 8 / 6, which makes the window sx(641) = 855 wide. The lower bound of
    // 1.0 keeps a small font from shrinking the layout below its drawn size.
    scaleX_ = std::max(1.0, metrics.horizontalAdvance(alphabet) / alphabet.size() / kBaseCellWidth);
    scaleY_ = std::max(1.0, metrics.height() / kBaseCellHeight);

    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("K8055 Server"));
    setWindowIcon(applicationIcon());
    useTooltipTiming();
    // CustomizeWindowHint turns off the default title bar hints, so just the ones listed remain.
    // There is no maximise button among them, which fits the fixed size below. Qt hides a visible
    // window when its flags change, so this belongs before the window is shown.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // The controls sit at absolute positions and would not follow a resize, so the size is locked.
    setFixedSize(sx(kClientWidth), sy(kClientHeight));

    tabControl1 = named(new QTabWidget(this), QStringLiteral("tabControl1"));
    tabControl1->setGeometry(sx(8), sy(8), sx(627), sy(392));
    // The pages are created without a parent; addTab hands them to the tab widget, which then owns
    // them and the controls on them.
    tabPage1 = named(new QWidget, QStringLiteral("tabPage1"));
    tabPage2 = named(new QWidget, QStringLiteral("tabPage2"));
    tabControl1->addTab(tabPage1, QStringLiteral("Operate"));
    tabControl1->addTab(tabPage2, QStringLiteral("Configure"));
    tabControl1->setCurrentIndex(0);
    buildOperatePage(tabPage1);
    buildConfigurePage(tabPage2);
    // Connected after both tabs are in and selected, because adding the first tab already emits
    // currentChanged and would run the handler on a half-built window.
    connect(tabControl1, &QTabWidget::currentChanged, this, &Form1::tabControl1_Selected);

    linkLabel1 = named(new LinkLabel(this), QStringLiteral("linkLabel1"));
    linkLabel1->setFont(scaledFont(font(), 10.0));
    linkLabel1->setAlignment(Qt::AlignCenter);
    linkLabel1->setText(QStringLiteral("quarn README"));
    linkLabel1->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    linkLabel1->setOpenExternalLinks(false);
    setTip(linkLabel1, QStringLiteral("Developer's site: K8055 tips, tricks and FREE software."));
    // The link covers y 4 to 21 while the tab widget starts at y 8, so the two overlap and their
    // stacking order matters.
    linkLabel1->setGeometry(sx(526), sy(4), sx(105), sy(17));
    linkLabel1->raise();  // in front of the tab strip
    connect(linkLabel1, &QLabel::linkActivated, this, &Form1::linkLabel1_LinkClicked);

    buildWindowComponents();

    // One filter object serves all boxes, as it keeps no state. The search below finds just the
    // children present at this moment: a box created later needs its own focus policy and filter.
    auto* wheelFilter = new WheelNeedsFocus(this);
    for (QWidget* box : findChildren<QAbstractSpinBox*>()) {
        // These boxes default to WheelFocus, where turning the wheel itself gives the focus. The
        // box would then already have it when the filter asks, and the value would change after
        // all.
        box->setFocusPolicy(Qt::StrongFocus);
        box->installEventFilter(wheelFilter);
    }
    for (QWidget* box : findChildren<QComboBox*>()) {
        box->setFocusPolicy(Qt::StrongFocus);
        box->installEventFilter(wheelFilter);
    }
    makeKeyboardReachable();
}

// Creates the four group boxes before filling them, since each filler places its controls relative
// to its box and not to the page. The boxes form two columns, x 9 to 299 and 312 to 604, and end
// at y 315, above the bottom strip at 325.
void Form1::buildOperatePage(QWidget* page)
{
    grpBoxDigOuts = named(new QGroupBox(QStringLiteral("Digital Outputs"), page), QStringLiteral("grpBoxDigOuts"));
    grpBoxDigOuts->setGeometry(sx(9), sy(15), sx(290), sy(299));
    grpBoxDigIns = named(new QGroupBox(QStringLiteral("Digital Inputs"), page), QStringLiteral("grpBoxDigIns"));
    grpBoxDigIns->setGeometry(sx(312), sy(15), sx(292), sy(183));
    grpBoxAnaIns = named(new QGroupBox(QStringLiteral("Analog Inputs"), page), QStringLiteral("grpBoxAnaIns"));
    grpBoxAnaIns->setGeometry(sx(312), sy(207), sx(138), sy(108));
    grpBoxAnaOuts = named(new QGroupBox(QStringLiteral("Analog Outputs"), page), QStringLiteral("grpBoxAnaOuts"));
    grpBoxAnaOuts->setGeometry(sx(466), sy(206), sx(138), sy(108));
    for (QGroupBox* box : {grpBoxDigOuts, grpBoxDigIns, grpBoxAnaIns, grpBoxAnaOuts}) {
        box->setFocusPolicy(Qt::NoFocus);
        setBackground(box, controlColour());
    }

    buildDigitalOutputs(grpBoxDigOuts);
    buildDigitalInputs(grpBoxDigIns);
    buildAnalogInputs(grpBoxAnaIns);
    buildAnalogOutputs(grpBoxAnaOuts);
    buildBottomStrip(page);
}

// Lays out one row per output. The index i counts from 0 and goes to the arrays and handlers; n is
// i + 1 and appears just in texts for the operator.
void Form1::buildDigitalOutputs(QGroupBox* box)
{
    // Column positions: lamp, Test, time, group, invert.
    constexpr int kLampX = 8, kTestX = 72, kTimeX = 116, kTimeW = 74, kGroupX = 198, kGroupW = 42;
    constexpr int kInvertX = 254, kFirstRowY = 38, kHeaderY = 18;

    // Takes the centre of a column instead of its left edge, so a caption may be wider than the
    // controls below it: the time column's centre is 116 + 37 = 153, and a width of 80 puts the
    // caption's left edge at 113.
    auto header = [&](const char* name, const char* text, int centreX, int width) {
        auto* label = named(new QLabel(QString::fromLatin1(text), box), QString::fromLatin1(name));
        label->setAlignment(Qt::AlignCenter);
        label->setGeometry(sx(centreX - width / 2), sy(kHeaderY), sx(width), sy(15));
        return label;
    };
    lblDOTimes = header("lblDOTimes", "Time (mSec)", kTimeX + kTimeW / 2, 80);
    lblDOGroups = header("lblDOGroups", "Group", kGroupX + kGroupW / 2, 44);
    // The check box shows its mark at the left of its 20-wide area, so the caption is centred 7
    // from that edge and not on the middle.
    lblDOInverts = header("lblDOInverts", "Invert", kInvertX + 7, 40);

    for (int i = 0; i < 8; ++i) {
        const int y = kFirstRowY + i * kRowPitch;
        const QString n = QString::number(i + 1);

        lblBit[i] = named(new QLabel(QStringLiteral("Output ") + n, box), indexed("lblBit", i));
        lblBit[i]->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        lblBit[i]->setGeometry(sx(kLampX), sy(y), sx(60), sy(20));
        setBackground(lblBit[i], controlColour());

        bttnTest[i] = named(new QPushButton(QStringLiteral("Test"), box), indexed("bttnTest", i));
        bttnTest[i]->setGeometry(sx(kTestX), sy(y), sx(39), sy(20));
        setTip(bttnTest[i], QStringLiteral("Click to test output ") + n);
        // The lambda copies i, which gives each button its own index; a reference would outlive
        // the loop variable. Passing this as the context ends the connection when the window is
        // destroyed. The other indexed handlers follow the same pattern.
        connect(bttnTest[i], &QPushButton::clicked, this, [this, i] { bttnTest_Click(i); });

        // Times run from 10 ms to 600000 ms, which is ten minutes, in steps of 10 ms.
        nudOutTime[i] = makeUpDown(box, indexed("nudOutTime", i), 10, 600000, 10, 10, true);
        nudOutTime[i]->setGeometry(sx(kTimeX), sy(y), sx(kTimeW), sy(20));
        setTip(nudOutTime[i], QStringLiteral("Sets time that output ") + n + QStringLiteral(" will stay activated"));
        connect(nudOutTime[i], &QSpinBox::valueChanged, this, [this, i] { nudOutTime_ValueChanged(i); });

        cbxBit[i] = named(new QComboBox(box), indexed("cbxBit", i));
        cbxBit[i]->addItems({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D"),
                             QStringLiteral("E"), QStringLiteral("F"), QStringLiteral("G"), QStringLiteral("H")});
        // Adding items to an empty combo box selects the first one. Clearing the selection leaves
        // the box blank, so that a later choice of A, index 0, is a change too and emits the
        // signal.
        cbxBit[i]->setCurrentIndex(-1);
        cbxBit[i]->setGeometry(sx(kGroupX), sy(y), sx(kGroupW), sy(20));
        setTip(cbxBit[i], QStringLiteral("Click to set interlocking group (A-H) for output ") + n);
        connect(cbxBit[i], &QComboBox::currentIndexChanged, this, [this, i] { cbxBit_SelectedIndexChanged(i); });

        chkInv[i] = named(new QCheckBox(box), indexed("chkInv", i));
        chkInv[i]->setFocusPolicy(Qt::NoFocus);
        chkInv[i]->setGeometry(sx(kInvertX), sy(y), sx(20), sy(20));
        setTip(chkInv[i], QStringLiteral("Check to set output ") + n + QStringLiteral(" to inverted (normally ON) operation"));
        // Unlike clicked, toggled is also emitted when code calls setChecked, so setting the box
        // from the program runs the handler as well unless signals are blocked.
        connect(chkInv[i], &QCheckBox::toggled, this, [this, i] { chkInv_CheckedChanged(i); });
    }
}

void Form1::buildDigitalInputs(QGroupBox* box)
{
    lblDITime = named(new QLabel(QStringLiteral("Update (mSec)"), box), QStringLiteral("lblDITime"));
    lblDITime->setGeometry(sx(12), sy(20), sx(100), sy(15));

    // Starts at its maximum, 999999 ms or nearly 17 minutes. Setting that same value again is no
    // change and emits no valueChanged.
    nudInputPollTime = makeUpDown(box, QStringLiteral("nudInputPollTime"), 100, 999999, 100, 999999, true);
    nudInputPollTime->setGeometry(sx(12), sy(37), sx(84), sy(20));
    setTip(nudInputPollTime, QStringLiteral("Sets how often the inputs are read from the K8055 card"));
    connect(nudInputPollTime, &QSpinBox::valueChanged, this, [this] { nudInputPollTime_ValueChanged(); });

    btnPickLogDir = named(new QPushButton(QStringLiteral("Input Logging Path"), box), QStringLiteral("btnPickLogDir"));
    btnPickLogDir->setGeometry(sx(154), sy(34), sx(124), sy(24));
    setTip(btnPickLogDir, QStringLiteral("Click to select the folder where file of input values will be created"));
    connect(btnPickLogDir, &QPushButton::clicked, this, &Form1::btnPickLogDir_Click);

    for (int k = 0; k < 5; ++k) {
        const QString n = QString::number(k + 1);
        lblInput[k] = makeDisplay(box, QStringLiteral("lblInput") + n, QStringLiteral("Input ") + n);
        // The fifth lamp starts at 12 + 4 * 55 = 232 and ends at 284, just inside the 292-wide
        // box.
        lblInput[k]->setGeometry(sx(12 + k * kInputLampPitch), sy(70), sx(52), sy(29));
        setTip(lblInput[k], QStringLiteral("Turns green when digital input ") + n + QStringLiteral(" is on"));
    }

    const QFont counterFont = scaledFont(font(), 9.75);
    // The pointers are taken by reference because the lambda fills the window's members through
    // them. Here counter counts from 1 and is used for names and texts alone; x is the left edge
    // of the block.
    auto counterBlock = [&](int counter, int x, QLabel*& caption, QLabel*& value, QPushButton*& reset) {
        const QString n = QString::number(counter);
        caption = named(new QLabel(QStringLiteral("Input ") + n + QStringLiteral(" Counter"), box),
                        QStringLiteral("lblCtr") + n + QStringLiteral("Capt"));
        caption->setGeometry(sx(x), sy(112), sx(110), sy(15));
        value = makeDisplay(box, QStringLiteral("lblCtrVal") + n, QStringLiteral("65535"));
        value->setFont(counterFont);
        value->setGeometry(sx(x), sy(130), sx(53), sy(29));
        setTip(value, QStringLiteral("Counter ") + n + QStringLiteral(" accumulated value"));
        reset = named(new QPushButton(QStringLiteral("Reset"), box), QStringLiteral("bttnCtr") + n + QStringLiteral("Res"));
        // The value is 53 wide, so an offset of 58 leaves a gap of 5. The second block, at x 154,
        // ends at 154 + 58 + 47 = 259.
        reset->setGeometry(sx(x + 58), sy(130), sx(47), sy(29));
        setTip(reset, QStringLiteral("Click to reset counter ") + n + QStringLiteral(" to zero"));
    };
    counterBlock(1, 12, lblCtr1Capt, lblCtrVal1, bttnCtr1Res);
    counterBlock(2, 154, lblCtr2Capt, lblCtrVal2, bttnCtr2Res);
    // The button members are null until counterBlock has run, so the connections have to follow
    // it.
    connect(bttnCtr1Res, &QPushButton::clicked, this, &Form1::bttnCtr1Res_Click);
    connect(bttnCtr2Res, &QPushButton::clicked, this, &Form1::bttnCtr2Res_Click);
}

void Form1::buildAnalogInputs(QGroupBox* box)
{
    const QFont valueFont = scaledFont(font(), 10.0);
    // The parameter y is the top of the value display. The caption is 15 high against 29, and (29
    // - 15) / 2 = 7 puts it at mid-height.
    auto line = [&](int input, int y, QLabel*& caption, QLabel*& value) {
        const QString n = QString::number(input);
        caption = named(new QLabel(QStringLiteral("Input ") + n, box),
                        QStringLiteral("lblAna") + n + QStringLiteral("Capt"));
        caption->setGeometry(sx(12), sy(y + 7), sx(54), sy(15));
        value = makeDisplay(box, QStringLiteral("lblAnaIn") + n, QStringLiteral("255"));
        value->setFont(valueFont);
        value->setGeometry(sx(72), sy(y), sx(53), sy(29));
        setTip(value, QStringLiteral("Analog input ") + n + QStringLiteral(" value (0-255)"));
    };
    line(1, 26, lblAna1Capt, lblAnaIn1);
    line(2, 64, lblAna2Capt, lblAnaIn2);
}

void Form1::buildAnalogOutputs(QGroupBox* box)
{
    auto line = [&](int output, int y, QLabel*& caption, QSpinBox*& upDown) {
        const QString n = QString::number(output);
        caption = named(new QLabel(QStringLiteral("Output ") + n, box),
                        QStringLiteral("lblAnaOut") + n + QStringLiteral("Capt"));
        caption->setGeometry(sx(12), sy(y + 3), sx(56), sy(15));
        // The box starts at the top of its range, 255, without any call to the output handlers,
        // because they are connected further down.
        upDown = makeUpDown(box, QStringLiteral("nudAnaOut") + n, 0, 255, 1, 255, false);
        upDown->setGeometry(sx(72), sy(y), sx(54), sy(20));
        setTip(upDown, QStringLiteral("Sets the value to output on analog output ") + n + QStringLiteral(" (0-255)"));
    };
    line(1, 31, lblAnaOut1Capt, nudAnaOut1);
    line(2, 69, lblAnaOut2Capt, nudAnaOut2);
    // From here on a changed value reaches its handler, whether the operator or the program sets
    // it.
    connect(nudAnaOut1, &QSpinBox::valueChanged, this, [this] { nudAnaOut1_ValueChanged(); });
    connect(nudAnaOut2, &QSpinBox::valueChanged, this, [this] { nudAnaOut2_ValueChanged(); });
}

// The strip belongs to the page passed in, so its displays and buttons are seen with the Operate
// tab alone. The displays are 20 high and the buttons 30, hence the offset of 5 that centres them
// on one line.
void Form1::buildBottomStrip(QWidget* page)
{
    constexpr int kStripY = 325;
    lblPort = makeDisplay(page, QStringLiteral("lblPort"), QStringLiteral("No Card"));
    lblPort->setGeometry(sx(18), sy(kStripY + 5), sx(120), sy(20));
    setTip(lblPort, QStringLiteral("Hardware jumper address of the K8055 card"));

    lblHits = makeDisplay(page, QStringLiteral("lblHits"), QStringLiteral("0"));
    lblHits->setGeometry(sx(168), sy(kStripY + 5), sx(120), sy(20));
    setTip(lblHits, QStringLiteral("Number of times QuarnWeb has connected"));

    auto button = [&](const char* name, const char* text, int x, const char* tip) {
        auto* b = named(new QPushButton(QString::fromLatin1(text), page), QString::fromLatin1(name));
        b->setGeometry(sx(x), sy(kStripY), sx(57), sy(30));
        setTip(b, QString::fromLatin1(tip));
        return b;
    };
    bttnSave = button("bttnSave", "SAVE", 353, "Save settings");
    bttnHide = button("bttnHide", "HIDE", 431, "Minimize to the system tray");
    bttnExit = button("bttnExit", "EXIT", 509, "Save settings and exit");
    connect(bttnSave, &QPushButton::clicked, this, &Form1::bttnSave_Click);
    connect(bttnHide, &QPushButton::clicked, this, &Form1::bttnHide_Click);
    connect(bttnExit, &QPushButton::clicked, this, &Form1::bttnExit_Click);
}

// Builds a grid with a column per trigger and eleven rows: the header in row 0, the outputs in
// rows 1 to 8, the time in row 9 and the timer mode in row 10. Unscaled, the width is 8 * 75 plus
// 7 gaps and 2 margins, 609 in all, which has to fit on the page.
void Form1::buildConfigurePage(QWidget* page)
{
    constexpr int kColumnWidth = 75, kRowHeight = 24, kTimeRowHeight = 44, kModeRowHeight = 80;

    tableLayoutPanel1 = named(new QWidget(page), QStringLiteral("tableLayoutPanel1"));
    setBackground(tableLayoutPanel1, gridLineColour());
    auto* grid = new QGridLayout(tableLayoutPanel1);
    grid->setContentsMargins(1, 1, 1, 1);
    grid->setSpacing(1);  // the panel's colour shows through as single-line cell borders
    // The panel takes its size from the cells and cannot be stretched, so the gaps stay one pixel
    // wide. That is why the end of this method moves the panel without giving it a size.
    grid->setSizeConstraint(QLayout::SetFixedSize);

    // Takes the widget that fills the whole cell: a smaller one would let the line colour show as
    // a block. Adding it to the grid also makes the panel its parent and owner.
    auto cell = [&](QWidget* widget, int row, int column, int height) {
        setBackground(widget, controlColour());
        widget->setFixedSize(sx(kColumnWidth), sy(height));
        grid->addWidget(widget, row, column);
    };

    QFont bold = font();
    bold.setBold(true);
    QFont underlined = font();
    underlined.setUnderline(true);

    for (int t = 0; t < 8; ++t) {
        const QString n = QString::number(t + 1);
        // This family is named from 1, so lblIn[0] is "lblIn1", while the panels and boxes further
        // down carry the index t itself.
        lblIn[t] = named(new QLabel(QStringLiteral("Trigger ") + n), QStringLiteral("lblIn") + n);
        lblIn[t]->setFont(bold);
        lblIn[t]->setAlignment(Qt::AlignCenter);
        setTip(lblIn[t], QStringLiteral("If this is red, 2 or more outputs on this trigger have the same interlock group letter"));
        cell(lblIn[t], 0, t, kRowHeight);

        for (int o = 0; o < 8; ++o) {
            // The holder fills the cell with the control colour and gives the check box its left
            // margin; the check box itself does not have to match the cell's size.
            auto* holder = new QWidget;
            auto* row = new QHBoxLayout(holder);
            row->setContentsMargins(sx(9), 0, 0, 0);
            // The name joins both indices from 0, trigger first: chk[2][5] is "chk25" and appears
            // as "Out 6" under "Trigger 3".
            chk[t][o] = named(new QCheckBox(QStringLiteral("Out ") + QString::number(o + 1)),
                              QStringLiteral("chk") + QString::number(t) + QString::number(o));
            chk[t][o]->setFocusPolicy(Qt::NoFocus);
            row->addWidget(chk[t][o]);
            connect(chk[t][o], &QCheckBox::toggled, this, [this, t, o] { chk_CheckedChanged(t, o); });
            cell(holder, o + 1, t, kRowHeight);
        }

        pnlInTime[t] = named(new QWidget, indexed("pnlInTime", t));
        auto* timeColumn = new QVBoxLayout(pnlInTime[t]);
        timeColumn->setContentsMargins(sx(2), sy(2), sx(2), sy(2));
        timeColumn->setSpacing(sy(1));
        lblInTime[t] = named(new QLabel(QStringLiteral("Time (mSec)")), indexed("lblInTime", t));
        // Created without a parent; adding it to timeColumn below makes the panel its owner.
        nudInTime[t] = makeUpDown(nullptr, indexed("nudInTime", t), 10, 600000, 10, 10, true);
        setTip(nudInTime[t], QStringLiteral("Sets time that outputs on trigger ") + n + QStringLiteral(" will stay activated"));
        connect(nudInTime[t], &QSpinBox::valueChanged, this, [this, t] { nudInTime_ValueChanged(t); });
        timeColumn->addWidget(lblInTime[t]);
        timeColumn->addWidget(nudInTime[t]);
        cell(pnlInTime[t], 9, t, kTimeRowHeight);

        // The panel makes its three buttons one exclusive group of their own.
        pnlInRads[t] = named(new QWidget, QStringLiteral("pnlIn") + QString::number(t) + QStringLiteral("Rads"));
        auto* modeColumn = new QVBoxLayout(pnlInRads[t]);
        modeColumn->setContentsMargins(sx(4), sy(2), sx(2), sy(2));
        modeColumn->setSpacing(0);
        lblInRads[t] = named(new QLabel(QStringLiteral("Use Timer")), QStringLiteral("lblIn") + QString::number(t) + QStringLiteral("Rads"));
        lblInRads[t]->setFont(underlined);
        modeColumn->addWidget(lblInRads[t]);
        // Creates one mode button and connects it while it is still unchecked. The suffix
        // completes the object name, so trigger index 0 gets "radIn0Code", "radIn0Out" and
        // "radIn0None".
        auto radio = [&](const char* suffix, const char* caption, const char* tip) {
            auto* button = named(new QRadioButton(QString::fromLatin1(caption)),
                                 QStringLiteral("radIn") + QString::number(t) + QString::fromLatin1(suffix));
            setTip(button, QString::fromLatin1(tip));
            // Tab stops at the selected mode only: Space on another would change the mode, which
            // releases the trigger. The arrow keys move the selection within the group.
            button->setFocusPolicy(Qt::ClickFocus);
            // Moves the Tab stop along with the selection: the button that loses the check drops
            // to ClickFocus and the newly checked one gets StrongFocus. The button is its own
            // context, so the connection lasts as long as it does.
            connect(button, &QRadioButton::toggled, button, [button](bool checked) {
                button->setFocusPolicy(checked ? Qt::StrongFocus : Qt::ClickFocus);
            });
            // A change of mode emits toggled twice, from the button that is cleared and from the
            // one that is set. The handler therefore runs twice with the same trigger index and is
            // not told which button called; it has to cope with both calls.
            connect(button, &QRadioButton::toggled, this, [this, t] { radIn_CheckedChanged(t); });
            modeColumn->addWidget(button);
            return button;
        };
        radInCode[t] = radio("Code", "Trigger", "Timer above controls how long all outputs on this trigger stay activated.");
        radInOut[t] = radio("Out", "Outputs", "Individual output timers control how long each output on this trigger stay activated.");
        radInNone[t] = radio("None", "None", "Outputs on this trigger remain activated until an Off trigger is received");
        // A button group is exclusive by default. It is owned by the panel and merely refers to
        // the buttons, which the panel owns as well.
        auto* modes = new QButtonGroup(pnlInRads[t]);
        for (QRadioButton* button : {radInCode[t], radInOut[t], radInNone[t]})
            modes->addButton(button);
        cell(pnlInRads[t], 10, t, kModeRowHeight);
    }
    tableLayoutPanel1->move(sx(5), sy(8));
}

// Creates what has no place on the pages: the tray icon with its menu, the check for a tray, and
// the background worker.
void Form1::buildWindowComponents()
{
    notifyIcon1 = named(new QSystemTrayIcon(applicationIcon(), this), QStringLiteral("notifyIcon1"));
    notifyIcon1->setToolTip(QStringLiteral("K8055 Server"));
    // Queued: the restore hides the icon, which must not happen inside the icon's own click
    // handling (Qt frees the icon's window under the running mouse handler).
    connect(notifyIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Any reason but the right button restores the window, a single click included. A
                // double click can arrive as two activations, so the handler may be called again
                // when the window is already back.
                if (reason != QSystemTrayIcon::Context)
                    notifyIcon1_MouseDoubleClick();
            },
            Qt::QueuedConnection);
    // The right button opens the menu at once, while its press is still being handled, as the
    // toolkit does with an icon's own menu.
    connect(notifyIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Context)
            openTrayMenu();
    });
    buildTrayMenu();
    // Kept as a function and not as a stored answer, because a desktop's tray can appear or vanish
    // while the program runs.
    trayAvailable_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

    thBoss = named(new BackgroundWorker(this), QStringLiteral("thBoss"));
    // The work function must not touch the controls, since Qt allows that on the window's thread
    // alone; what it has to show goes through ProgressChanged.
    thBoss->setDoWork([this] { thBoss_DoWork(); });
    // The queued connection delivers the signal through the window's event loop, so
    // thBoss_ProgressChanged runs on the window's thread and the emitting side does not wait for
    // it.
    connect(thBoss, &BackgroundWorker::ProgressChanged, this, &Form1::thBoss_ProgressChanged,
            Qt::QueuedConnection);
}

}  // namespace quarn
