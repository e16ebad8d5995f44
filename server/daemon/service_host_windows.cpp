/*
 * Runs one body either under the service dispatcher or on the console, and turns outside stop
 * requests into a single event that the body waits on. Control handlers run on other threads than
 * the body: they record a reason, set the event and leave the closing to the body. Because the
 * system's callbacks are plain functions, they reach the host and the body through globals, which
 * are set before the callbacks are registered. The body's return value goes to the service manager
 * and the caller, or to the caller alone on the console. The registration half writes a command
 * line whose marker the start-up check later looks for.
 */
#include "service_host_windows.h"

#include "platform/windows_support.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quarn::daemon::winhost {

namespace {

using quarn::windows::errorText;
using quarn::windows::wide;

// How long the manager is to wait for start-up and for the close before it calls the service
// hung. Start-up opens the board and may wait for the listener (up to 30 s).
constexpr DWORD kStartWaitHintMs = 35000;
constexpr DWORD kStopWaitHintMs = 10000;

class EventHost : public Host {
public:
    // A manual-reset event stays set, so a stop asked for before the body begins to wait is not
    // lost, and a later wait returns at once.
    EventHost() : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~EventHost() override { ::CloseHandle(stop_); }

    Stop waitForStop() override
    {
        ::WaitForSingleObject(stop_, INFINITE);
        return reason_.load();
    }
    void failed() override { ask(Stop::Failure); }
    void ask(Stop reason)
    {
        Stop none = Stop::None;
        // The first reason wins: after Failure, a later Service leaves Failure in place. The
        // reason is stored before the event is set, so a woken waiter does not read None.
        reason_.compare_exchange_strong(none, reason);
        ::SetEvent(stop_);
    }

private:
    HANDLE stop_;
    std::atomic<Stop> reason_{Stop::None};
};

// ---- Service ----

class ServiceHost : public EventHost {
public:
    void running() override { report(SERVICE_RUNNING, NO_ERROR, 0); }
    void stopping() override { report(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs); }
    bool isService() const override { return true; }

    // Status reports; the checkpoint grows with each pending one.
    void report(DWORD state, DWORD exitCode, DWORD waitHint)
    {
        // Without a registered handler there is no status to report to.
        if (!handle_)
            return;
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        // Stop controls are accepted only while running, so none reaches the handler during
        // start-up, nor a second one once stop-pending is reported.
        status.dwControlsAccepted =
            state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN : 0;
        // The body's codes are its own, not Windows error numbers: a return of 3 is reported as
        // ERROR_SERVICE_SPECIFIC_ERROR with 3 beside it, while 0 leaves both fields zero.
        if (exitCode != NO_ERROR) {
            status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            status.dwServiceSpecificExitCode = exitCode;
        }
        status.dwWaitHint = waitHint;
        // Start-pending sends 1, running sends 0, and the first stop-pending then sends 2, since
        // the count is kept across the states that report 0.
        status.dwCheckPoint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? ++checkPoint_ : 0;
        ::SetServiceStatus(handle_, &status);
    }

    SERVICE_STATUS_HANDLE handle_ = nullptr;

private:
    DWORD checkPoint_ = 0;
};

ServiceHost* g_service = nullptr;
// Borrowed from runAsService's caller, which stays blocked in the dispatcher while the service
// runs.
const Body* g_body = nullptr;
std::wstring g_name;
int g_exitCode = 0;

// Called on the dispatcher's thread while the body runs on the service's own thread, so it must
// return quickly and does not wait for the close.
DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
        // Stop-pending is reported before the body is woken; the other way round, a fast body
        // could report stopped first.
        g_service->stopping();
        g_service->ask(Host::Stop::Service);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, wchar_t**)
{
    // Static, because the control handler keeps using it through g_service and may be called after
    // this function has returned.
    static ServiceHost host;
    g_service = &host;
    host.handle_ = ::RegisterServiceCtrlHandlerExW(g_name.c_str(), onServiceControl, nullptr);
    if (!host.handle_)
        return;
    host.report(SERVICE_START_PENDING, NO_ERROR, kStartWaitHintMs);
    // Stored before the stopped report, which lets the dispatcher return and runAsService read the
    // code.
    g_exitCode = (*g_body)(host);
    host.report(SERVICE_STOPPED, static_cast<DWORD>(g_exitCode), 0);
}

// ---- Console ----

class ConsoleHost : public EventHost {
public:
    ConsoleHost() : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void running() override {}
    void stopping() override {}
    bool isService() const override { return false; }
    // Releases a close handler that is holding the process open in waitForBody.
    void bodyReturned() { ::SetEvent(done_); }
    void waitForBody(DWORD ms) { ::WaitForSingleObject(done_, ms); }

private:
    HANDLE done_;
};

ConsoleHost* g_console = nullptr;

// Windows ends the process when a handler of the close, log-off or shut-down events returns (and
// after 5 s in any case); it must not return before the outputs are off.
constexpr DWORD kConsoleCloseWaitMs = 4500;

