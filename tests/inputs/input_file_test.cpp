// The input file: its name, its nine lines, and a replacement that readers never catch half done.

#include "inputs/input_file.h"

#include "as_user.h"
#include "board/card.h"
#include "platform/private_folder.h"
#include "inputs/input_monitor.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that the carriage returns can be compared. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string readBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every case writes into a folder of its own, with the board address it sets.
class InputFileTest : public ::testing::Test {
protected:
    // The board address is a process-wide global that goes into the file name, so it is saved here
    // and set to 0, which makes the name CARD0-INS.txt unless a test changes it. mkdtemp fills in
    // the X characters in place, so the pattern has to be a writable string and is the real folder
    // name afterwards.
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-inputs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        savedAddress_ = qnsrv::g_card.address;
        qnsrv::g_card.address = 0;
        state_.g_LogfilePath.set(dir_.string());
    }

    void TearDown() override
    {
        qnsrv::g_card.address = savedAddress_;
        // The overload with an error code keeps a failed removal from throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Lists the names in a folder in whatever order the system gives them, so comparisons with a
    // list hold only for folders with at most one entry. The tests use it to show that a write
    // left no helper file behind.
    std::vector<std::string> entries(const fs::path& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path dir_;
    int32_t savedAddress_ = 0;
    ServerState state_;
};

TEST_F(InputFileTest, WritesTheNineLinesForTheBoardAddress)
{
    qnsrv::g_card.address = 2;

    logWriter(state_, Readings{0x90, 12, 0, 255, 7});

    // 0x90 has bits 4 and 7 set, which are the first and the fifth input line: 1, 0, 0, 0, 1. The
    // four other readings follow as plain decimal numbers in the order they were given.
    EXPECT_EQ(readBytes(dir_ / "CARD2-INS.txt"), "1\r\n0\r\n0\r\n0\r\n1\r\n12\r\n0\r\n255\r\n7\r\n");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"CARD2-INS.txt"});
}

