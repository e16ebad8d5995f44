#include "form1.h"

#include <QSignalBlocker>

#include "background_worker.h"
#include "board_status.h"
#include "core/guarded.h"
#include "board/card.h"
#include "doc_link.h"
#include "engine/output_engine.h"
#include "inputs/input_file.h"
#include "messages.h"
#include "pipe_protocol.h"
#include "qt_window_calls.h"
#include "settings/settings_file.h"
#include "window_style.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quarn {

namespace {

constexpr int kConfigurePage = 1;
const QString kLinkCaption = QStringLiteral("quarn README");

// Inputs 1 to 5 sit out of order in the board's raw input byte.
constexpr int kInputMasks[5] = {0x10, 0x20, 0x01, 0x40, 0x80};

}  // namespace

Form1::Form1(Server& server, int16_t address, QWidget* parent)
    : Form1(server, address, pipe::serverPipePath(), parent)
{
}

Form1::Form1(Server& server, int16_t address, const std::string& pipePath, QWidget* parent)
    : Form1(server, address, pipePath, Rules{}, parent)
{
}

Form1::Form1(Server& server, int16_t address, const std::string& pipePath, Rules rules, QWidget* parent)
    : QWidget(parent), server_(server), state_(server.state),
      life_(std::make_unique<LifeCycle>(server, static_cast<FrontEnd&>(*this), "quarn.ini", pipePath)),
      rules_(std::move(rules))
{
    state_.g_port = address;
    InitializeComponent();
    attachToServer();
    init();
    showBoardAbsence();
    startBoss();
}

// A line over the bottom strip and greyed lamps while the board does not answer (board_status.h).
void Form1::showBoardAbsence()
{
    std::vector<QWidget*> lamps(lblBit.begin(), lblBit.end());
    lamps.insert(lamps.end(), lblInput.begin(), lblInput.end());
    boardStatus_ = new BoardStatus(this, tabPage1, QRect(sx(18), sy(325), sx(325), sy(30)), std::move(lamps),
                                   state_.board, [] { return qnsrv::g_card.address.load(); });
    connect(boardStatus_, &BoardStatus::changed, this, &Form1::boardPresenceChanged);
    boardPresenceChanged();
}

QString Form1::boardAwayTip() const
{
    return boardStatus_->text() + QStringLiteral(". Test and Reset work again once it is back.");
}

void Form1::boardPresenceChanged()
{
    for (int o = 0; o < kOutputs; ++o)
        refreshTestButton(o);
    const bool away = boardStatus_->showsAway();
    const std::pair<QPushButton*, QLabel*> counters[] = {{bttnCtr1Res, lblCtrVal1}, {bttnCtr2Res, lblCtrVal2}};
    for (int k = 0; k < 2; ++k) {
        auto [reset, value] = counters[k];
        if (away && reset->hasFocus())
            value->setFocus(Qt::OtherFocusReason);  // as parkFocus: the next box would take the keys
        reset->setEnabled(!away);
        reset->setToolTip(away ? boardAwayTip() : QStringLiteral("Click to reset counter %1 to zero").arg(k + 1));
    }
}

Form1::~Form1()
{
    // Nothing may reach this window any more, and the listener must have returned before its
    // worker and hooks go.
    calls_->stop();
    server_.window.detach();
    life_->stopListener();
    thBoss->join();
    life_.reset();
}

// The engine and the input poll reach this window only through the link; calls made before the
// event loop runs wait for it, calls after the close fail.
void Form1::attachToServer()
{
    calls_ = std::make_shared<QtWindowCalls>(this);
    WindowOps ops;
    ops.Dsabs = [this](int32_t output) { Dsabs(output); };
    ops.Enbls = [this](int32_t output) { Enbls(output); };
    ops.Lights = [this](int32_t bit) { Lights(bit); };
    ops.InputLights = [this](int32_t digs, int32_t ctr1, int32_t ctr2, int32_t ana1, int32_t ana2) {
        InputLights(digs, ctr1, ctr2, ana1, ana2);
    };
    ops.AnalogOut = [this](int32_t output) { AnalogOut(output); };
    server_.window.attach(calls_, std::move(ops));
    // Reported once per cause; the box must not hold up the poll, so it is not modal.
    server_.inputs.setWriteFailureReport([calls = calls_, this](const std::string& text) {
        calls->postToWindow([this, text = QString::fromStdString(text)] { showNotice(this, text); });
    });
}

