#pragma once
// The operator window "K8055 Server". It is a client of the server's engine, not its owner: it
// loads the settings into its controls, shows lamps and inputs, hands operator actions to the
// engine and the input monitor, and runs the pipe listener on its background worker.

#include "assembly/life_cycle.h"
#include "assembly/server.h"

#include <QWidget>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QSystemTrayIcon;
class QTabWidget;

namespace quarn {

class BackgroundWorker;
class BoardStatus;
class QtWindowCalls;
struct Readings;

class Form1 : public QWidget, private FrontEnd {
    Q_OBJECT

public:
    // Builds the controls, runs init and starts the pipe listener for the board at `address`.
    Form1(Server& server, int16_t address, QWidget* parent = nullptr);
    // The same with the request socket at `pipePath`.
    Form1(Server& server, int16_t address, const std::string& pipePath, QWidget* parent = nullptr);
    // The local rules read from `rules.file` run from the start (an empty name: none); SAVE reads
    // the file again.
    struct Rules {
        std::string file;
        std::vector<rules::Rule> rules;
    };
    Form1(Server& server, int16_t address, const std::string& pipePath, Rules rules, QWidget* parent = nullptr);
    ~Form1() override;

    // Window operations; the engine and the input poll run them on this window's thread.
    void Dsabs(int32_t output);
    void Enbls(int32_t output);
    void Lights(int32_t bit);
    void InputLights(int32_t digs, int32_t ctr1, int32_t ctr2, int32_t ana1, int32_t ana2);
    void AnalogOut(int32_t output);

    QtWindowCalls& windowCalls() { return *calls_; }

    // Whether the desktop has a tray host to minimise into (asked at each minimise).
    void setTrayProbe(std::function<bool()> trayAvailable);

signals:
    // The closing handler has run; the program may end.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void InitializeComponent();
    void buildOperatePage(QWidget* page);
    void buildDigitalOutputs(QGroupBox* box);
    void buildDigitalInputs(QGroupBox* box);
    void buildAnalogInputs(QGroupBox* box);
    void buildAnalogOutputs(QGroupBox* box);
    void buildBottomStrip(QWidget* page);
    void buildConfigurePage(QWidget* page);
    void buildWindowComponents();
    void attachToServer();
    void showBoardAbsence();

    void init();
    static void failIfAskedForTesting();
    void reportUnusableSettings();
    // The names file's names as tool tips on the lines' labels (line_name_tips.cpp).
    void showLineNames();
    void loadControls();

    // The window's steps in the server's life cycle.
    void settingsLoaded() override;
    void applySettings(Server& server) override;
    void showReadings(const Readings& readings) override;
    void requestAccepted(int32_t hits) override;
    void listenerFailed() override;
    void beforeAllOff() override;
    void ruleFired(const std::string& line) override;
    // SAVE reads the rules file again: a bad one keeps the rules in use and says why.
    void rereadRules();
    void startBoss();
    void Form1_FormClosing();

    // Handlers; a family of eight (or 64) shares one method that takes the index.
    void bttnTest_Click(int output);
    void nudOutTime_ValueChanged(int output);
    void cbxBit_SelectedIndexChanged(int output);
    void chkInv_CheckedChanged(int output);
    void nudInTime_ValueChanged(int trigger);
    void radIn_CheckedChanged(int trigger);
    void chk_CheckedChanged(int trigger, int output);
    void tabControl1_Selected(int index);
    void btnPickLogDir_Click();
    void nudInputPollTime_ValueChanged();
    void bttnCtr1Res_Click();
    void bttnCtr2Res_Click();
    void nudAnaOut1_ValueChanged();
    void nudAnaOut2_ValueChanged();
    void bttnSave_Click();
    void bttnHide_Click();
    void bttnExit_Click();
    void Form1_Resize();
    void putIntoTray();
    void notifyIcon1_MouseDoubleClick();
    void linkLabel1_LinkClicked(const QString& target);
    void thBoss_DoWork();
    void thBoss_ProgressChanged(int hits);

    void setGroupControlsEnabled(int32_t output, bool enabled);
    // Test (or Off) and the counters' Reset can do nothing while the board is away: they are
    // disabled then, with the reason in their tooltips, on top of what the outputs' groups allow.
    void setTestEnabled(int output, bool enabled);
    void refreshTestButton(int output);
    void boardPresenceChanged();
    QString boardAwayTip() const;