TEST_F(InputFileTest, InputsComeFromBitsFourFiveZeroSixSeven)
{
    const struct {
        int32_t raw;
        const char* inputs;  // lines 1 to 5
    } cases[] = {
        {0x0E, "00000"}, {0x10, "10000"}, {0x20, "01000"}, {0x01, "00100"},
        {0x40, "00010"}, {0x80, "00001"}, {0xFF, "11111"}, {0x00, "00000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "raw 0x" << std::hex << c.raw);
        std::string expected;
        for (const char* bit = c.inputs; *bit; ++bit)
            expected += std::string(1, *bit) + "\r\n";
        expected += "65535\r\n1\r\n0\r\n128\r\n";
        EXPECT_EQ(inputFileText(Readings{c.raw, 65535, 1, 0, 128}), expected);
    }
}

// The separator is added without looking at the folder text, so a trailing slash is doubled and an
// empty folder gives a name in the root folder. logWriter has to replace an empty folder text
// before it builds the name.
TEST_F(InputFileTest, NameIsFolderSeparatorCardAddress)
{
    const struct {
        const char* folder;
        int32_t address;
        const char* name;
    } cases[] = {
        {"/data", 0, "/data/CARD0-INS.txt"},
        {"/data/", 3, "/data//CARD3-INS.txt"},
        {"", 0, "/CARD0-INS.txt"},
        {"logs here", 1, "logs here/CARD1-INS.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inputFileName(c.folder, c.address), c.name);
}

TEST_F(InputFileTest, MissingFolderIsSkippedSilently)
{
    const fs::path missing = dir_ / "missing";
    state_.g_LogfilePath.set(missing.string());

    // A missing folder is not created, and the failure must not come out as an exception, because
    // the caller goes on with its next poll.
    EXPECT_NO_THROW(logWriter(state_, Readings{0x90, 1, 2, 3, 4}));

    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(InputFileTest, ReadOnlyFileKeepsItsContent)
{
    const fs::path file = dir_ / "CARD0-INS.txt";
    std::ofstream(file, std::ios::binary) << "old";
    // Replacing a file needs write permission on its folder, not on the file, so a plain rename
    // would succeed here. The mode 0444 has to be respected on its own, and the attempt may leave
    // nothing beside the file.
    fs::permissions(file, fs::perms(0444));

    logWriter(state_, Readings{0x90, 1, 2, 3, 4});

    EXPECT_EQ(readBytes(file), "old");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"CARD0-INS.txt"});
}

TEST_F(InputFileTest, FolderChangeTakesEffectAtTheNextWrite)
{
    const fs::path first = dir_ / "first";
    const fs::path second = dir_ / "second";
    fs::create_directory(first);
    fs::create_directory(second);
    state_.g_LogfilePath.set(first.string());
    logWriter(state_, Readings{0x10, 1, 0, 0, 0});

    // The folder is looked up at each write, so the new one counts without a restart, and the file
    // in the old folder stays as it was last written.
    state_.g_LogfilePath.set(second.string());
    logWriter(state_, Readings{0x20, 2, 0, 0, 0});

    EXPECT_EQ(readBytes(first / "CARD0-INS.txt"), inputFileText(Readings{0x10, 1, 0, 0, 0}));
    EXPECT_EQ(readBytes(second / "CARD0-INS.txt"), inputFileText(Readings{0x20, 2, 0, 0, 0}));
}

TEST_F(InputFileTest, RewriteReplacesTheFileWithoutLeftovers)
{
    logWriter(state_, Readings{0x90, 1, 0, 0, 0});
    const std::string old = readBytes(dir_ / "CARD0-INS.txt");
    // An open descriptor stays with the file it was opened on, even after another file has taken
    // over the name. Had a later write changed the file in place, this descriptor would show the
    // new values.
    const int oldReader = ::open((dir_ / "CARD0-INS.txt").c_str(), O_RDONLY);
    ASSERT_GE(oldReader, 0);

    for (int32_t n = 2; n <= 50; ++n)
        logWriter(state_, Readings{0x90, n, 0, 0, 0});

    // The reader that opened the first file still sees it whole: later writes never touched it.
    std::string seen(64, '\0');
    const ssize_t got = ::pread(oldReader, seen.data(), seen.size(), 0);
    ::close(oldReader);
    ASSERT_GE(got, 0);
    // The first file has nine lines of one digit plus CR LF, 27 bytes, so the buffer of 64 takes
    // it in one read and is then cut to the length read.
    seen.resize(static_cast<size_t>(got));
    EXPECT_EQ(seen, old);
    EXPECT_EQ(readBytes(dir_ / "CARD0-INS.txt"), inputFileText(Readings{0x90, 50, 0, 0, 0}));
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"CARD0-INS.txt"});
}

TEST_F(InputFileTest, ConcurrentWritesNeverShowAPartialFile)
{
    constexpr int kWrites = 300;
    // Holds each complete text that either writer can produce. Whatever the reader sees outside
    // this set is a broken read, including the empty string it gets when the name is briefly gone.
    std::set<std::string> valid;
    for (int32_t n = 0; n < kWrites; ++n) {
        valid.insert(inputFileText(Readings{0x90, n, 0, 255, 7}));
        valid.insert(inputFileText(Readings{0x0E, n, 1, 0, 0}));
    }
    // The file must exist before the reader starts, or its first read would be empty and count as
    // broken.
    logWriter(state_, Readings{0x90, 0, 0, 255, 7});

    std::atomic<bool> writing{true};
    std::vector<std::string> bad;
    std::thread reader([&] {
        while (writing) {
            const std::string seen = readBytes(dir_ / "CARD0-INS.txt");
            if (!valid.count(seen))
                bad.push_back(seen);
        }
    });
    std::thread other([&] {
        for (int32_t n = 0; n < kWrites; ++n)
            logWriter(state_, Readings{0x0E, n, 1, 0, 0});
    });
    for (int32_t n = 0; n < kWrites; ++n)
        logWriter(state_, Readings{0x90, n, 0, 255, 7});
    // The second writer is joined before the flag is cleared, so the reader keeps looking until
    // both writers are done. Only the reader thread adds to the list of bad reads, and it is
    // examined after the join, so it needs no lock.
    other.join();
    writing = false;
    reader.join();

    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(bad.empty()) << bad.size() << " partial reads, first: \"" << bad.front() << "\"";
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"CARD0-INS.txt"});
}

// The operator: an ordinary user whose server writes the input file; nobody is the attacker.
constexpr uid_t kOperator = 4242;