void Form1::init()
{
    if (!rules_.file.empty()) {
        std::fprintf(stderr, "quarn: rules: %zu from %s\n", rules_.rules.size(), rules_.file.c_str());
        life_->useRules(std::move(rules_.rules));
    }
    life_->start(static_cast<int16_t>(state_.g_port.load()));
    reportUnusableSettings();
    showLineNames();
    failIfAskedForTesting();
    linkLabel1->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                            .arg(readmeUrl().toHtmlEscaped(), kLinkCaption.toHtmlEscaped()));
}

// A settings file that is there but could not be used is named with its line and reason, as
// quarnd logs it, and is not saved over at close: only SAVE replaces it, keeping it beside.
void Form1::reportUnusableSettings()
{
    keepSettingsFile_ = life_->settingsFileUnusable();
    if (!keepSettingsFile_)
        return;
    const std::string kept = keptFileName("quarn.ini").native();
    showNotice(this, QString::fromStdString("settings: " + life_->settingsProblem() +
                                            "; using the factory settings. The file is left as it is until "
                                            "SAVE replaces it, keeping the old one as " + kept + "."));
}

// The process tests reach the failure path of a window that cannot be built with
// QUARN_TEST_FAULT=window-build: the build fails once start-up has set the board.
void Form1::failIfAskedForTesting()
{
    const char* fault = std::getenv("QUARN_TEST_FAULT");
    if (fault && std::strcmp(fault, "window-build") == 0)
        throw std::runtime_error("QUARN_TEST_FAULT=window-build");
}

void Form1::settingsLoaded()
{
    notifyIcon1->setVisible(false);
}

void Form1::applySettings(Server&)
{
    lblHits->setText(QStringLiteral("Hits: ") + QString::number(state_.g_hits.load()));
    lblPort->setText(QStringLiteral("K8055 Addr: ") + QString::number(qnsrv::g_card.address.load()));
    loadControls();
}

void Form1::showReadings(const Readings& readings)
{
    InputLights(readings.digs, readings.ctr1, readings.ctr2, readings.ana1, readings.ana2);
}

void Form1::requestAccepted(int32_t hits)
{
    thBoss->ReportProgress(hits);
}

// Runs on the listener's thread: the box blocks the listener, not the window.
void Form1::listenerFailed()
{
    const QString text = QStringLiteral("Unable to create a named pipe!");
    if (nonInteractive())
        showFatalError(text);
    else
        calls_->runOnWindow([text] { showFatalError(text); });
    calls_->postToWindow([this] { close(); });
}

void Form1::beforeAllOff()
{
    if (!keepSettingsFile_)
        iniWriter(state_);  // a failure is not reported at close
}

// On the rules' thread: standard error, the window's log, takes the line without the window.
void Form1::ruleFired(const std::string& line)
{
    std::fprintf(stderr, "quarn: %s\n", line.c_str());
    std::fflush(stderr);
}

void Form1::rereadRules()
{
    if (rules_.file.empty())
        return;
    const rules::RulesLoad load = life_->rereadRules(rules_.file);
    if (load.ok()) {
        std::fprintf(stderr, "quarn: rules: %zu from %s (reread)\n", load.rules.size(), rules_.file.c_str());
        return;
    }
    showErrorBox(this, windowTitle(),
                 QStringLiteral("The rules file could not be used; the rules in use are kept.\nrules: ") +
                     QString::fromStdString(load.problem));
}

