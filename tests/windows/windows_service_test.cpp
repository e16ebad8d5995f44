// quarnd's service host under the real Service Control Manager: registration, start-pending to
// running, stop to stopped, the exit code reported, removal; and the console fallback of a program
// that was not started as a service.

#include "service_host_windows.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarn::daemon::winhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary, so the probe's line ends are compared exactly as written. A marker that was never
// written reads as empty and fails the comparisons in these tests.
std::string contentOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Closes its handle at the end of the scope. Code that closes the handle earlier must set it to
// null, and a copy would close it twice.
struct Handle {
    SC_HANDLE handle = nullptr;
    ~Handle()
    {
        if (handle)
            ::CloseServiceHandle(handle);
    }
};

// The service's state once it is no longer `pending`, or after 30 s.
SERVICE_STATUS settledStatus(SC_HANDLE service, DWORD pending)
{
    // Starts zeroed, so if the query fails the loop ends and state 0 comes back, which matches no
    // service state. At the deadline the pending state itself is returned, so callers still have
    // to check what they got.
    SERVICE_STATUS status{};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::QueryServiceStatus(service, &status) && status.dwCurrentState == pending &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    return status;
}

// Gives each test an open service manager, a service name and a marker file in which the probe
// records how it ran. Both names hold the process id, which is the same for every test of this
// program, so each test has to leave them free for the next.
class ServiceHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        marker_ = fs::temp_directory_path() / ("quarn-probe-" + std::to_string(::GetCurrentProcessId()) + ".txt");
        // The tests compare the whole content of the marker, so lines left from an earlier run
        // would spoil them.
        fs::remove(marker_);
        name_ = L"quarn-probe-" + std::to_wstring(::GetCurrentProcessId());
        // Full access to the service manager needs administrator rights. Without them SetUp fails
        // here, the test body is skipped, and TearDown still runs.
        manager_.handle = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_.handle, nullptr);
    }
    void TearDown() override
    {
        std::string ignored;
        // Runs after a failed test too, so a half-finished one leaves no service registered. After
        // the test that removes the service itself this finds nothing, hence the ignored error.
        removeService(name_, ignored);
        fs::remove(marker_);
    }

    // The probe gets the marker's path first and then `extra`. A failed ASSERT leaves only this
    // helper, not the test; the test then stops when it cannot open the service.
    void install(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments{marker_.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::string error;
        ASSERT_TRUE(installService(name_, L"quarn probe", L"test", probe(), arguments, error)) << error;
    }
    // Built beside this program.
    static std::wstring probe()
    {
        // The path is taken from the running program and not from the current folder, which
        // depends on how the tests are started.
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        return (fs::path(self).parent_path() / "service_probe.exe").wstring();
    }

    fs::path marker_;
    std::wstring name_;
    Handle manager_;
};

TEST_F(ServiceHostTest, StartsRunsStopsAndIsRemoved)
{
    install();
    Handle service{::OpenServiceW(manager_.handle, name_.c_str(), SERVICE_ALL_ACCESS)};
    ASSERT_NE(service.handle, nullptr);

    // The registered line carries the marker that tells the service's start from a console's.
    std::vector<unsigned char> config(8192);
    // The strings of the configuration are placed in the same buffer behind the structure, and
    // lpBinaryPathName points into it. The buffer is therefore larger than the structure, and the
    // line is copied out.
    DWORD needed = 0;
    ASSERT_TRUE(::QueryServiceConfigW(service.handle, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()),
                                      static_cast<DWORD>(config.size()), &needed))
        << ::GetLastError();
    const std::wstring line = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data())->lpBinaryPathName;
    // install passed only the marker file's path, so kServiceMarker at the end must have been
    // added by installService.
    EXPECT_EQ(line, commandLine(probe(), {marker_.string(), kServiceMarker}));

    ASSERT_TRUE(::StartServiceW(service.handle, 0, nullptr)) << ::GetLastError();
    SERVICE_STATUS status = settledStatus(service.handle, SERVICE_START_PENDING);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // Without this bit the service manager would refuse the stop request that follows.
    EXPECT_TRUE(status.dwControlsAccepted & SERVICE_ACCEPT_STOP);

    ASSERT_TRUE(::ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
    status = settledStatus(service.handle, SERVICE_STOP_PENDING);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(contentOf(marker_), "service\nstopped by the service manager\n");
    // A service is deleted once the last handle to it is closed.
    ::CloseServiceHandle(service.handle);
    // Keeps the destructor of `service` from closing the same handle a second time.
    service.handle = nullptr;

    std::string error;
    ASSERT_TRUE(removeService(name_, error)) << error;
    // Success from removeService is not enough: the name itself must now be unknown to the service
    // manager.
    Handle gone{::OpenServiceW(manager_.handle, name_.c_str(), SERVICE_QUERY_STATUS)};
    EXPECT_EQ(gone.handle, nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ServiceHostTest, AServiceThatEndsByItselfReportsItsExitCode)
{
    install({"exit=3"});
    Handle service{::OpenServiceW(manager_.handle, name_.c_str(), SERVICE_ALL_ACCESS)};
    ASSERT_NE(service.handle, nullptr);
    ASSERT_TRUE(::StartServiceW(service.handle, 0, nullptr)) << ::GetLastError();
    SERVICE_STATUS status{};
    // settledStatus waits out one given state, but this service may pass through start-pending,
    // running and stop-pending on its own. The loop therefore waits for the stopped state itself,
    // again for at most 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::QueryServiceStatus(service.handle, &status) && status.dwCurrentState != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // This value tells the service manager that the real code is in the service-specific field,
    // where the 3 from "exit=3" is expected.
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 3u);
}

