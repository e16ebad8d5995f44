#pragma once
// One log line per change of a board's state: found, unplugged, back, present but cannot be
// opened (with the reason). An outcome that repeats the last one says nothing, so a server whose
// board stays away, or stays unusable for the same reason, is quiet while it keeps trying.

#include <functional>
#include <mutex>
#include <string>

namespace qnsrv {

class BoardChanges {
public:
    enum class Level { Info, Warning };
    using Report = std::function<void(Level, const std::string&)>;

    // Where the lines go; none until set.
    void setReport(Report report);

    // The board at `address` is open; `where` (may be empty) says where it was found.
    void opened(int address, const std::string& where);
    // An exchange with the open board failed; the next outcome says what became of it.
    void lost();
    // An open found no board (`problem` empty) or one that cannot be used, and why.
    void notOpened(int address, const std::string& problem);

private:
    enum class State { Unknown, Connected, Lost, Absent, Unusable };
    void say(Level level, const std::string& line);

    std::mutex mutex_;
    Report report_;
    State state_ = State::Unknown;
    bool everOpened_ = false;
    std::string problem_;
};

}  // namespace qnsrv
