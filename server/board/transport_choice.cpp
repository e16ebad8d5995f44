#include "board/transport_choice.h"

#include "board/sim_transport.h"
#include "board/usb_transport.h"
#include "board/virtual_board.h"

#include <cstdlib>

namespace qnsrv {

std::shared_ptr<BoardTransport> chooseTransport(const std::optional<std::vector<int>>& simulated)
{
    if (simulated)
        return std::make_shared<VirtualTransport>(*simulated);
    const char* simDir = std::getenv("QUARN_BOARD_SIM");
    if (simDir && *simDir)
        return std::make_shared<SimSocketTransport>(simDir);
    return std::make_shared<UsbTransport>();
}

}  // namespace qnsrv
