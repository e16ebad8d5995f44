#include "settings/settings_file.h"

#include "platform/plain_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quarn {

namespace {

// ---- Layout: which table element each line holds ----

constexpr int kFolderLine = 98;
constexpr int kFirstAnalogLine = 107;

bool isAnalogLine(int line)
{
    return line >= kFirstAnalogLine;
}

// The int32 element of number line `line` (1..97, 99..106).
template <class State>
auto& int32Element(State& state, int line)
{
    if (line <= 8)
        return state.g_outTimes[line - 1];
    if (line <= 16)
        return state.g_groups[line - 9];
    if (line <= 24)
        return state.g_inverts[line - 17];
    if (line <= 32)
        return state.g_usetime[line - 25];
    if (line <= 96) {
        const int index = line - 33;  // trigger t's eight outputs come first
        return state.g_xbar[index / 8][index % 8];
    }
    if (line == 97)
        return state.g_InputPollTime;
    return state.g_inTimes[line - 99];
}

// The int16 element of line 107 or 108.
template <class State>
auto& analogElement(State& state, int line)
{
    return state.g_anaOuts[line - kFirstAnalogLine];
}

// ---- Text input: any Unicode encoding that a byte-order mark names, delivered as UTF-8 ----

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

class Utf8Reader {
public:
    static constexpr int kEnd = -1;
    static constexpr int kError = -2;  // sticky: every later call returns it too

    explicit Utf8Reader(std::FILE* file) : file_(file) { detectEncoding(); }

    // The next byte of the text in UTF-8, kEnd after the last one, or kError.
    int next()
    {
        if (pushedBack_ >= 0)
            return std::exchange(pushedBack_, -1);
        if (failed_)
            return kError;
        if (encoding_ == Encoding::Utf8)
            return rawByte();
        if (pendingPos_ == pending_.size()) {
            const int status = decodeCodePoint();
            if (status != 0)
                return status;
        }
        return static_cast<unsigned char>(pending_[pendingPos_++]);
    }

    // Makes the next call of next() return `byte` again.
    void unread(int byte) { pushedBack_ = byte; }

private:
    enum class Encoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

    int fail()
    {
        failed_ = true;
        return kError;
    }

    int rawByte()
    {
        if (lookAheadPos_ < lookAhead_.size())
            return static_cast<unsigned char>(lookAhead_[lookAheadPos_++]);
        const int byte = std::fgetc(file_);
        if (byte != EOF)
            return byte;
        return std::ferror(file_) ? fail() : kEnd;
    }

    bool lookAheadStartsWith(std::string_view mark) const
    {
        return std::string_view(lookAhead_).substr(0, mark.size()) == mark;
    }

    void detectEncoding()
    {
        while (lookAhead_.size() < 4) {
            const int byte = std::fgetc(file_);
            if (byte == EOF)
                break;
            lookAhead_.push_back(static_cast<char>(byte));
        }
        if (std::ferror(file_)) {
            fail();
            return;
        }
        using namespace std::string_view_literals;
        // The four-byte marks first: FF FE 00 00 would also pass for the UTF-16 LE mark.
        const struct {
            std::string_view mark;
            Encoding encoding;
        } marks[] = {
            {"\xFF\xFE\x00\x00"sv, Encoding::Utf32Le},
            {"\x00\x00\xFE\xFF"sv, Encoding::Utf32Be},
            {"\xEF\xBB\xBF"sv, Encoding::Utf8},
            {"\xFF\xFE"sv, Encoding::Utf16Le},
            {"\xFE\xFF"sv, Encoding::Utf16Be},
        };
        for (const auto& candidate : marks) {
            if (lookAheadStartsWith(candidate.mark)) {
                encoding_ = candidate.encoding;
                lookAheadPos_ = candidate.mark.size();
                return;
            }
        }
    }

    // Reads one code unit of `size` bytes: 0 on success, kEnd before its first byte, else kError.
    int readUnit(int size, bool bigEndian, uint32_t& unit)
    {
        unit = 0;
        for (int i = 0; i < size; ++i) {
            const int byte = rawByte();
            if (byte == kEnd && i == 0)
                return kEnd;
            if (byte < 0)
                return fail();  // a unit cut short is as bad as a failed read
            const int shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
            unit |= static_cast<uint32_t>(byte) << shift;
        }
        return 0;
    }

    static bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
    static bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

