#include "inputs/input_file.h"

#include "board/card.h"
#include "platform/atomic_file.h"
#include "platform/private_folder.h"

#include <filesystem>
#include <system_error>

namespace quarn {

namespace {

// The raw-byte bit of each digital input, input 1 first.
constexpr int kInputBits[] = {4, 5, 0, 6, 7};

}  // namespace

std::string inputFileName(const std::string& folder, int32_t address)
{
    return folder + "/CARD" + std::to_string(address) + "-INS.txt";
}

std::string inputFileText(const Readings& readings)
{
    std::string text;
    for (const int bit : kInputBits)
        text += ((readings.digs >> bit) & 1) ? "1\r\n" : "0\r\n";
    for (const int32_t number : {readings.ctr1, readings.ctr2, readings.ana1, readings.ana2})
        text += std::to_string(number) + "\r\n";
    return text;
}

std::string inputFolder(const ServerState& state)
{
    std::string folder = state.g_LogfilePath.get();
    return folder.empty() ? factoryLogFolder() : folder;
}

SaveResult logWriter(const ServerState& state, const Readings& readings)
{
    try {
        const std::string folder = inputFolder(state);
        if (folder.empty())
            return {false, "no private folder for the input file: neither XDG_RUNTIME_DIR nor HOME is set"};
        if (folder == factoryLogFolder())
            makePrivateFolder(folder);
        const std::string file = inputFileName(folder, qnsrv::g_card.address.load());
        // Rewritten up to ten times a second and of no use after a power loss: not worth an fsync.
        return replaceFileAtomically(file, inputFileText(readings), SyncToDisk::No);
    } catch (...) {
        return {false, "out of memory"};  // the next refresh tries again
    }
}

void removeInputFile(const ServerState& state) noexcept
{
    try {
        const std::string folder = inputFolder(state);
        std::error_code ignored;  // a file that is not there is no fault here
        if (!folder.empty())
            std::filesystem::remove(inputFileName(folder, qnsrv::g_card.address.load()), ignored);
    } catch (...) {
        // Out of memory: the file stays until the next chance.
    }
}

}  // namespace quarn