// Each control whose shown value changes runs its handler, which stores the value back and does
// the rest (inverted outputs to their rest level, clash colours, time boxes, analog outputs).
void Form1::loadControls()
{
    for (int o = 0; o < kOutputs; ++o) {
        nudOutTime[o]->setValue(state_.g_outTimes[o]);
        cbxBit[o]->setCurrentIndex(state_.g_groups[o]);
        server_.engine.setPulseTimerInterval(o, nudOutTime[o]->value());
        chkInv[o]->setChecked(state_.g_inverts[o] == 1);
    }
    for (int t = 0; t < kTriggers; ++t) {
        for (int o = 0; o < kOutputs; ++o)
            chk[t][o]->setChecked(state_.g_xbar[t][o] == 1);
    }
    for (int t = 0; t < kTriggers; ++t) {
        nudInTime[t]->setValue(state_.g_inTimes[t]);
        const int32_t mode = state_.g_usetime[t];
        radInNone[t]->setChecked(mode == 0);
        radInOut[t]->setChecked(mode == 1);
        radInCode[t]->setChecked(mode == 2);
    }
    nudAnaOut1->setValue(state_.g_anaOuts[0]);
    nudAnaOut2->setValue(state_.g_anaOuts[1]);
    nudInputPollTime->setValue(state_.g_InputPollTime);
    logFolderStart_ = QString::fromStdString(state_.g_LogfilePath.get());
}

void Form1::startBoss()
{
    thBoss->RunWorkerAsync();
}

void Form1::thBoss_DoWork()
{
    life_->runListener();
}

void Form1::thBoss_ProgressChanged(int hits)
{
    lblHits->setText(QStringLiteral("Hits: ") + QString::number(hits));
}

void Form1::closeEvent(QCloseEvent* event)
{
    const bool first = !life_->closing();
    Form1_FormClosing();
    event->accept();
    if (first)
        emit closed();
}

// Each step stands on its own: a settings file that cannot be written must not keep the outputs
// on, since nothing would ever switch them off after the server has gone.
void Form1::Form1_FormClosing()
{
    if (life_->closing())
        return;
    // First: a rule or a request that is switching and waits for this thread gives up, so the
    // close's wait for the rules' thread cannot wait for this one in turn.
    guarded([this] { calls_->stop(); });
    life_->close();
    guarded([this] {
        server_.window.detach();
        notifyIcon1->setVisible(false);
    });
}

void Form1::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        Form1_Resize();
}

void Form1::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Form1_Resize();
}

// Minimising puts the window away into the tray. Without a tray host there would be no way back,
// so the window stays minimised where the desktop keeps it.
void Form1::Form1_Resize()
{
    if (!isMinimized() || isHidden() || !trayAvailable_())
        return;
    putIntoTray();
}

void Form1::putIntoTray()
{
    notifyIcon1->setVisible(true);
    hide();
}

void Form1::setTrayProbe(std::function<bool()> trayAvailable)
{
    trayAvailable_ = std::move(trayAvailable);
}

void Form1::notifyIcon1_MouseDoubleClick()
{
    // Normal state before showing, so that no event of the showing finds the window minimised
    // and puts it straight back into the tray.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    notifyIcon1->setVisible(false);
    raise();
    activateWindow();
}

// Straight into the tray, without asking the window manager to minimise first: withdrawing a
// window that it is still minimising races with it, and its late "minimised" then put the
// window back into the tray just after the next restore showed it.
void Form1::bttnHide_Click()
{
    if (trayAvailable_())
        putIntoTray();
    else
        setWindowState(windowState() | Qt::WindowMinimized);
}

void Form1::bttnExit_Click()
{
    close();
}

void Form1::bttnSave_Click()
{
    rereadRules();
    const SaveResult result = keepSettingsFile_ ? iniWriterKeepingOld(state_) : iniWriter(state_);
    if (result.ok) {
        keepSettingsFile_ = false;
        return;
    }
    const QString file = QFileInfo(QStringLiteral("quarn.ini")).absoluteFilePath();
    showErrorBox(this, windowTitle(),
                 QStringLiteral("The settings could not be saved to %1.\n").arg(file) +
                     QString::fromStdString(result.error));
}

void Form1::linkLabel1_LinkClicked(const QString& target)
{
    QDesktopServices::openUrl(QUrl(target));
}

void Form1::bttnTest_Click(int output)
{
    if (releaseInsteadOfTest(output))
        return;
    testPulseStarted_[output] = true;
    server_.engine.startTest(output);
}

void Form1::nudOutTime_ValueChanged(int output)
{
    state_.g_outTimes[output] = nudOutTime[output]->value();
    state_.changes.notify();
}

