// The Windows sides of the core's files: atomic replacement, private folders and the
// single-instance guard.

#include "platform/atomic_file.h"
#include "platform/instance_guard.h"
#include "platform/plain_file.h"
#include "platform/private_folder.h"
#include "platform/windows_support.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed afterwards.
class Folder {
public:
    // The name joins the process id with a counter shared by all Folder objects, so test programs
    // running side by side and tests in one program do not meet: the second folder of process 4120
    // is "quarn-test-4120-2".
    Folder()
    {
        static int made = 0;
        path_ = fs::temp_directory_path() /
                ("quarn-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++made));
        // Process ids are reused, so a folder of this name may survive from an earlier run.
        // Removing a path that does not exist is no error.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Folder()
    {
        // Windows refuses to delete a read-only file, so attributes are reset before the removal.
        // The error_code overloads keep a failed removal from throwing out of a destructor.
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
            ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads in binary so that "\r\n" stays two bytes. A file that cannot be opened gives an empty
// string, so a caller that expects empty content must check separately that the file exists.
std::string contentOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The order of directory entries is unspecified, so a caller that expects more than one name sorts
// the result first.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(WindowsAtomicFile, CreatesAndReplacesLeavingNoTemporaryFile)
{
    Folder folder;
    const fs::path file = folder.path() / "quarn.ini";
    // The first round finds no file and creates it. The next two replace it, once with far longer
    // text and once with nothing, so neither old bytes nor the old length may survive.
    for (const std::string& text : {std::string("first\r\n"), std::string(100000, 'x'), std::string()}) {
        const SaveResult result = replaceFileAtomically(file, text, SyncToDisk::Yes);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(contentOf(file), text);
        // Comparing the whole listing catches a temporary file under whatever name it was given.
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"quarn.ini"});
    }
    const SaveResult unsynced = replaceFileAtomically(file, "again", SyncToDisk::No);
    ASSERT_TRUE(unsynced.ok) << unsynced.error;
    EXPECT_EQ(contentOf(file), "again");
}

TEST(WindowsAtomicFile, RefusalsLeaveTheOldStateAndNoTemporaryFile)
{
    Folder folder;
    const fs::path readOnly = folder.path() / "kept.ini";
    std::ofstream(readOnly) << "old";
    // The attribute makes the existing file refuse replacement. Folder's destructor clears it
    // again, or the folder could not be removed.
    ASSERT_TRUE(::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    const fs::path directory = folder.path() / "folder";
    fs::create_directory(directory);

    struct Case {
        fs::path target;
        const char* what;
    };
    // Three different obstacles: a target that may not be written, one that is not a file, and one
    // whose parent does not exist. The parent must not be created on the way, which the listing at
    // the end would show.
    for (const Case& c : {Case{readOnly, "read-only file"}, Case{directory, "folder"},
                          Case{folder.path() / "missing" / "x.ini", "missing folder"}}) {
        const SaveResult result = replaceFileAtomically(c.target, "new", SyncToDisk::Yes);
        EXPECT_FALSE(result.ok) << c.what;
        // The message must contain the last part of the path, such as "x.ini" for the missing
        // folder, so that a user can tell which file was refused.
        EXPECT_NE(result.error.find(c.target.filename().string()), std::string::npos) << c.what << ": " << result.error;
    }
    EXPECT_EQ(contentOf(readOnly), "old");
    EXPECT_TRUE(fs::is_directory(directory));
    auto names = namesIn(folder.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "kept.ini"}));
}

TEST(WindowsAtomicFile, ALinkAtTheNameIsReplacedItselfNeverItsTarget)
{
    Folder folder;
    const fs::path target = folder.path() / "target.txt";
    std::ofstream(target) << "target's own";
    const fs::path link = folder.path() / "quarn.ini";
    // Making a symbolic link with no flags needs a privilege that ordinary accounts often lack, so
    // its absence skips the test instead of failing it.
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), 0))
        GTEST_SKIP() << "this system makes no symbolic links here (error " << ::GetLastError() << ")";
    const SaveResult result = replaceFileAtomically(link, "new", SyncToDisk::Yes);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(contentOf(target), "target's own");
    EXPECT_EQ(contentOf(link), "new");
    // Reading through the name would follow a link, so the attribute is what shows that a plain
    // file now stands there. If the name were gone, the call would return all bits set and this
    // check would fail too.
    EXPECT_FALSE(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(WindowsPlainFile, OnlyPlainFilesAreReadAndLinksAreNotFollowed)
{
    Folder folder;
    const fs::path plain = folder.path() / "quarn.ini";
    std::ofstream(plain, std::ios::binary) << "1\r\n2\r\n";
    const fs::path directory = folder.path() / "folder";
    fs::create_directory(directory);
    const fs::path link = folder.path() / "link.ini";
    // Only remembered here: the cases that need no link still run on a system that refuses to make
    // one.
    const bool haveLink = ::CreateSymbolicLinkW(link.c_str(), plain.c_str(), 0);

    // What both readers must report for one path. `opens` and `missing` belong to openPlainFile,
    // `whole` to readUnlessLink.
    struct Case {
        fs::path file;
        bool opens;
        bool missing;
        WholeFile whole;
    };
    std::vector<Case> cases{{plain, true, false, WholeFile::Read},
                            {directory, false, false, WholeFile::Failed},
                            {folder.path() / "absent.ini", false, true, WholeFile::NotThere}};
    for (const Case& c : cases) {
        std::string problem;
        // Tells an absent file from one that exists but is refused: the folder fails with
        // `missing` false, "absent.ini" with `missing` true.
        bool missing = false;
        std::FILE* opened = openPlainFile(c.file, problem, missing);
        EXPECT_EQ(opened != nullptr, c.opens) << c.file << ": " << problem;
        EXPECT_EQ(missing, c.missing) << c.file;
        if (opened) {
            char text[16] = {};
            // "1\r\n2\r\n" is six bytes. A file opened in text mode would drop each "\r" and give
            // four.
            EXPECT_EQ(std::fread(text, 1, sizeof text, opened), 6u) << "binary, no line-end translation";
            std::fclose(opened);
        } else {
            // A refusal has to come with a reason, even where the file is merely absent.
            EXPECT_FALSE(problem.empty());
        }
        std::string content;
        std::string why;
        EXPECT_EQ(readUnlessLink(c.file, content, why), c.whole) << c.file << ": " << why;
        if (c.whole == WholeFile::Read) {
            EXPECT_EQ(content, "1\r\n2\r\n");
        }
    }
    // The old settings are kept only from a file of their own (wine cannot follow such a link at
    // all, so only this side of it is checked).
    if (haveLink) {
        std::string content;
        std::string why;
        // A link counts as not there, not as a failure, although the file it points to exists and
        // is readable.
        EXPECT_EQ(readUnlessLink(link, content, why), WholeFile::NotThere) << why;
        EXPECT_TRUE(content.empty());
    }
}

// The access list's entries as account strings, and whether it inherits from above.
struct Access {
    // Account identifiers in their "S-1-..." form, sorted and without duplicates, so that two
    // lists can be compared directly.
    std::vector<std::wstring> accounts;
    bool isProtected = false;
};

// Works on a descriptor from any source, and the caller keeps ownership of it. With no list
// present `acl` stays null, the loop does not run and the accounts come back empty.
Access accessIn(PSECURITY_DESCRIPTOR descriptor)
{
    Access access;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    access.isProtected = control & SE_DACL_PROTECTED;
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(acl, i, &ace))
            continue;
        wchar_t* text = nullptr;
        // The account identifier is stored inside the entry itself, beginning at SidStart.
        // Access-denied entries share this layout, so an account is listed whether its entry
        // grants or denies.
        if (::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
            access.accounts.push_back(text);
            ::LocalFree(text);
        }
    }
    // One account may have several entries, for example one for the folder and one for what is
    // created in it. std::unique drops only neighbouring duplicates and so needs the sort first.
    std::sort(access.accounts.begin(), access.accounts.end());
    access.accounts.erase(std::unique(access.accounts.begin(), access.accounts.end()), access.accounts.end());
    return access;
}

