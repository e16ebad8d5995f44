// Crashes with its board armed, for the crash switch-off tests: opens the message pipe its first
// argument names as the board, arms the crash switch-off with the all-off report, writes one
// report (all outputs on) so that the test knows it is armed, and then crashes the way its second
// argument names.

#include "board/card.h"
#include "board/crash_switch_off.h"
#include "board/hid_transport_windows.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

volatile int* g_nowhere = nullptr;
volatile int g_depthLimit = 1 << 30;  // never reached: the stack ends first

int deeper(int depth)
{
    volatile char filler[4096];
    filler[0] = static_cast<char>(depth);
    if (depth > g_depthLimit)
        return 0;
    return deeper(depth + 1) + filler[0];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string pipe = argv[1];
    const std::string how = argv[2];
    const HANDLE handle = ::CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return 3;
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
    static qnsrv::HidBoardDevice board(handle, "probe");
    qnsrv::Report allOff{0, 5, 0, 0, 0, 0, 0, 16, 16};
    qnsrv::armCrashSwitchOff(&board, allOff);
    qnsrv::Report allOn{0, 5, 0xFF, 0xFF, 0xFF, 0, 0, 16, 16};
    if (!board.writeReport(allOn))
        return 4;
    if (how == "access-violation")
        *g_nowhere = 1;
    else if (how == "stack-overflow")
        return deeper(0);
    else if (how == "abort")
        std::abort();
    else if (how == "uncaught-exception")
        throw std::runtime_error("not caught");
    else if (how == "disarmed") {
        qnsrv::disarmCrashSwitchOff();
        *g_nowhere = 1;
    }
    return 0;
}