    int readUtf16(bool bigEndian, uint32_t& codePoint)
    {
        if (const int status = readUnit(2, bigEndian, codePoint))
            return status;
        if (isLowSurrogate(codePoint))
            return fail();
        if (!isHighSurrogate(codePoint))
            return 0;
        uint32_t low = 0;
        if (readUnit(2, bigEndian, low) != 0 || !isLowSurrogate(low))
            return fail();
        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        return 0;
    }

    int readUtf32(bool bigEndian, uint32_t& codePoint)
    {
        if (const int status = readUnit(4, bigEndian, codePoint))
            return status;
        if (codePoint > 0x10FFFF || isHighSurrogate(codePoint) || isLowSurrogate(codePoint))
            return fail();
        return 0;
    }

    // Decodes the next code point into pending_: 0 on success, else kEnd or kError.
    int decodeCodePoint()
    {
        uint32_t cp = 0;
        int status = 0;
        switch (encoding_) {
        case Encoding::Utf16Le: status = readUtf16(false, cp); break;
        case Encoding::Utf16Be: status = readUtf16(true, cp); break;
        case Encoding::Utf32Le: status = readUtf32(false, cp); break;
        case Encoding::Utf32Be: status = readUtf32(true, cp); break;
        case Encoding::Utf8: return fail();
        }
        if (status != 0)
            return status;
        encodeUtf8(cp);
        return 0;
    }

    void encodeUtf8(uint32_t cp)
    {
        pending_.clear();
        pendingPos_ = 0;
        if (cp < 0x80) {
            pending_ += static_cast<char>(cp);
        } else if (cp < 0x800) {
            pending_ += static_cast<char>(0xC0 | (cp >> 6));
            pending_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            pending_ += static_cast<char>(0xE0 | (cp >> 12));
            pending_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            pending_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            pending_ += static_cast<char>(0xF0 | (cp >> 18));
            pending_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            pending_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            pending_ += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::FILE* file_;
    Encoding encoding_ = Encoding::Utf8;
    bool failed_ = false;
    int pushedBack_ = -1;
    std::string lookAhead_;  // raw bytes read while looking for a byte-order mark
    size_t lookAheadPos_ = 0;
    std::string pending_;  // UTF-8 bytes of the current decoded code point
    size_t pendingPos_ = 0;
};

enum class LineStatus { Line, End, Error };

// Reads one line without its end (CR LF, LF or CR; the last line may have none).
// End: the text has no characters left.
LineStatus readLine(Utf8Reader& in, std::string& line)
{
    line.clear();
    int byte = in.next();
    if (byte == Utf8Reader::kEnd)
        return LineStatus::End;
    while (byte >= 0) {
        if (byte == '\n')
            return LineStatus::Line;
        if (byte == '\r') {
            // A failure while looking past the CR belongs to the next line: the reader keeps it.
            const int following = in.next();
            if (following >= 0 && following != '\n')
                in.unread(following);
            return LineStatus::Line;
        }
        line.push_back(static_cast<char>(byte));
        byte = in.next();
    }
    return byte == Utf8Reader::kEnd ? LineStatus::Line : LineStatus::Error;
}

// ---- Values ----

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A decimal integer with optional blanks around it and an optional sign, within [min, max].
std::optional<int32_t> parseNumber(std::string_view text, int32_t min, int32_t max)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    int64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > (int64_t{1} << 31))  // already beyond int32 either way; stop before overflow
            return std::nullopt;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < min || value > max)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

struct FileValues {
    std::array<int32_t, kSettingsLines + 1> numbers{};  // by line number; unused for the folder
    std::string folder;
};

// Empty when the line holds its value, else what is wrong with it.
std::string readValue(Utf8Reader& in, int line, FileValues& values)
{
    std::string text;
    const LineStatus status = readLine(in, text);
    if (status == LineStatus::End)
        return "the file ends before it (108 lines are needed)";
    if (status == LineStatus::Error)
        return "the text cannot be decoded";
    if (line == kFolderLine) {
        values.folder = std::move(text);
        return {};
    }
    const auto number = isAnalogLine(line) ? parseNumber(text, INT16_MIN, INT16_MAX)
                                           : parseNumber(text, INT32_MIN, INT32_MAX);
    if (!number)
        return "\"" + text.substr(0, 40) + "\" is not a whole number in range";
    values.numbers[line] = *number;
    return {};
}

// All 108 values, or nothing when the file is missing, unreadable, short or malformed; then
// `problem` names the file and the line.
std::optional<FileValues> readValues(const std::filesystem::path& file, std::string& problem, bool& missing)
{
    // Opened without waiting (a FIFO would wait for a writer for ever, and with it the close
    // signals), and read only when it is a plain file.
    std::string reason;
    const FileHandle handle(openPlainFile(file, reason, missing));
    if (!handle) {
        problem = file.string() + ": " + reason;
        return std::nullopt;
    }
    Utf8Reader in(handle.get());
    FileValues values;
    for (int line = 1; line <= kSettingsLines; ++line) {
        if (std::string wrong = readValue(in, line, values); !wrong.empty()) {
            problem = file.string() + ", line " + std::to_string(line) + ": " + wrong;
            return std::nullopt;
        }
    }
    return values;
}

void store(const FileValues& values, ServerState& state)
{
    for (int line = 1; line <= kSettingsLines; ++line) {
        if (line == kFolderLine)
            state.g_LogfilePath.set(values.folder);
        else if (isAnalogLine(line))
            analogElement(state, line) = static_cast<int16_t>(values.numbers[line]);
        else
            int32Element(state, line) = values.numbers[line];
    }
}

template <class T>
void clampElement(std::atomic<T>& element, T low, T high)
{
    element = std::clamp(element.load(), low, high);
}

void clampTable(AtomicTable& table, int32_t low, int32_t high)
{
    for (auto& element : table)
        clampElement(element, low, high);
}

}  // namespace

