// The single-instance guard on Windows: a named mutex in the global namespace, as Windows programs
// do it, named after the request pipe. Windows frees it when the process ends, however it ends.
// Only the server's own account, SYSTEM and the administrators may open it, so nobody else can
// hold it to keep servers out; a mutex of that name that this account may not open belongs to
// someone else and is not used.
#include "platform/instance_guard.h"
#include "platform/windows_support.h"

#include <windows.h>

namespace quarn {

std::string InstanceGuard::lockFile(const std::string& socketPath)
{
    // Object names may not hold a backslash after the namespace.
    std::string name = "Global\\quarn-instance:";
    for (const char c : socketPath)
        name += c == '\\' ? '/' : c;
    return name;
}

InstanceGuard::Outcome InstanceGuard::acquire(const std::string& socketPath)
{
    const std::wstring name = windows::wide(lockFile(socketPath));
    const auto descriptor = windows::privateSecurityDescriptor();
    if (name.empty() || !descriptor)
        return Outcome::Unavailable;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    const HANDLE mutex = ::CreateMutexW(&attributes, FALSE, name.c_str());
    if (!mutex)
        return ::GetLastError() == ERROR_ACCESS_DENIED ? Outcome::Foreign : Outcome::Unavailable;
    // Held until the process ends: the handle is never closed.
    switch (::WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without letting go
        return Outcome::Acquired;
    case WAIT_TIMEOUT:
        ::CloseHandle(mutex);
        return Outcome::HeldElsewhere;
    default:
        ::CloseHandle(mutex);
        return Outcome::Unavailable;
    }
}

void InstanceGuard::release(const std::string&)
{
    // A mutex leaves no file behind; it goes with the process.
}

}  // namespace quarn