    // Keyboard, Release and tray menu (operator_access.cpp).
    void makeKeyboardReachable();
    int releasableTrigger(int output) const;
    void offerRelease(int output);
    void withdrawRelease(int output);
    bool releaseInsteadOfTest(int output);
    void buildTrayMenu();
    void openTrayMenu();
    QString trayTipText() const;
    void updateTrayTip();
    void parkFocus(int output);
    void paintTriggerHeader(int trigger);
    void resetCounter(int counter);

    // Pixel positions of the layout are given for a 6 x 13 character cell and scaled by font.
    int sx(int x) const;
    int sy(int y) const;

    Server& server_;
    ServerState& state_;
    std::shared_ptr<QtWindowCalls> calls_;
    std::unique_ptr<LifeCycle> life_;
    Rules rules_;  // the rules' list is handed to the life cycle at start
    double scaleX_ = 1.0;
    double scaleY_ = 1.0;
    QString logFolderStart_;  // the folder dialog opens here
    std::function<bool()> trayAvailable_;
    // The settings file could not be used and SAVE has not replaced it yet: the close leaves it.
    std::atomic<bool> keepSettingsFile_{false};

    QTabWidget* tabControl1 = nullptr;
    QWidget* tabPage1 = nullptr;
    QWidget* tabPage2 = nullptr;
    QLabel* linkLabel1 = nullptr;

    QGroupBox* grpBoxDigOuts = nullptr;
    QLabel* lblDOTimes = nullptr;
    QLabel* lblDOGroups = nullptr;
    QLabel* lblDOInverts = nullptr;
    std::array<QLabel*, 8> lblBit{};
    std::array<QPushButton*, 8> bttnTest{};
    std::array<QSpinBox*, 8> nudOutTime{};
    std::array<QComboBox*, 8> cbxBit{};
    std::array<QCheckBox*, 8> chkInv{};

    QGroupBox* grpBoxDigIns = nullptr;
    QLabel* lblDITime = nullptr;
    QSpinBox* nudInputPollTime = nullptr;
    QPushButton* btnPickLogDir = nullptr;
    std::array<QLabel*, 5> lblInput{};
    QLabel* lblCtr1Capt = nullptr;
    QLabel* lblCtr2Capt = nullptr;
    QLabel* lblCtrVal1 = nullptr;
    QLabel* lblCtrVal2 = nullptr;
    QPushButton* bttnCtr1Res = nullptr;
    QPushButton* bttnCtr2Res = nullptr;

    QGroupBox* grpBoxAnaIns = nullptr;
    QLabel* lblAna1Capt = nullptr;
    QLabel* lblAna2Capt = nullptr;
    QLabel* lblAnaIn1 = nullptr;
    QLabel* lblAnaIn2 = nullptr;

    QGroupBox* grpBoxAnaOuts = nullptr;
    QLabel* lblAnaOut1Capt = nullptr;
    QLabel* lblAnaOut2Capt = nullptr;
    QSpinBox* nudAnaOut1 = nullptr;
    QSpinBox* nudAnaOut2 = nullptr;

    QLabel* lblPort = nullptr;
    QLabel* lblHits = nullptr;
    QPushButton* bttnSave = nullptr;
    QPushButton* bttnHide = nullptr;
    QPushButton* bttnExit = nullptr;

    QWidget* tableLayoutPanel1 = nullptr;
    std::array<QLabel*, 8> lblIn{};  // lblIn1 .. lblIn8, index = trigger
    std::array<std::array<QCheckBox*, 8>, 8> chk{};  // [trigger][output]
    std::array<QWidget*, 8> pnlInTime{};
    std::array<QLabel*, 8> lblInTime{};
    std::array<QSpinBox*, 8> nudInTime{};
    std::array<QWidget*, 8> pnlInRads{};
    std::array<QLabel*, 8> lblInRads{};
    std::array<QRadioButton*, 8> radInCode{};
    std::array<QRadioButton*, 8> radInOut{};
    std::array<QRadioButton*, 8> radInNone{};

    QSystemTrayIcon* notifyIcon1 = nullptr;
    QMenu* trayMenu_ = nullptr;
    std::array<int, 8> releaseOffered_{-1, -1, -1, -1, -1, -1, -1, -1};  // by output: the trigger its Off releases
    std::array<bool, 8> testPulseStarted_{};  // by output: Test was clicked, its switch-on is not yet seen
    std::array<bool, 8> testAllowed_{true, true, true, true, true, true, true, true};  // by output: its group lets it
    BoardStatus* boardStatus_ = nullptr;
    QFileDialog* folderBrowserDialog1 = nullptr;  // made on first use
    BackgroundWorker* thBoss = nullptr;
};

}  // namespace quarn
