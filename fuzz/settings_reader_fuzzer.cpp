// The settings reader on any bytes as "quarn.ini": it must never crash, must leave every value it
// accepts within the range its window control can show (or give the factory settings), and the
// text it would save must read back to the same text.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/server_state.h"
#include "fuzz_check.h"
#include "settings/settings_file.h"

namespace {

namespace fs = std::filesystem;

fs::path g_folder;  // this process's own temporary folder
std::string g_factoryText;

void removeFolder()
{
    std::error_code ignored;
    fs::remove_all(g_folder, ignored);
}

void writeFile(const fs::path& file, std::string_view bytes)
{
    // A new file each time: truncating a file that holds data makes ext4 flush it to disk on
    // close, which would slow fuzzing down to a few hundred inputs a second.
    ::unlink(file.c_str());
    std::FILE* out = std::fopen(file.c_str(), "wb");
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size());
    FUZZ_CHECK(std::fclose(out) == 0);
}

// Values that no path through the reader produces, so a table the reader forgets stands out.
void fillWithSentinels(quarn::ServerState& state)
{
    auto fill = [](quarn::AtomicTable& table) {
        for (auto& element : table)
            element = -77777;
    };
    fill(state.g_outTimes);
    fill(state.g_inTimes);
    fill(state.g_groups);
    fill(state.g_inverts);
    fill(state.g_usetime);
    for (auto& row : state.g_xbar)
        fill(row);
    state.g_anaOuts[0] = -777;
    state.g_anaOuts[1] = -777;
    state.g_InputPollTime = -77777;
    state.g_LogfilePath.set("sentinel");
}

bool tableWithin(const quarn::AtomicTable& table, int32_t low, int32_t high)
{
    for (const auto& element : table) {
        if (element < low || element > high)
            return false;
    }
    return true;
}

void checkWithinControlRanges(const quarn::ServerState& state)
{
    FUZZ_CHECK(tableWithin(state.g_outTimes, 10, 600000));
    FUZZ_CHECK(tableWithin(state.g_inTimes, 10, 600000));
    FUZZ_CHECK(tableWithin(state.g_groups, 0, 7));
    FUZZ_CHECK(tableWithin(state.g_inverts, 0, 1));
    FUZZ_CHECK(state.g_InputPollTime >= 100 && state.g_InputPollTime <= 999999);
    for (const auto& analog : state.g_anaOuts)
        FUZZ_CHECK(analog >= 0 && analog <= 255);
    // The folder was one line of the file, so it can hold no line end.
    FUZZ_CHECK(state.g_LogfilePath.get().find_first_of("\r\n") == std::string::npos);
}

void checkShape(const std::string& text)
{
    int lines = 0;
    for (std::size_t end = text.find("\r\n"); end != std::string::npos;
         end = text.find("\r\n", end + 2))
        ++lines;
    FUZZ_CHECK(lines == quarn::kSettingsLines);
    FUZZ_CHECK(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-fuzz-settings-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    g_folder = pattern;
    std::atexit(removeFolder);

    quarn::ServerState factory;
    quarn::applyFactorySettings(factory);
    g_factoryText = quarn::settingsText(factory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const fs::path file = g_folder / "quarn.ini";
    writeFile(file, std::string_view(reinterpret_cast<const char*>(data), size));

    quarn::ServerState state;
    fillWithSentinels(state);
    const bool used = quarn::iniReader(state, file);
    const std::string text = quarn::settingsText(state);
    if (!used)
        FUZZ_CHECK(text == g_factoryText);
    checkWithinControlRanges(state);
    checkShape(text);

    // What SAVE would write must start the next run with exactly the same settings.
    const fs::path saved = g_folder / "saved.ini";
    writeFile(saved, text);
    quarn::ServerState reread;
    fillWithSentinels(reread);
    FUZZ_CHECK(quarn::iniReader(reread, saved));
    FUZZ_CHECK(quarn::settingsText(reread) == text);
    return 0;
}
