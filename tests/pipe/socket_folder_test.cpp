// The request socket's folder and the one-instance guard beside the socket: who may remove or
// replace the socket, and who may keep a server from starting.

#include "platform/instance_guard.h"
#include "pipe/pipe_service.h"
#include "pipe/socket_folder.h"

#include "as_user.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

mode_t modeOf(const std::string& path)
{
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string makeFolder(const TempDir& dir, const std::string& name, mode_t mode, gid_t group = 0)
{
    const std::string folder = dir.file(name);
    ::mkdir(folder.c_str(), 0700);
    EXPECT_EQ(::chown(folder.c_str(), 0, group), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
}

std::string makeFolder(const TempDir& dir, const std::string& name, mode_t mode, gid_t group, uid_t owner)
{
    const std::string folder = makeFolder(dir, name, mode, group);
    EXPECT_EQ(::chown(folder.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);  // chown drops the set-ID bits
    return folder;
}

TEST(SocketFolder, OnlyTheServersUserOrRootOwnsItAndNobodyElseMayWrite)
{
    TempDir dir;
    struct Case {
        mode_t mode;
        uid_t owner;
        const char* problem;  // nullptr: accepted
    };
    const char* const kWritable = " is writable by others; make it writable by the server's user only (0750)";
    const char* const kForeign = " belongs to another user (65534); it must belong to the server's user or root";
    const Case cases[] = {
        {0700, 0, nullptr},
        {0750, 0, nullptr},
        {0755, 0, nullptr},
        {02750, 0, nullptr},
        {0770, 0, kWritable},
        {02770, 0, kWritable},
        {0777, 0, kWritable},
        {0703, 0, kWritable},
        // The sticky bit keeps a live socket in place, but not a name taken while the server is away.
        {03770, 0, kWritable},
        {01777, 0, kWritable},
        {01770, 0, kWritable},
        // Another user's folder: its owner could swap the socket whatever the mode.
        {0755, testsupport::kNobody, kForeign},
        {0700, testsupport::kNobody, kForeign},
        {01777, testsupport::kNobody, kForeign},
    };
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to other users";
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << std::oct << c.mode << std::dec << " owner " << c.owner);
        const std::string folder = makeFolder(dir, "f" + std::to_string(c.mode) + "-" + std::to_string(c.owner),
                                              c.mode, 0, c.owner);
        const std::string problem = socketFolderProblem(folder + "/pipeTank");
        EXPECT_EQ(problem, c.problem ? "The socket folder " + folder + c.problem : "");
    }
    EXPECT_EQ(socketFolderProblem(dir.file("missing/pipeTank")), "");  // left to bind to report
}

// A member of the socket's group (nobody, with the folder's group) and an outsider, against the
// server's socket and its clients.
class GroupMemberTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.valid());
        testsupport::letOthersPass(dir_.path());
    }
    void TearDown() override
    {
        if (service_) {
            service_->stop();
            listener_.join();
        }
    }

    void startServer(const std::string& path)
    {
        PipeHooks hooks;
        hooks.doCommand = [](int32_t number) { return number; };
        service_ = std::make_unique<PipeService>(state_, hooks, path);
        listener_ = std::thread([this] { service_->BossThread(); });
        ASSERT_TRUE(service_->waitUntilListening(std::chrono::seconds(20)));
    }

    // What the group member's attempt to take the name gave: 0 done, else its errno.
    static int memberRemoves(const std::string& path)
    {
        return testsupport::runAsUser(testsupport::kNobody, testsupport::kNogroup,
                                      [&] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
    }

    TempDir dir_;
    ServerState state_;
    std::unique_ptr<PipeService> service_;
    std::thread listener_;
};

TEST_F(GroupMemberTest, AGroupWritableFolderIsRefusedEvenWithTheStickyBit)
{
    for (const mode_t mode : {mode_t{02770}, mode_t{03770}}) {
        SCOPED_TRACE(::testing::Message() << "mode " << std::oct << mode);
        const std::string folder = makeFolder(dir_, "run" + std::to_string(mode), mode, testsupport::kNogroup);
        const std::string path = folder + "/pipeTank";
        // While no server runs, the member takes the name; a server there would never start.
        const int taken = testsupport::runAsUser(testsupport::kNobody, testsupport::kNogroup, [&] {
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
        });
        EXPECT_EQ(taken, 0);
        pipe::PipePlaces places;
        places.fromEnvironment = path;
        EXPECT_NE(prepareSocketPlace(places).refusal, "");
    }
}

// The folder as the packages make it: the server's user's, group passes, nobody else writes.
TEST_F(GroupMemberTest, InTheServersOwnFolderTheMemberCannotRemoveOrPlantTheSocket)
{
    const std::string folder = makeFolder(dir_, "run", 0750, testsupport::kNogroup);
    const std::string path = folder + "/pipeTank";
    pipe::PipePlaces places;
    places.fromEnvironment = path;
    ASSERT_EQ(prepareSocketPlace(places).refusal, "");
    startServer(path);

    EXPECT_EQ(memberRemoves(path), EACCES);
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    service_->stop();
    listener_.join();
    service_.reset();
    // The server is away: still no name can be planted.
    EXPECT_EQ(testsupport::runAsUser(testsupport::kNobody, testsupport::kNogroup, [&] {
                  const int fd = ::open((folder + "/pipeTank.lock").c_str(), O_CREAT | O_WRONLY, 0600);
                  return fd >= 0 ? 0 : errno;
              }),
              EACCES);
}

