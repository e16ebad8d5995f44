// A save of "quarn.ini" cut short by SIGKILL, many times: the file is always exactly the old one
// or exactly the new one, never short and never a mix.

#include "quarn_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
    int oldFile = 0;
    int newFile = 0;
    int other = 0;
    int leftTemporaries = 0;
};

// Judges the file after one kill, then clears away the temporary files that a cut-short save
// leaves beside it (they are never read; the next round must only see its own).
void judge(const std::string& folder, const std::string& oldText, const std::string& newText, Outcome& outcome)
{
    const std::string text = readFile(folder + "/quarn.ini");
    if (text == oldText)
        ++outcome.oldFile;
    else if (text == newText)
        ++outcome.newFile;
    else
        ++outcome.other;
    EXPECT_TRUE(text == oldText || text == newText)
        << "neither the old nor the new file: " << text.size() << " bytes (old " << oldText.size() << ", new "
        << newText.size() << ")";
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("quarn.ini.", 0) == 0) {
            ++outcome.leftTemporaries;
            fs::remove(entry.path());
        }
    }
}

int roundsFromEnvironment(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// The writer itself, killed at random moments while it saves two settings back to back with
// nothing in between: the kill always lands inside some save.
TEST(SettingsSaveKilled, WriterKilledAtRandomMomentsLeavesTheOldOrTheNewFile)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.valid());
    const std::string file = dir.file("quarn.ini");
    ServerState first, second;
    applyFactorySettings(first);
    applyFactorySettings(second);
    // Of different lengths, so that a short file or a mix of the two cannot pass for either.
    second.g_LogfilePath.set(std::string(6000, 'x'));
    second.g_outTimes[3] = 123456;
    const std::string firstText = settingsText(first);
    const std::string secondText = settingsText(second);
    ASSERT_TRUE(iniWriter(first, file).ok);

    // The kills are spread over two pairs of saves as long as this machine takes for them now (a
    // loaded machine, a slow disk's sync), counted from the moment the writer starts saving.
    const auto timed = std::chrono::steady_clock::now();
    for (int pair = 0; pair < 10; ++pair) {
        iniWriter(second, file);
        iniWriter(first, file);
    }
    const auto pairTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timed) / 10;
    const auto span = std::max<std::chrono::microseconds::rep>(2 * pairTime.count(), 1000);
    int started[2];
    ASSERT_EQ(::pipe(started), 0);

    const int rounds = roundsFromEnvironment("SAVE_KILL_ROUNDS", 300);
    std::mt19937 random(2024);
    Outcome outcome;
    for (int round = 0; round < rounds; ++round) {
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            const char go = 'g';
            if (::write(started[1], &go, 1) != 1)
                ::_exit(1);
            for (;;) {
                iniWriter(second, file);
                iniWriter(first, file);
            }
        }
        char go = 0;
        ASSERT_EQ(::read(started[0], &go, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % span));
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        judge(dir.path(), firstText, secondText, outcome);
    }
    ::close(started[0]);
    ::close(started[1]);
    std::printf("[   info   ] %d kills within %lld us: %d first, %d second, %d other; %d cut-short saves left a temporary file\n",
                rounds, static_cast<long long>(span), outcome.oldFile, outcome.newFile, outcome.other,
                outcome.leftTemporaries);
    EXPECT_EQ(outcome.other, 0);
    // Both files turned up, so kills landed on both sides of the saves.
    EXPECT_GT(outcome.oldFile, 0);
    EXPECT_GT(outcome.newFile, 0);
}

// The real program: SIGTERM starts its closing save, SIGKILL follows a random moment later.
// Every round prepares a differently formatted file with new values, which the closing handler
// rewrites in the server's own form.
TEST_F(QuarnProcess, KilledDuringItsClosingSaveLeavesTheOldOrTheNewFile)
{
    const std::string pipe = dir.file("pipe");
    const auto prepareRound = [&](int round) {
        settings().g_outTimes[0] = 1000 + 10 * round;
        writeLooseSettings();
        return std::make_pair(readFile(dir.file("quarn.ini")), settingsText(settings()));
    };

    // A clean close first: how long the whole closing takes sets the range of the kill moments.
    const auto [looseText, savedText] = prepareRound(0);
    auto quarn = startQuarn({"--simulate"}, pipe);
    ASSERT_TRUE(waitListening(pipe));
    const auto signalled = Clock::now();
    quarn->signal(SIGTERM);
    ASSERT_EQ(quarn->waitExit(kExitLimit), 1);
    const auto closing = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - signalled);
    ASSERT_EQ(readFile(dir.file("quarn.ini")), savedText);
    ASSERT_NE(looseText, savedText);

    const int rounds = roundsFromEnvironment("QUARN_KILL_ROUNDS", 100);
    std::mt19937 random(77);
    Outcome outcome;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto [oldText, newText] = prepareRound(round);
        quarn = startQuarn({"--simulate"}, pipe);
        ASSERT_TRUE(waitListening(pipe));
        quarn->signal(SIGTERM);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (closing.count() + 5000)));
        quarn->signal(SIGKILL);
        quarn->waitExit(kExitLimit);
        judge(dir.path(), oldText, newText, outcome);
    }
    std::printf("[   info   ] closing takes %lld us; %d kills: %d old, %d new, %d other; "
                "%d cut-short saves left a temporary file\n",
                static_cast<long long>(closing.count()), rounds, outcome.oldFile, outcome.newFile, outcome.other,
                outcome.leftTemporaries);
    EXPECT_EQ(outcome.other, 0);
    EXPECT_GT(outcome.oldFile, 0);
    EXPECT_GT(outcome.newFile, 0);
}

}  // namespace
}  // namespace quarn::testing
