// The input file: its name, its nine lines, and a replacement that readers never catch half done.

#include "inputs/input_file.h"

#include "board/card.h"

#include <gtest/gtest.h>

#include <fcntl.h>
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
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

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

    EXPECT_NO_THROW(logWriter(state_, Readings{0x90, 1, 2, 3, 4}));

    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(InputFileTest, ReadOnlyFileKeepsItsContent)
{
    const fs::path file = dir_ / "CARD0-INS.txt";
    std::ofstream(file, std::ios::binary) << "old";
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

    state_.g_LogfilePath.set(second.string());
    logWriter(state_, Readings{0x20, 2, 0, 0, 0});

    EXPECT_EQ(readBytes(first / "CARD0-INS.txt"), inputFileText(Readings{0x10, 1, 0, 0, 0}));
    EXPECT_EQ(readBytes(second / "CARD0-INS.txt"), inputFileText(Readings{0x20, 2, 0, 0, 0}));
}

TEST_F(InputFileTest, RewriteReplacesTheFileWithoutLeftovers)
{
    logWriter(state_, Readings{0x90, 1, 0, 0, 0});
    const std::string old = readBytes(dir_ / "CARD0-INS.txt");
    const int oldReader = ::open((dir_ / "CARD0-INS.txt").c_str(), O_RDONLY);
    ASSERT_GE(oldReader, 0);

    for (int32_t n = 2; n <= 50; ++n)
        logWriter(state_, Readings{0x90, n, 0, 0, 0});

    // The reader that opened the first file still sees it whole: later writes never touched it.
    std::string seen(64, '\0');
    const ssize_t got = ::pread(oldReader, seen.data(), seen.size(), 0);
    ::close(oldReader);
    ASSERT_GE(got, 0);
    seen.resize(static_cast<size_t>(got));
    EXPECT_EQ(seen, old);
    EXPECT_EQ(readBytes(dir_ / "CARD0-INS.txt"), inputFileText(Readings{0x90, 50, 0, 0, 0}));
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"CARD0-INS.txt"});
}

TEST_F(InputFileTest, ConcurrentWritesNeverShowAPartialFile)
{
    constexpr int kWrites = 300;
    std::set<std::string> valid;
    for (int32_t n = 0; n < kWrites; ++n) {
        valid.insert(inputFileText(Readings{0x90, n, 0, 255, 7}));
        valid.insert(inputFileText(Readings{0x0E, n, 1, 0, 0}));
    }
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
    other.join();
    writing = false;
    reader.join();

    EXPECT_TRUE(bad.empty()) << bad.size() << " partial reads, first: \"" << bad.front() << "\"";
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"CARD0-INS.txt"});
}

}  // namespace
}  // namespace quarn
