#pragma once
// A server with its window on an in-process virtual board, in a private working folder with its
// own pipe path. Settings are the factory ones with the input file kept in that folder, unless a
// test writes others before start().

#include "board/card.h"
#include "board/virtual_board.h"
#include "assembly/server.h"
#include "form1.h"
#include "settings/settings_file.h"
#include "temp_dir.h"
#include "window_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarn::windowtest {

using testsupport::TempDir;

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a CR LF text file.
inline std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.valid());
        previousFolder_ = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        ::setenv("QUARN_PIPE", dir.file("pipe").c_str(), 1);
        ::setenv("QUARN_NONINTERACTIVE", "1", 1);
        qnsrv::qn::reset();
    }

    void TearDown() override
    {
        form.reset();
        server.reset();
        qnsrv::qn::reset();
        qnsrv::qn::useTransport(nullptr);
        std::filesystem::current_path(previousFolder_);
    }

    // Writes "quarn.ini": factory settings, the input file in the test's folder, then `edit`.
    void writeSettings(const std::function<void(ServerState&)>& edit = {})
    {
        ServerState settings;
        applyFactorySettings(settings);
        settings.g_LogfilePath.set(dir.path());
        if (edit)
            edit(settings);
        std::ofstream(dir.file("quarn.ini"), std::ios::binary) << settingsText(settings);
    }

    void start(const std::vector<int>& addresses = {0}, Form1::Rules rules = {})
    {
        if (!std::filesystem::exists(dir.file("quarn.ini")))
            writeSettings();
        transport = std::make_shared<qnsrv::VirtualTransport>(addresses);
        qnsrv::qn::useTransport(transport);
        address = findBoard();
        ASSERT_GE(address, 0);
        board = transport->board(address);
        server = std::make_unique<Server>();
        form = std::make_unique<Form1>(*server, static_cast<int16_t>(address), dir.file("pipe"), std::move(rules));
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }

    ServerState& state() { return server->state; }

    template <class Widget>
    Widget* control(const QString& name)
    {
        auto* widget = form->findChild<Widget*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    template <class Widget>
    Widget* control(const char* stem, int index)
    {
        return control<Widget>(QString::fromLatin1(stem) + QString::number(index));
    }

    QColor background(const QString& name) { return backgroundOf(control<QWidget>(name)); }
    bool lampLit(int output) { return background(QStringLiteral("lblBit%1").arg(output)) == kLampOn; }
    bool lineOn(int output) const { return (board->digitalOutputs() >> output) & 1; }

    // Processes the window's events until `condition` holds; false after `timeoutMs`.
    template <class Condition>
    static bool waitFor(Condition condition, int timeoutMs = 5000)
    {
        return QTest::qWaitFor(condition, timeoutMs);
    }

    // Runs a trigger command the way a pipe worker does: on a thread of its own, while this
    // thread serves the window (the engine waits for it at every output it switches).
    int32_t runCommand(int32_t number, int timeoutMs = 5000)
    {
        std::atomic<bool> done{false};
        int32_t result = 0;
        std::thread worker([&] {
            result = server->engine.doCommand(number);
            done = true;
        });
        const bool finished = waitFor([&] { return done.load(); }, timeoutMs);
        worker.join();
        EXPECT_TRUE(finished);
        return result;
    }

    void click(const QString& name)
    {
        auto* button = control<QAbstractButton>(name);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    TempDir dir;
    std::shared_ptr<qnsrv::VirtualTransport> transport;
    std::shared_ptr<qnsrv::VirtualBoard> board;
    std::unique_ptr<Server> server;
    std::unique_ptr<Form1> form;
    int address = -1;

private:
    std::filesystem::path previousFolder_;
};

}  // namespace quarn::windowtest
