// k8055sim --dir DIR [--addresses LIST] [--trace FILE] [--latency-ms N]
// Virtual K8055 boards for the server's board layer (QUARN_BOARD_SIM=DIR) and for tests.

#include "board_simulator.h"
#include "commands.h"
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include "gadget_board.h"
#endif

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

namespace {

volatile sig_atomic_t g_stopRequested = 0;

void requestStop(int)
{
    g_stopRequested = 1;
}

// To standard output for --help, to standard error after a bad command line.
void printUsage(std::FILE* to)
{
#ifdef _WIN32
    std::fprintf(to, "usage: k8055sim --dir DIR [--addresses LIST] [--trace FILE] [--latency-ms N]\n"
                     "  DIR: the pipes' name; board N is the named pipe DIR\\boardN (\\\\.\\pipe\\ put before DIR\n"
                     "       when it does not start with it)\n"
#else
    std::fprintf(to, "usage: k8055sim --dir DIR [--addresses LIST] [--trace FILE] [--latency-ms N]\n"
                     "       k8055sim --gadget /dev/hidgN [--address A] [--trace FILE]\n"
                     "       k8055sim --help\n"
                     "  DIR: created 0700 when missing; a folder others can write is refused\n"
#endif
                     "  LIST: comma-separated board addresses 0..3, the board's jumper settings (default 0)\n"
                     "  stdin: inputs ADDR [N ...] | analog ADDR ANA1 ANA2 | counters ADDR CTR1 CTR2\n"
                     "         | in ADDR BYTE ANA1 ANA2 CTR1 CTR2 | unplug ADDR | plug ADDR | help | quit\n");
}

bool wantsHelp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return true;
    }
    return false;
}

bool parseAddresses(const std::string& text, std::vector<int>& addresses)
{
    addresses.clear();
    std::set<int> seen;
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        unsigned address;
        if (!k8055sim::parseNumber(item, 3, address) || !seen.insert(static_cast<int>(address)).second)
            return false;
        addresses.push_back(static_cast<int>(address));
    }
    return !addresses.empty() && text.back() != ',';
}

bool applyOption(const std::string& name, const std::string& value, k8055sim::SimOptions& options)
{
    if (name == "--dir")
        options.dir = value;
    else if (name == "--trace")
        options.traceFile = value;
    else if (name == "--addresses")
        return parseAddresses(value, options.addresses);
    else if (unsigned latency; name == "--latency-ms" && k8055sim::parseNumber(value, 3600000, latency))
        options.latency = std::chrono::milliseconds(latency);
    else
        return false;
    return true;
}

bool parseOptions(int argc, char** argv, k8055sim::SimOptions& options)
{
    return k8055sim::parseOptionPairs(argc, argv,
                                      [&options](const std::string& name, const std::string& value) {
                                          return applyOption(name, value, options);
                                      }) &&
           !options.dir.empty();
}

#ifdef _WIN32
// Ctrl+C, Ctrl+Break and the console's close end the program cleanly (its pipes closed); the
// loop looks at the flag at least every 100 ms.
BOOL WINAPI onConsoleControl(DWORD)
{
    requestStop(0);
    return TRUE;
}

sigset_t blockStopSignals()
{
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
    // The same answers as on Linux, byte for byte: no "\r" added before each "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    return {};
}
#else
// SIGTERM, SIGINT and SIGHUP end the program cleanly (socket files removed); they are let
// through only while the loop waits, so none is lost between a check and the wait.
sigset_t blockStopSignals()
{
    struct sigaction action{};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(number, &action, nullptr);
        sigaddset(&stopSignals, number);
    }
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &stopSignals, &previous);
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigdelset(&previous, number);
    return previous;
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    const auto started = std::chrono::steady_clock::now();
    if (wantsHelp(argc, argv)) {
        printUsage(stdout);
        return 0;
    }
#ifndef _WIN32
    if (k8055sim::isGadgetMode(argc, argv))
        return k8055sim::runGadgetMode(argc, argv, blockStopSignals(), g_stopRequested);
#endif
    k8055sim::SimOptions options;
    if (!parseOptions(argc, argv, options)) {
        printUsage(stderr);
        return 2;
    }
    const sigset_t waitMask = blockStopSignals();

    k8055sim::BoardSimulator simulator(options, started);
    std::string error;
    if (!simulator.start(error)) {
        std::fprintf(stderr, "k8055sim: %s\n", error.c_str());
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    simulator.run(waitMask, g_stopRequested);
    return 0;
}
