// quarnd on Windows: the board server as the service "quarnd" or as a console program.
// Started by the Service Control Manager it runs as the service: start-pending until the board
// and the request pipe are ready, running, then stop-pending and stopped with every output off;
// its log is %LOCALAPPDATA%\quarn\quarnd.log of the service's account (for LocalSystem,
// C:\Windows\System32\config\systemprofile\AppData\Local\quarn), a folder only that account and
// the administrators can write. Started any other way it runs on the console and logs on standard
// error; Ctrl+C, Ctrl+Break or closing the console closes it with every output off.
// Exit codes as on Linux: 0 closed; 2 bad command line; 3 no board; 4 another server uses the
// request pipe; 5 the pipe could not be created; 6 the instance guard is not safe to use.

#include "assembly/life_cycle.h"
#include "platform/private_folder.h"
#include "assembly/server.h"
#include "platform/windows_support.h"
#include "daemon_options.h"
#include "daemon_run.h"
#include "journal_log.h"
#include "peer_check.h"
#include "pipe/pipe_access.h"
#include "process_life.h"
#include "service_host_windows.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace quarn;
using namespace quarn::daemon;

const wchar_t kServiceName[] = L"quarnd";
const wchar_t kDisplayName[] = L"quarn K8055 board server";
const wchar_t kDescription[] = L"Serves the K8055 board's outputs and inputs to local clients through the pipe "
                               L"\\\\.\\pipe\\pipeTank; every output goes off when it stops.";

// The server's steps told to the console or the service manager.
class WindowsLife : public ProcessLife {
public:
    explicit WindowsLife(winhost::Host& host) : host_(host) {}

    void listenerFailed() override
    {
        std::string text = "cannot create the request pipe " + channel();
        // The one cause the administrator sets: a group the system does not know.
        if (const char* group = std::getenv(pipe::kPipeGroupVariable); group && *group) {
            std::wstring sid;
            std::string why;
            if (!pipe::accountSid(group, sid, why))
                text += ": " + std::string(pipe::kPipeGroupVariable) + ": " + why;
        }
        logError(text);
        host_.failed();
    }
    void ready(const std::string&) override { host_.running(); }
    int serve(Server&, LifeCycle&, int) override
    {
        switch (host_.waitForStop()) {
        case winhost::Host::Stop::Failure:
            return kNoChannel;
        case winhost::Host::Stop::Service:
            logInfo("closing on the service's stop");
            return kClosed;
        default:
            logInfo("closing on the console's control event");
            return kClosed;
        }
    }
    void stopping() override { host_.stopping(); }

private:
    winhost::Host& host_;
};

// The arguments as UTF-8, whatever the system's code page.
std::vector<std::string> arguments()
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> result;
    for (int i = 1; wide && i < count; ++i)
        result.push_back(quarn::windows::narrow(wide[i]));
    ::LocalFree(wide);
    return result;
}

std::wstring thisProgram()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// `path` made absolute against the working folder; as given when that fails.
std::string fullPath(const std::string& path)
{
    const std::wstring given = quarn::windows::wide(path);
    const DWORD size = given.empty() ? 0 : ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return path;
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size)
        return path;
    full.resize(length);
    return quarn::windows::narrow(full);
}

[[noreturn]] void endProcess(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Timers, the listener and pipe workers may still run; none of them may keep the process.
    std::_Exit(code);
}

int manageService(const DaemonOptions& options)
{
    std::string error;
    if (options.installService) {
        if (!winhost::installService(kServiceName, kDisplayName, kDescription, thisProgram(), options.serviceArguments,
                                     error)) {
            logError(error);
            return 1;
        }
        std::printf("installed the service quarnd: %s\n",
                    quarn::windows::narrow(winhost::serviceCommandLine(thisProgram(), options.serviceArguments)).c_str());
        return 0;
    }
    if (!winhost::removeService(kServiceName, error)) {
        logError(error);
        return 1;
    }
    std::printf("removed the service quarnd\n");
    return 0;
}

}  // namespace

int main()
{
    std::string error;
    auto options = parseDaemonOptions(arguments(), error);
    if (!options) {
        logError(error);
        std::fputs(kUsage, stderr);
        endProcess(kBadCommandLine);
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        endProcess(0);
    }
    if (options->installService || options->removeService)
        endProcess(manageService(*options));

    // The settings file by its full path, so that the log says where it was looked for: a
    // service starts in C:\Windows\System32, where a relative name is seldom meant.
    options->settingsFile = fullPath(options->settingsFile);
    const winhost::Body body = [&options](winhost::Host& host) {
        if (host.isService()) {
            const std::string folder = factoryLogFolder();
            if (!makePrivateFolder(folder) || !logToFile(folder + "\\quarnd.log")) {
                // Nowhere to write: the service runs without a log.
            }
        }
        WindowsLife life(host);
        return runServer(*options, life);
    };
    int code = 0;
    if (winhost::startedByServiceManager() && winhost::runAsService(kServiceName, body, code))
        endProcess(code);
    endProcess(winhost::runOnConsole(body));
}