SettingsLoad loadSettings(ServerState& state, const std::filesystem::path& file)
{
    SettingsLoad load;
    std::optional<FileValues> values;
    try {
        values = readValues(file, load.problem, load.missing);
    } catch (...) {
        // Only memory can run out, on an absurdly long line: the file is as good as unreadable.
        load.problem = file.string() + ": a line too long to read";
    }
    if (!values) {
        applyFactorySettings(state);
        return load;
    }
    store(*values, state);
    clampToControlRanges(state);
    load.fromFile = true;
    return load;
}

bool iniReader(ServerState& state, const std::filesystem::path& file)
{
    return loadSettings(state, file).fromFile;
}

void clampToControlRanges(ServerState& state)
{
    clampTable(state.g_outTimes, 10, 600000);
    clampTable(state.g_inTimes, 10, 600000);
    clampTable(state.g_groups, 0, 7);
    // The output engine reads any non-zero value as inverted; keep that meaning.
    for (auto& invert : state.g_inverts)
        invert = invert != 0 ? 1 : 0;
    clampElement(state.g_InputPollTime, 100, 999999);
    for (auto& analog : state.g_anaOuts)
        clampElement<int16_t>(analog, 0, 255);
}

std::string settingsText(const ServerState& state)
{
    std::string text;
    for (int line = 1; line <= kSettingsLines; ++line) {
        if (line == kFolderLine)
            text += state.g_LogfilePath.get();
        else if (isAnalogLine(line))
            text += std::to_string(analogElement(state, line).load());
        else
            text += std::to_string(int32Element(state, line).load());
        text += "\r\n";
    }
    return text;
}

SaveResult iniWriter(const ServerState& state, const std::filesystem::path& file)
{
    try {
        // A line break inside the folder line would shift every later line and lose the file.
        if (state.g_LogfilePath.get().find_first_of("\r\n") != std::string::npos)
            return {false, file.string() + ": the input logging folder holds a line break"};
        return replaceFileAtomically(file, settingsText(state), SyncToDisk::Yes);
    } catch (...) {
        // Building the 108 short lines ran out of memory; nothing was written.
        SaveResult failed;
        try {
            failed.error = file.string() + ": Cannot allocate memory";
        } catch (...) {
        }
        return failed;
    }
}

std::filesystem::path keptFileName(const std::filesystem::path& file)
{
    std::filesystem::path kept = file;
    kept += ".bad";
    return kept;
}

SaveResult iniWriterKeepingOld(const ServerState& state, const std::filesystem::path& file)
{
    try {
        const std::filesystem::path kept = keptFileName(file);
        // Never through a link: the old file is read only when it is a file of its own.
        std::string old;
        std::string reason;
        switch (readUnlessLink(file, old, reason)) {
        case WholeFile::NotThere:
            break;
        case WholeFile::Failed:
            return {false, file.string() + " could not be kept as " + kept.string() + ": " + reason};
        case WholeFile::Read:
            if (const SaveResult copy = replaceFileAtomically(kept, old, SyncToDisk::Yes); !copy.ok)
                return {false, file.string() + " could not be kept as " + kept.string() + ": " + copy.error};
            break;
        }
        return iniWriter(state, file);
    } catch (...) {
        return {false, "out of memory"};
    }
}

}  // namespace quarn
