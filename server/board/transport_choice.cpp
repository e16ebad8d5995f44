/*
 * Tests the choices in order and returns a transport for the first that applies, so a given list
 * overrides the environment.
 */
#include "board/transport_choice.h"

#include "board/sim_transport.h"
#include "board/virtual_board.h"
#ifdef _WIN32
#include "board/hid_transport_windows.h"
#else
#include "board/usb_transport.h"
#endif

#include <cstdlib>

namespace qnsrv {

std::shared_ptr<BoardTransport> chooseTransport(const std::optional<std::vector<int>>& simulated)
{
    if (simulated)
        return std::make_shared<VirtualTransport>(*simulated);
    const char* simDir = std::getenv("QUARN_BOARD_SIM");
    // An empty variable counts as unset and leads to the real boards.
    if (simDir && *simDir)
        return std::make_shared<SimSocketTransport>(simDir);
#ifdef _WIN32
    return std::make_shared<HidTransport>();
#else
    return std::make_shared<UsbTransport>();
#endif
}

}  // namespace qnsrv