// As "sc create" registers it, without the marker: the service manager as the parent tells.
TEST_F(ServiceHostTest, AServiceRegisteredWithoutTheMarkerStillRunsAsTheService)
{
    // Registered directly, not through installService, so that nothing adds the marker to the
    // line.
    const std::wstring line = commandLine(probe(), {marker_.string()});
    Handle service{::CreateServiceW(manager_.handle, name_.c_str(), L"quarn probe", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
    ASSERT_NE(service.handle, nullptr) << ::GetLastError();
    ASSERT_TRUE(::StartServiceW(service.handle, 0, nullptr)) << ::GetLastError();
    SERVICE_STATUS status = settledStatus(service.handle, SERVICE_START_PENDING);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_TRUE(::ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
    status = settledStatus(service.handle, SERVICE_STOP_PENDING);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(contentOf(marker_), "service\nstopped by the service manager\n");
}

TEST_F(ServiceHostTest, StartedOtherwiseItRunsOnTheConsole)
{
    // Not const, because CreateProcessW may write into the command line it is given.
    std::wstring line = commandLine(probe(), {marker_.string(), "exit=7"});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &process))
        << ::GetLastError();
    // The exit code means something only once the process has ended; before that the system
    // reports it as still active. The test stops here if 30 s were not enough.
    ASSERT_EQ(::WaitForSingleObject(process.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(contentOf(marker_), "console\n");
}

TEST(ServiceCommandLine, EachArgumentComesBackAsItWasGiven)
{
    // The cases cover spaces, tabs, an empty argument, an inner quote and backslashes at the end.
    // The last are the hard ones: in a quoted argument such as "\\server\share\x y\" the final
    // backslash must be doubled, or it would escape the closing quote.
    const std::vector<std::vector<std::string>> cases{
        {"--settings", "C:\\quarn\\quarn.ini", "--address", "1"},
        {"--settings", "C:\\Program Files\\quarn\\quarn.ini"},
        {"a\"b", "ends with a backslash\\", "tab\there", ""},
        {"trailing\\\\", "\\\\server\\share\\x y\\"},
    };
    for (const auto& arguments : cases) {
        const std::wstring line = commandLine(L"C:\\Program Files\\quarn\\quarnd.exe", arguments);
        int count = 0;
        wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(parsed, nullptr);
        // The program's path comes back as the first element, so the arguments are shifted by one.
        ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1);
        EXPECT_EQ(std::wstring(parsed[0]), L"C:\\Program Files\\quarn\\quarnd.exe");
        // Widening character by character is enough because the test arguments are plain ASCII.
        for (size_t i = 0; i < arguments.size(); ++i)
            EXPECT_EQ(std::wstring(parsed[i + 1]), std::wstring(arguments[i].begin(), arguments[i].end()));
        ::LocalFree(parsed);
    }
}

}  // namespace
}  // namespace quarn::daemon::winhost
