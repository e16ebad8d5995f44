#include "assembly/server.h"

#include "board/card.h"
#include "board/crash_switch_off.h"
#include "platform/process_signals.h"
#include "platform/threads.h"

namespace quarn {

using qnsrv::g_card;
using qnsrv::qn;

Server::Server()
{
    ignoreBrokenPipes();
    // The thread that makes the server is the program's main thread.
    ensureAlternateSignalStack();
    // Watchers (the page, the bridge) learn of a board that leaves or comes back at once.
    reconnector.onPresence([this](bool connected) {
        if (state.board.set(connected))
            state.changes.notify();
    });
}

Server::~Server()
{
    reconnector.stop();
    engine.waitForShortLivedThreads();
}

void Server::prepareCard()
{
    g_card.address = state.g_port.load();
    g_card.anaIn2 = 0;
    g_card.anaIn1 = 0;
    g_card.digOuts = 0;
    g_card.digIns = 0;
    g_card.setting2 = 16;
    g_card.setting1 = 16;
    g_card.anaOut1 = state.g_anaOuts[0].load();
    g_card.anaOut2 = state.g_anaOuts[1].load();

    std::lock_guard card(state.mutCard);
    qn::QN_Read();
    qn::QN_Write(1);
    qn::QN_Write(2);
    qn::QN_Write(5);
    armCrashSwitchOffForBoard();
}

// From here on a crash sends the board the report switchAllOff would send.
void Server::armCrashSwitchOffForBoard()
{
    const qnsrv::BoardDevice* board = g_card.handle;
    qnsrv::armCrashSwitchOff(board, qn::allOffReport());
}

void Server::switchAllOff()
{
    state.g_kill = true;
    std::lock_guard card(state.mutCard);
    g_card.digOuts = 0;
    g_card.anaOut1 = 0;
    g_card.anaOut2 = 0;
    qn::QN_Write(5);
    state.changes.notify();
}

int findBoard()
{
    for (int address = 0; address <= 3; ++address) {
        if (openBoard(address) >= 0)
            return address;
    }
    return -1;
}

int openBoard(int address)
{
    if (address < 0 || address > 3)
        return -1;
    g_card.handle = qn::QN_Open(address);
    return g_card.handle ? address : -1;
}

}  // namespace quarn