// An outsider's sticky public folder (1777, her own): she could remove the live socket and answer
// in its place, so the server does not start there.
TEST_F(GroupMemberTest, AnOutsidersPublicFolderIsRefused)
{
    const std::string folder = makeFolder(dir_, "public", 01777, 0, testsupport::kNobody);
    pipe::PipePlaces places;
    places.fromEnvironment = folder + "/pipeTank";
    EXPECT_NE(prepareSocketPlace(places).refusal.find("belongs to another user"), std::string::npos);
}

TEST(SocketPlace, ServerInASessionCreatesItsPrivateFolderAndSaysSo)
{
    TempDir dir;
    pipe::PipePlaces session;
    session.runtimeFolder = dir.path();

    const SocketPlace place = prepareSocketPlace(session);

    EXPECT_EQ(place.path, dir.file("quarn/pipeTank"));
    EXPECT_EQ(modeOf(dir.file("quarn")), 0700u);
    EXPECT_NE(place.notice.find(place.path), std::string::npos) << place.notice;
    EXPECT_EQ(place.refusal, "");

    pipe::PipePlaces chosen;
    chosen.fromEnvironment = dir.file("pipeTank");
    chosen.runtimeFolder = dir.path();
    const SocketPlace ownPath = prepareSocketPlace(chosen);
    EXPECT_EQ(ownPath.path, dir.file("pipeTank"));
    EXPECT_EQ(ownPath.notice, "");
}

TEST(InstanceGuard, OneHolderPerSocketPathUntilItsProcessEnds)
{
    TempDir dir;
    const std::string pipeA = dir.file("a");
    const std::string pipeB = dir.file("b");

    // A child holds the guard for A, as a first server would, until it is told to end.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toChild[1]);
        const char taken = InstanceGuard::acquire(pipeA) == InstanceGuard::Outcome::Acquired ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(fromChild[1], &taken, 1);
        char end;
        n = ::read(toChild[0], &end, 1);
        ::_exit(0);
    }
    char taken = 0;
    ASSERT_EQ(::read(fromChild[0], &taken, 1), 1);
    ASSERT_EQ(taken, 'y');

    EXPECT_EQ(InstanceGuard::acquire(pipeA), InstanceGuard::Outcome::HeldElsewhere);
    EXPECT_EQ(InstanceGuard::acquire(pipeB), InstanceGuard::Outcome::Acquired);
    EXPECT_EQ(modeOf(InstanceGuard::lockFile(pipeB)), 0600u);

    ::close(toChild[1]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(InstanceGuard::acquire(pipeA), InstanceGuard::Outcome::Acquired);  // freed with the process
    ::close(toChild[0]);
    ::close(fromChild[0]);
    ::close(fromChild[1]);
}

// A released guard leaves no lock file, and the path can be guarded again at once; a lock that a
// latecomer took on the removed file guards nothing.
TEST(InstanceGuard, ReleaseRemovesTheLockFileAndALockOnTheRemovedFileCountsForNothing)
{
    TempDir dir;
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(InstanceGuard::acquire(pipe), InstanceGuard::Outcome::Acquired);
    // A second server that opened the file just before the release, and locks it just after.
    const int latecomer = ::open(InstanceGuard::lockFile(pipe).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(latecomer, 0);
    InstanceGuard::release(pipe);
    EXPECT_FALSE(std::filesystem::exists(InstanceGuard::lockFile(pipe)));
    ASSERT_EQ(::flock(latecomer, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(InstanceGuard::acquire(pipe), InstanceGuard::Outcome::Acquired);
    EXPECT_TRUE(std::filesystem::exists(InstanceGuard::lockFile(pipe)));
    InstanceGuard::release(pipe);
    InstanceGuard::release(pipe);  // twice is harmless
    EXPECT_FALSE(std::filesystem::exists(InstanceGuard::lockFile(pipe)));
    ::close(latecomer);
}

// In a sticky public folder nobody plants the lock file's name first: as a link to a file of the
// operator's, or as a file of its own that it could hold locked. Neither is used.
TEST(InstanceGuard, NameThatAnotherUserPlantedIsNeverUsed)
{
    TempDir dir;
    testsupport::letOthersPass(dir.path());
    const std::string shared = dir.file("shared");
    ASSERT_TRUE(testsupport::makeStickyPublicFolder(shared));
    const std::string operatorsFile = dir.file("operators-file");
    std::ofstream(operatorsFile) << "keep";

    const std::string linked = shared + "/linked";
    const std::string planted = shared + "/planted";
    ASSERT_EQ(testsupport::runAsNobody([&] {
                  const bool link = ::symlink(operatorsFile.c_str(), InstanceGuard::lockFile(linked).c_str()) == 0;
                  const int fd = ::open(InstanceGuard::lockFile(planted).c_str(), O_CREAT | O_WRONLY, 0666);
                  return link && fd >= 0 && ::fchmod(fd, 0666) == 0 ? 0 : 1;
              }),
              0);

    EXPECT_EQ(InstanceGuard::acquire(linked), InstanceGuard::Outcome::Foreign);
    EXPECT_EQ(InstanceGuard::acquire(planted), InstanceGuard::Outcome::Foreign);
    std::ifstream kept(operatorsFile);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "keep");
}

}  // namespace
}  // namespace quarn
