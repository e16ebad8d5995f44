// A program on the same service host as quarnd, for the service tests: it writes to the file its
// first argument names how it was run ("service" or "console") once running, and then how it was
// stopped. With "exit=N" as its second argument it ends at once with exit code N.

#include "service_host_windows.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace quarn::daemon::winhost;

void note(const char* file, const std::string& text)
{
    if (std::FILE* out = std::fopen(file, "ab")) {
        std::fputs((text + "\n").c_str(), out);
        std::fclose(out);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const char* file = argv[1];
    const std::string exitArgument = argc > 2 ? argv[2] : "";
    const Body body = [&](Host& host) {
        note(file, host.isService() ? "service" : "console");
        if (exitArgument.rfind("exit=", 0) == 0)
            return std::atoi(exitArgument.c_str() + 5);
        host.running();
        const Host::Stop stop = host.waitForStop();
        host.stopping();
        note(file, stop == Host::Stop::Service ? "stopped by the service manager" : "stopped otherwise");
        return 0;
    };
    int code = 0;
    if (startedByServiceManager() && runAsService(L"quarn-probe", body, code))
        return code;
    return runOnConsole(body);
}
