#include "board/transport_choice.h"

#include "board/virtual_board.h"
#ifndef QUARN_NO_SIM_TRANSPORT
#include "board/sim_transport.h"
#endif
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
    if (simDir && *simDir) {
#ifdef QUARN_NO_SIM_TRANSPORT
        // This build cannot reach k8055sim: asked for it, the server finds no board at all rather
        // than the real one.
        return std::make_shared<VirtualTransport>(std::vector<int>{});
#else
        return std::make_shared<SimSocketTransport>(simDir);
#endif
    }
#ifdef _WIN32
    return std::make_shared<HidTransport>();
#else
    return std::make_shared<UsbTransport>();
#endif
}

}  // namespace qnsrv