void Form1::cbxBit_SelectedIndexChanged(int output)
{
    const int group = cbxBit[output]->currentIndex();
    if (group < 0)
        return;
    const auto choice = server_.engine.chooseGroup(output, group);
    if (choice == OutputEngine::GroupChoice::Kept) {
        // The output went on just before this edit; its box is disabled a moment later.
        const QSignalBlocker keep(cbxBit[output]);
        cbxBit[output]->setCurrentIndex(state_.g_groups[output]);
        return;
    }
    // The new group is held by an output that is on: this output may not be tested or moved
    // until that one switches off (Enbls gives the controls back).
    if (choice == OutputEngine::GroupChoice::Held) {
        parkFocus(output);
        cbxBit[output]->setEnabled(false);
        setTestEnabled(output, false);
    }
}

void Form1::chkInv_CheckedChanged(int output)
{
    const bool inverted = chkInv[output]->isChecked();
    state_.g_inverts[output] = inverted ? 1 : 0;
    Lights(output + 10);  // an idle output's lamp is off, whatever its line level
    // The line goes to its new rest level on a thread of its own: this thread never waits for
    // the engine lock.
    server_.engine.applyInversion(output);
}

void Form1::nudInTime_ValueChanged(int trigger)
{
    state_.g_inTimes[trigger] = nudInTime[trigger]->value();
    state_.changes.notify();
}

// Runs for every button of the trigger whose selection changes, so a click that moves the
// selection runs it twice; the mode comes from the button selected now.
void Form1::radIn_CheckedChanged(int trigger)
{
    if (radInCode[trigger]->isChecked()) {
        state_.g_usetime[trigger] = 2;
        nudInTime[trigger]->setEnabled(true);
    } else if (radInOut[trigger]->isChecked()) {
        state_.g_usetime[trigger] = 1;
        nudInTime[trigger]->setEnabled(false);
    } else if (radInNone[trigger]->isChecked()) {
        state_.g_usetime[trigger] = 0;
        nudInTime[trigger]->setEnabled(false);
    }
    state_.changes.notify();
    server_.engine.releaseTrigger(trigger);
}

void Form1::chk_CheckedChanged(int trigger, int output)
{
    {
        std::lock_guard config(state_.mutConfig);
        state_.g_xbar[trigger][output] = chk[trigger][output]->isChecked() ? 1 : 0;
    }
    state_.changes.notify();
    paintTriggerHeader(trigger);
}

// Group changes are made on the Operate page; entering the Configure page brings the clash
// colours up to date with them.
void Form1::tabControl1_Selected(int index)
{
    if (index != kConfigurePage)
        return;
    for (int t = 0; t < kTriggers; ++t)
        paintTriggerHeader(t);
}

void Form1::paintTriggerHeader(int trigger)
{
    const bool clear = OutputEngine::valXbar(state_, trigger);
    setBackground(lblIn[trigger], clear ? controlColour() : kClash);
}

void Form1::btnPickLogDir_Click()
{
    if (!folderBrowserDialog1) {
        folderBrowserDialog1 = new QFileDialog(this);
        folderBrowserDialog1->setObjectName(QStringLiteral("folderBrowserDialog1"));
        folderBrowserDialog1->setFileMode(QFileDialog::Directory);
        folderBrowserDialog1->setOption(QFileDialog::ShowDirsOnly, true);
    }
    folderBrowserDialog1->setDirectory(logFolderStart_);
    if (folderBrowserDialog1->exec() != QDialog::Accepted)
        return;
    const QStringList chosen = folderBrowserDialog1->selectedFiles();
    if (chosen.isEmpty())
        return;
    // The input file's path is one line of the settings file.
    if (chosen.first().contains(QLatin1Char('\n')) || chosen.first().contains(QLatin1Char('\r'))) {
        showErrorBox(this, windowTitle(),
                     QStringLiteral("The folder name holds a line break; please choose another folder.\n") +
                         chosen.first());
        return;
    }
    logFolderStart_ = chosen.first();
    state_.g_LogfilePath.set(logFolderStart_.toStdString());
}