Access accessOf(const fs::path& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The system allocates the descriptor, and it is freed only after accessIn has copied the
    // accounts out as strings. On failure the result is empty, which a caller must not take for
    // "nobody else has access".
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    Access access = accessIn(descriptor);
    ::LocalFree(descriptor);
    return access;
}

std::wstring ownAccount()
{
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    // The system fills in a TOKEN_USER followed by the identifier it points to, so the buffer must
    // outlive the conversion below. An account identifier takes at most 68 bytes, so 256 is enough
    // for both.
    unsigned char buffer[256];
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    std::wstring account = text ? text : L"";
    ::LocalFree(text);
    return account;
}

TEST(WindowsPrivateFolder, MadeWithParentsAndOnlyForThisAccountSystemAndAdministrators)
{
    Folder folder;
    // Neither "a" nor "b" exists yet, so the parents have to be made as well.
    const fs::path made = folder.path() / "a" / "b" / "quarn";
    ASSERT_TRUE(makePrivateFolder(made.string()));
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(makePrivateFolder(made.string())) << "an existing folder";

    // What the folder is made with: this account, SYSTEM and the administrators, nothing from
    // the folder above.
    const auto descriptor = windows::privateSecurityDescriptor();
    ASSERT_TRUE(descriptor);
    const Access madeWith = accessIn(descriptor.get());
    EXPECT_TRUE(madeWith.isProtected) << "the folder above must not lend its entries";
    // In order: this account, SYSTEM and the administrators group. If the tests run as SYSTEM, the
    // first two are equal and the three shrink to two, hence the same sort and unique as in
    // accessIn.
    std::vector<std::wstring> expected{ownAccount(), L"S-1-5-18", L"S-1-5-32-544"};
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(madeWith.accounts, expected);
    // What the system reports for it (wine keeps no access lists of its own on files, so only
    // this much holds everywhere): no entry for everyone, the users or the logged-on users.
    const Access access = accessOf(made);
    // accessOf returns an empty list when it fails, and the loop below would pass on that without
    // having checked anything.
    EXPECT_FALSE(access.accounts.empty());
    // In order: everyone, the users group, authenticated users and interactively logged-on users.
    for (const wchar_t* others : {L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-11", L"S-1-5-4"})
        EXPECT_EQ(std::count(access.accounts.begin(), access.accounts.end(), others), 0) << "entry for others";

    // A file in the way is not a folder.
    const fs::path file = folder.path() / "file";
    std::ofstream(file) << "x";
    EXPECT_FALSE(makePrivateFolder(file.string()));
    // An empty path names no folder, so it must be refused and not be taken for the current one.
    EXPECT_FALSE(makePrivateFolder(""));
}

TEST(WindowsPrivateFolder, FactoryFolderIsUnderLocalAppData)
{
    const char* saved = std::getenv("LOCALAPPDATA");
    // Copied because the pointer from getenv may no longer be valid once _putenv_s changes the
    // variable. An empty value given to _putenv_s removes the variable, so one that was unset at
    // the start ends up unset again.
    const std::string restore = saved ? saved : "";
    struct Case {
        const char* localAppData;
        bool expectUnder;
    };
    // An absolute value is used as the base, giving "C:\Users\op\AppData\Local\quarn". A relative
    // one would depend on the current folder, so no part of it may appear in the result.
    for (const Case& c : {Case{"C:\\Users\\op\\AppData\\Local", true}, Case{"relative\\folder", false}}) {
        ::_putenv_s("LOCALAPPDATA", c.localAppData);
        const std::string folder = factoryLogFolder();
        if (c.expectUnder)
            EXPECT_EQ(folder, std::string(c.localAppData) + "\\quarn");
        else
            EXPECT_EQ(folder.find("relative"), std::string::npos) << folder;
    }
    ::_putenv_s("LOCALAPPDATA", restore.c_str());
}

// The process id keeps concurrent runs apart and the tick count keeps later runs apart. Two calls
// within one tick return the same name, so callers append a suffix of their own.
std::string uniquePipeName()
{
    return "\\\\.\\pipe\\quarn-guard-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(::GetTickCount64());
}

// Windows lets the thread that owns a mutex take it again, so a second attempt on the holder's
// thread would prove nothing. Each attempt therefore gets a new thread, which has ended by the
// time the outcome is returned.
InstanceGuard::Outcome acquireOnItsOwnThread(const std::string& pipe)
{
    InstanceGuard::Outcome outcome{};
    std::thread([&] { outcome = InstanceGuard::acquire(pipe); }).join();
    return outcome;
}

TEST(WindowsInstanceGuard, OneHolderPerPipeUntilTheHolderEnds)
{
    const std::string pipeA = uniquePipeName() + "-a";
    const std::string pipeB = uniquePipeName() + "-b";
    // The holder lives until told to go, as a server's main thread does.
    HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Written by the holder thread before it sets `held` and read here only after waiting for
    // `held`, so the event orders the two accesses.
    InstanceGuard::Outcome first{};
    HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        first = InstanceGuard::acquire(pipeA);
        ::SetEvent(held);
        ::WaitForSingleObject(go, INFINITE);
    });
    ::WaitForSingleObject(held, INFINITE);
    EXPECT_EQ(first, InstanceGuard::Outcome::Acquired);
    EXPECT_EQ(acquireOnItsOwnThread(pipeA), InstanceGuard::Outcome::HeldElsewhere);
    EXPECT_EQ(acquireOnItsOwnThread(pipeB), InstanceGuard::Outcome::Acquired) << "another pipe, another guard";
    ::SetEvent(go);
    holder.join();
    // The holder released nothing explicitly; the end of its thread alone must free the name.
    EXPECT_EQ(acquireOnItsOwnThread(pipeA), InstanceGuard::Outcome::Acquired) << "its holder has ended";
    ::CloseHandle(go);
    ::CloseHandle(held);
}

TEST(WindowsInstanceGuard, AMutexOfThatNameNotOpenToThisAccountIsForeign)
{
    const std::string pipe = uniquePipeName() + "-planted";
    PSECURITY_DESCRIPTOR nobody = nullptr;
    // "D:P" is a protected access list with no entries, which grants access to nobody. A missing
    // list would do the opposite and let everyone in.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &nobody, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nobody, FALSE};
    const std::string name = InstanceGuard::lockFile(pipe);
    // The creator receives a usable handle whatever the list says. The mutex starts unowned, so a
    // refusal comes from its access list and not from someone holding it. It exists while a handle
    // to it is open, so `planted` is closed only after the attempt.
    const HANDLE planted = ::CreateMutexA(&attributes, FALSE, name.c_str());
    ASSERT_NE(planted, nullptr);
    ::LocalFree(nobody);
    EXPECT_EQ(acquireOnItsOwnThread(pipe), InstanceGuard::Outcome::Foreign);
    ::CloseHandle(planted);
}

}  // namespace
}  // namespace quarn
