/*
 * Keeps the board's connected flag and change time, and one shared text, behind a mutex each, and
 * fills in starting values. Getters return copies, so nothing read stays tied to the lock. The
 * constructor sets only the owners; the configuration tables stay zero until applyFactorySettings
 * or other code fills them.
 */
#include "core/server_state.h"

#include "platform/private_folder.h"

#include <chrono>

namespace quarn {

namespace {

int64_t unixMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

BoardPresence::BoardPresence() : sinceMs_(unixMilliseconds()) {}

bool BoardPresence::connected() const
{
    std::lock_guard lock(mutex_);
    return connected_;
}

int64_t BoardPresence::sinceMs() const
{
    std::lock_guard lock(mutex_);
    return sinceMs_;
}

std::pair<bool, int64_t> BoardPresence::get() const
{
    std::lock_guard lock(mutex_);
    return {connected_, sinceMs_};
}

bool BoardPresence::set(bool connected)
{
    std::lock_guard lock(mutex_);
    // A repeated report leaves sinceMs_ alone, so it keeps marking the last real change.
    if (connected == connected_)
        return false;
    connected_ = connected;
    sinceMs_ = unixMilliseconds();
    return true;
}

std::string SharedText::get() const
{
    std::lock_guard lock(mutex_);
    return text_;
}

void SharedText::set(std::string text)
{
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

ServerState::ServerState()
{
    // A zeroed entry would name trigger 0 as the owner.
    for (auto& owner : g_outOwners)
        owner = -1;
}

void applyFactorySettings(ServerState& state)
{
    for (int i = 0; i < 8; ++i) {
        state.g_outTimes[i] = 1000;
        state.g_inTimes[i] = 1000;
        // A group for each output, so no two outputs interlock.
        state.g_groups[i] = i;
        state.g_inverts[i] = 0;
        state.g_usetime[i] = 1;
        for (int o = 0; o < 8; ++o)
            state.g_xbar[i][o] = (i == o) ? 1 : 0;
    }
    state.g_anaOuts[0] = 0;
    state.g_anaOuts[1] = 0;
    state.g_InputPollTime = 1000;
    state.g_LogfilePath.set(factoryLogFolder());
}

}  // namespace quarn
