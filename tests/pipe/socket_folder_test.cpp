// The request socket's folder and the one-instance guard beside the socket: who may remove or
// replace the socket, and who may keep a server from starting.

#include "core/instance_guard.h"
#include "pipe/pipe_service.h"
#include "pipe/socket_folder.h"

#include "as_user.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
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

TEST(SocketFolder, OthersMayWriteOnlyWithTheStickyBit)
{
    TempDir dir;
    struct Case {
        mode_t mode;
        bool refused;
    };
    const Case cases[] = {
        {0700, false}, {0755, false}, {0770, true}, {02770, true}, {0777, true},
        {0703, true},  {03770, false}, {01777, false}, {01770, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << std::oct << c.mode);
        const std::string folder = makeFolder(dir, "f" + std::to_string(c.mode), c.mode);
        const std::string problem = socketFolderProblem(folder + "/pipeTank");
        if (c.refused)
            EXPECT_EQ(problem, "The socket folder " + folder +
                                   " is writable by others without the sticky bit; make it 3770 (sticky)");
        else
            EXPECT_EQ(problem, "");
    }
    EXPECT_EQ(socketFolderProblem(dir.file("missing/pipeTank")), "");  // left to bind to report
}

// A member of the socket's group (nobody, with the folder's group) against the server's socket.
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

TEST_F(GroupMemberTest, WithoutTheStickyBitTheMemberCanSwapTheSocketSoTheFolderIsRefused)
{
    const std::string folder = makeFolder(dir_, "run", 02770, testsupport::kNogroup);
    const std::string path = folder + "/pipeTank";
    startServer(path);

    EXPECT_EQ(memberRemoves(path), 0);  // the member could now bind a socket of its own there
    EXPECT_NE(socketFolderProblem(path), "");
    pipe::PipePlaces places;
    places.fromEnvironment = path;
    EXPECT_NE(prepareSocketPlace(places).refusal, "");
}

TEST_F(GroupMemberTest, WithTheStickyBitTheMemberCannotRemoveTheServersSocket)
{
    const std::string folder = makeFolder(dir_, "run", 03770, testsupport::kNogroup);
    const std::string path = folder + "/pipeTank";
    pipe::PipePlaces places;
    places.fromEnvironment = path;
    ASSERT_EQ(prepareSocketPlace(places).refusal, "");
    startServer(path);

    EXPECT_EQ(memberRemoves(path), EPERM);
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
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