void Form1::nudInputPollTime_ValueChanged()
{
    server_.inputs.setPollTime(nudInputPollTime->value());
}

void Form1::bttnCtr1Res_Click()
{
    resetCounter(1);
}

void Form1::bttnCtr2Res_Click()
{
    resetCounter(2);
}

void Form1::resetCounter(int counter)
{
    server_.inputs.resetCounter(counter, [this](const Readings& readings) { showReadings(readings); });
}

void Form1::nudAnaOut1_ValueChanged()
{
    server_.inputs.setAnalogOutput(1, nudAnaOut1->value());
}

void Form1::nudAnaOut2_ValueChanged()
{
    server_.inputs.setAnalogOutput(2, nudAnaOut2->value());
}

// A client set the output: the box shows the stored value (what SAVE writes) without handing it
// back to the board, and without waiting for the card's lock.
void Form1::AnalogOut(int32_t output)
{
    if (output != 1 && output != 2)
        return;
    QSpinBox* box = output == 1 ? nudAnaOut1 : nudAnaOut2;
    const QSignalBlocker quiet(box);
    box->setValue(state_.g_anaOuts[output - 1]);
}

void Form1::Dsabs(int32_t output)
{
    setGroupControlsEnabled(output, false);
    if (output >= 0 && output < kOutputs)
        offerRelease(output);
}

void Form1::Enbls(int32_t output)
{
    if (output >= 0 && output < kOutputs)
        withdrawRelease(output);
    setGroupControlsEnabled(output, true);
}

// While an output is on, no output of its group can be tested or moved to another group, and
// its own inversion cannot change.
void Form1::setGroupControlsEnabled(int32_t output, bool enabled)
{
    if (output < 0 || output >= kOutputs)
        return;
    const int32_t group = state_.g_groups[output];
    for (int k = 0; k < kOutputs; ++k) {
        if (state_.g_groups[k] == group) {
            if (!enabled)
                parkFocus(k);
            setTestEnabled(k, enabled);
            cbxBit[k]->setEnabled(enabled);
        }
    }
    chkInv[output]->setEnabled(enabled);
}

void Form1::setTestEnabled(int output, bool enabled)
{
    testAllowed_[output] = enabled;
    refreshTestButton(output);
}

void Form1::refreshTestButton(int output)
{
    const bool away = boardStatus_ && boardStatus_->showsAway();
    QPushButton* button = bttnTest[output];
    const bool enabled = testAllowed_[output] && !away;
    if (!enabled && button->hasFocus())
        lblBit[output]->setFocus(Qt::OtherFocusReason);  // as parkFocus
    button->setEnabled(enabled);
    if (away)
        button->setToolTip(boardAwayTip());
    else if (releaseOffered_[output] >= 0)
        button->setToolTip(QStringLiteral("Release trigger %1: switches off every output it holds").arg(releaseOffered_[output] + 1));
    else
        button->setToolTip(QStringLiteral("Click to test output %1").arg(output + 1));
}

// Qt hands the focus of a control that is disabled to the next one in the tab order: the time box
// with its text selected, or another output's Test button. The row's lamp takes no keys instead.
void Form1::parkFocus(int output)
{
    if (bttnTest[output]->hasFocus() || cbxBit[output]->hasFocus())
        lblBit[output]->setFocus(Qt::OtherFocusReason);
}

void Form1::Lights(int32_t bit)
{
    if (bit >= 0 && bit < kOutputs)
        setBackground(lblBit[bit], kLampOn);
    else if (bit >= 10 && bit < 10 + kOutputs)
        setBackground(lblBit[bit - 10], controlColour());
}

void Form1::InputLights(int32_t digs, int32_t ctr1, int32_t ctr2, int32_t ana1, int32_t ana2)
{
    for (int k = 0; k < 5; ++k)
        setBackground(lblInput[k], (digs & kInputMasks[k]) ? kLampOn : lightestControlColour());
    lblCtrVal1->setText(QString::number(ctr1));
    lblCtrVal2->setText(QString::number(ctr2));
    lblAnaIn1->setText(QString::number(ana1));
    lblAnaIn2->setText(QString::number(ana2));
}

}  // namespace quarn
