/*
 * Passes an opened board's descriptor and OUT endpoint to the crash handlers, or disarms them.
 */
#include "board/crash_switch_off.h"

namespace qnsrv {

void armCrashSwitchOff(const BoardDevice* board, const Report& allOff)
{
    if (board)
        armCrashSwitchOff(board->descriptor(), allOff, board->usbOutEndpoint());
    else
        disarmCrashSwitchOff();
}

}  // namespace qnsrv