// A folder of the operator's with a file only the operator may read, and a sticky public folder
// (like /tmp) named as the log folder, where nobody has planted something at the input file's name.
class PlantedNameTest : public InputFileTest {
protected:
    // The base setup has to run first, because it creates the folder that all paths here build on.
    // mkdtemp makes that folder private to its creator, so it must be opened for the other users
    // to get through. The chown calls to another user need root rights.
    void SetUp() override
    {
        InputFileTest::SetUp();
        operatorFolder_ = dir_ / "operator";
        secret_ = operatorFolder_ / "secret";
        shared_ = dir_ / "shared";
        planted_ = shared_ / "CARD0-INS.txt";
        testsupport::letOthersPass(dir_.string());
        fs::create_directory(operatorFolder_);
        std::ofstream(secret_, std::ios::binary) << "secret";
        ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
        ASSERT_EQ(::chown(secret_.c_str(), kOperator, kOperator), 0);
        ASSERT_EQ(::chown(operatorFolder_.c_str(), kOperator, kOperator), 0);
        ASSERT_TRUE(testsupport::makeStickyPublicFolder(shared_.string()));
        state_.g_LogfilePath.set(shared_.string());
    }

    // Runs `action` as the operator; its result, or -1.
    static int asOperator(const std::function<int()>& action)
    {
        // Only an int comes back from the action, so the tests turn what they want to know into a
        // number.
        return testsupport::runAsUser(kOperator, kOperator, action);
    }

    fs::path operatorFolder_;
    fs::path secret_;
    fs::path shared_;
    fs::path planted_;
};

TEST_F(PlantedNameTest, LinkPlantedByAnotherUserNeverLeadsTheWriteToItsTarget)
{
    ASSERT_EQ(testsupport::runAsNobody([&] { return ::symlink(secret_.c_str(), planted_.c_str()) == 0 ? 0 : 1; }), 0);

    // A write that is refused gives 0 and one that succeeds gives 1, so -1 for an action that
    // could not be run is not mistaken for a refusal.
    const int written = asOperator([&] { return logWriter(state_, Readings{0x90, 1, 2, 3, 4}).ok ? 1 : 0; });

    EXPECT_EQ(written, 0);  // the link is nobody's, in a sticky folder: the operator may not replace it
    EXPECT_EQ(readBytes(secret_), "secret");
    // Content, mode and owner are checked separately, since opening, chmod and chown by name each
    // follow a link. The folder listing further down shows that no helper file was created next to
    // the link's target either.
    struct stat info{};
    ASSERT_EQ(::stat(secret_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, kOperator);
    EXPECT_TRUE(fs::is_symlink(planted_));
    EXPECT_EQ(entries(operatorFolder_), std::vector<std::string>{"secret"});
}

TEST_F(PlantedNameTest, FilePlantedByAnotherUserIsReportedOnceUntilAWriteSucceeds)
{
    // Values that no poll below writes, so the final comparison shows whether the planted file was
    // replaced.
    const std::string plantedValues = inputFileText(Readings{0xF1, 99, 99, 99, 99});
    ASSERT_EQ(testsupport::runAsNobody([&] {
                  std::ofstream(planted_, std::ios::binary) << plantedValues;
                  return ::chmod(planted_.c_str(), 0644);
              }),
              0);

    // The child's exit code: how many reports named the planted file; 100 for any other report.
    const int reports = asOperator([&] {
        TimerService timers{1};
        WindowLink window;
        InputMonitor monitor(state_, timers, window);
        int named = 0;
        int other = 0;
        monitor.setWriteFailureReport([&](const std::string& text) {
            (text.find(planted_.string()) != std::string::npos ? named : other) += 1;
        });
        // Five polls fail in the same way and give one report. The write into the operator's
        // folder succeeds and ends that series, so the three failing polls after it give one more,
        // two in all.
        for (int poll = 0; poll < 5; ++poll)
            monitor.writeInputFile(Readings{0x10, poll, 0, 0, 0});
        // Poll 5 goes to a folder the operator owns, which is what makes it succeed.
        state_.g_LogfilePath.set(operatorFolder_.string());
        monitor.writeInputFile(Readings{0x10, 5, 0, 0, 0});
        state_.g_LogfilePath.set(shared_.string());
        for (int poll = 6; poll < 9; ++poll)
            monitor.writeInputFile(Readings{0x10, poll, 0, 0, 0});
        return other > 0 ? 100 : named;
    });

    EXPECT_EQ(reports, 2);  // once, and once more after the good write in between
    EXPECT_EQ(readBytes(planted_), plantedValues);
    EXPECT_EQ(readBytes(operatorFolder_ / "CARD0-INS.txt"), inputFileText(Readings{0x10, 5, 0, 0, 0}));
}

TEST_F(InputFileTest, ADifferentFailureIsReportedAgain)
{
    TimerService timers{1};
    WindowLink window;
    InputMonitor monitor(state_, timers, window);
    std::vector<std::string> reports;
    monitor.setWriteFailureReport([&](const std::string& text) { reports.push_back(text); });

    state_.g_LogfilePath.set((dir_ / "missing").string());
    monitor.writeInputFile(Readings{0x10, 1, 0, 0, 0});
    // The same failure as just before, so it adds no report. The next folder changes the failure
    // text, and that alone is enough for a second report without a good write in between.
    monitor.writeInputFile(Readings{0x10, 2, 0, 0, 0});
    state_.g_LogfilePath.set((dir_ / "other-missing").string());
    monitor.writeInputFile(Readings{0x10, 3, 0, 0, 0});

    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find((dir_ / "missing" / "CARD0-INS.txt").string()), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find((dir_ / "other-missing" / "CARD0-INS.txt").string()), std::string::npos) << reports[1];
}