// Windows calls this on a separate thread. Ctrl+C and Ctrl+Break can return at once because TRUE
// suppresses the default ending of the process; the other events end it regardless.
BOOL WINAPI onConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        g_console->ask(Host::Stop::Console);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        g_console->ask(Host::Stop::Console);
        g_console->waitForBody(kConsoleCloseWaitMs);
        return TRUE;
    default:
        return FALSE;
    }
}

// ---- Registration ----

struct ServiceHandle {
    // Closes on every return path; in the functions below the service's handle, declared later, is
    // closed before the manager's.
    SC_HANDLE handle = nullptr;
    ~ServiceHandle()
    {
        if (handle)
            ::CloseServiceHandle(handle);
    }
};

// Call it directly after the failing call, before another one replaces the thread's last error.
std::string lastError(const char* what)
{
    return std::string(what) + ": " + errorText(::GetLastError());
}

// One argument as CommandLineToArgvW reads it back: quoted when it holds a space, a tab or a
// quote, with the backslashes before a quote doubled.
std::wstring quoted(const std::wstring& argument)
{
    // An empty argument needs its quotes too, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring result = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character shows their meaning. Before a quote,
        // one becomes three: two for the backslash itself and one to escape the quote. Before any
        // other character they are written unchanged.
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, L'\\');
    return result + L"\"";
}

}  // namespace

std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& arguments)
{
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string& argument : arguments)
        line += L" " + quoted(wide(argument));
    return line;
}

std::wstring serviceCommandLine(const std::wstring& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> marked = arguments;
    marked.push_back(kServiceMarker);
    return commandLine(program, marked);
}

namespace {

// The file name of this process's parent, "" when it cannot be told (the parent gone among them).
std::wstring parentProgram()
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return {};
    // The whole list is collected first, as a parent may come before or after its child in the
    // snapshot.
    std::vector<PROCESSENTRY32W> processes;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        processes.push_back(entry);
    ::CloseHandle(snapshot);
    const DWORD self = ::GetCurrentProcessId();
    for (const auto& process : processes) {
        if (process.th32ProcessID != self)
            continue;
        for (const auto& parent : processes)
            if (parent.th32ProcessID == process.th32ParentProcessID)
                return parent.szExeFile;
    }
    return {};
}

}  // namespace

bool startedByServiceManager()
{
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    bool marked = false;
    // Starts at 1 to skip the program's name; a failed split gives a null array and counts as
    // unmarked.
    for (int i = 1; arguments && i < count && !marked; ++i)
        marked = wide(kServiceMarker) == arguments[i];
    ::LocalFree(arguments);
    // The process list is searched only when the marker is absent.
    return marked || ::_wcsicmp(parentProgram().c_str(), L"services.exe") == 0;
}

bool runAsService(const std::wstring& name, const Body& body, int& exitCode)
{
    g_name = name;
    g_body = &body;
    SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), serviceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped, with serviceMain running on another thread meanwhile.
    if (!::StartServiceCtrlDispatcherW(table))
        return false;  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: not started as a service
    exitCode = g_exitCode;
    return true;
}

int runOnConsole(const Body& body)
{
    // Static, since the control handler stays registered after this function returns and still
    // uses it through g_console.
    static ConsoleHost host;
    g_console = &host;
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
    const int code = body(host);
    host.bodyReturned();
    return code;
}

bool installService(const std::wstring& name, const std::wstring& displayName, const std::wstring& description,
                    const std::wstring& program, const std::vector<std::string>& arguments, std::string& error)
{
    ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
    if (!manager.handle) {
        error = lastError("cannot open the service manager");
        return false;
    }
    const std::wstring line = serviceCommandLine(program, arguments);
    ServiceHandle service{::CreateServiceW(manager.handle, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                           line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
    if (!service.handle) {
        error = lastError("cannot create the service");
        return false;
    }
    // The structure wants a non-const pointer. The description is optional: the result is true
    // even if setting it fails.
    SERVICE_DESCRIPTIONW text{const_cast<wchar_t*>(description.c_str())};
    ::ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &text);
    return true;
}

bool removeService(const std::wstring& name, std::string& error)
{
    ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager.handle) {
        error = lastError("cannot open the service manager");
        return false;
    }
    ServiceHandle service{::OpenServiceW(manager.handle, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
    if (!service.handle) {
        error = lastError("cannot open the service");
        return false;
    }
    SERVICE_STATUS status{};
    // A service that is not running refuses the control, and removal goes on without waiting.
    if (::ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::QueryServiceStatus(service.handle, &status) && status.dwCurrentState != SERVICE_STOPPED &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Deletion only marks the service; Windows drops it once it has stopped and its open handles
    // are closed, so this can succeed even when the wait ran out.
    if (!::DeleteService(service.handle)) {
        error = lastError("cannot remove the service");
        return false;
    }
    return true;
}

}  // namespace quarn::daemon::winhost
