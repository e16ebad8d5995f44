#pragma once
// A Windows program's life as a service or on a console: the Service Control Manager's dispatcher
// and status reports, the console's control events, and the service's registration.

#include <functional>
#include <string>
#include <vector>

namespace quarn::daemon::winhost {

// What the body of a service or console program tells and waits for.
class Host {
public:
    enum class Stop { None, Console, Service, Failure };

    virtual ~Host() = default;
    // Start-up is done: the service is running.
    virtual void running() = 0;
    // The close has begun: the service is stopping.
    virtual void stopping() = 0;
    // Waits until a stop is asked for (Ctrl+C, Ctrl+Break, the console closed, the system shutting
    // down, the service stopped) or failed() was called; says which.
    virtual Stop waitForStop() = 0;
    // Ends the wait from inside the program (e.g. the listener could not start).
    virtual void failed() = 0;
    virtual bool isService() const = 0;
};

using Body = std::function<int(Host&)>;

// The argument installService puts on the service's command line, so that the service's start
// is told from a console's without asking the Service Control Manager.
inline constexpr char kServiceMarker[] = "--service";

// Whether the Service Control Manager started this process: the command line carries the marker,
// or (for a service registered without it, e.g. with "sc create") the parent is services.exe.
// Asking the dispatcher instead costs a console start 10 s under wine.
bool startedByServiceManager();

// Runs `body` as the service `name` when the Service Control Manager started this process, and
// reports its exit code to it; true then. False at once when the process was started otherwise
// (from a console, a script...): the caller then uses runOnConsole.
bool runAsService(const std::wstring& name, const Body& body, int& exitCode);

// Runs `body` with Ctrl+C, Ctrl+Break, closing the console, logging off and shutting down as the
// stop. When the console is closed or the system shuts down, the process is ended soon after the
// event: the event's handler waits for the body to return first (up to the few seconds Windows
// allows).
int runOnConsole(const Body& body);

// Registers the service `name` to start automatically as LocalSystem with `program`, `arguments`
// and the marker; false with `error` set when it cannot (e.g. not an administrator).
bool installService(const std::wstring& name, const std::wstring& displayName, const std::wstring& description,
                    const std::wstring& program, const std::vector<std::string>& arguments, std::string& error);
// Stops the service `name` if it runs (waiting up to 20 s) and removes it.
bool removeService(const std::wstring& name, std::string& error);

// The command line that starts `program` with `arguments` as CommandLineToArgvW splits it.
std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& arguments);
// The service's own: the same with the marker at its end.
std::wstring serviceCommandLine(const std::wstring& program, const std::vector<std::string>& arguments);

}  // namespace quarn::daemon::winhost