// The factory folder, and an empty folder text that means it, put the file into a folder of the
// user's own that the server creates 0700; nothing lands in the root folder.
TEST_F(InputFileTest, FactoryAndEmptyFolderWriteIntoThePrivateFolder)
{
    testsupport::ScopedEnv env;
    // RUNTIME_DIRECTORY takes precedence over XDG_RUNTIME_DIR, so it is unset to make the test's
    // own folder the base.
    env.set("RUNTIME_DIRECTORY", nullptr);
    env.set("XDG_RUNTIME_DIR", dir_.c_str());
    const fs::path privateFolder = dir_ / "quarn";
    ASSERT_EQ(factoryLogFolder(), privateFolder.string());
    // The machine may already have such a file, so the test compares before and after instead of
    // demanding that there is none.
    const bool rootFileBefore = fs::exists("/CARD0-INS.txt");

    for (const bool factory : {true, false}) {
        SCOPED_TRACE(factory ? "factory settings" : "empty folder text");
        // Removed before each round, so that both rounds prove the creation of the folder and its
        // mode, and not just its reuse.
        fs::remove_all(privateFolder);
        if (factory)
            applyFactorySettings(state_);
        else
            state_.g_LogfilePath.set("");

        const SaveResult result = logWriter(state_, Readings{0x90, 12, 0, 255, 7});

        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(readBytes(privateFolder / "CARD0-INS.txt"), inputFileText(Readings{0x90, 12, 0, 255, 7}));
        struct stat info{};
        ASSERT_EQ(::stat(privateFolder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    EXPECT_EQ(fs::exists("/CARD0-INS.txt"), rootFileBefore);
}

TEST(FactoryLogFolder, IsAFolderOnlyTheServersUserCanWrite)
{
    struct Case {
        const char* what;
        const char* service;
        const char* session;
        const char* home;
        std::string folder;
    };
    // The first usable value wins. RUNTIME_DIRECTORY can list several folders separated by colons;
    // the first is taken as it stands, while the session folder gets a quarn folder below it. In
    // the last row "svc" and "run" do not start with a slash, so both are passed over and the home
    // folder decides. A null pointer means the variable is not set.
    const Case cases[] = {
        {"system service", "/run/quarn-inputs:/run/other", "/run/user/7", "/home/op", "/run/quarn-inputs"},
        {"session", nullptr, "/run/user/7", "/home/op", "/run/user/7/quarn"},
        {"no session", nullptr, nullptr, "/home/op", "/home/op/.local/state/quarn"},
        {"relative values are ignored", "svc", "run", "/home/op", "/home/op/.local/state/quarn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScopedEnv env;
        env.set("RUNTIME_DIRECTORY", c.service);
        env.set("XDG_RUNTIME_DIR", c.session);
        env.set("HOME", c.home);
        EXPECT_EQ(factoryLogFolder(), c.folder);
    }
}

}  // namespace
}  // namespace quarn
