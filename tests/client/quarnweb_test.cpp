// Runs the built quarnweb program against a fake server on a socket of the test's own, and
// compares its whole output byte for byte.

#include "request_guard.h"
#include "web_query.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The reference pages, written out once.
std::string errorPage(const std::string& message)
{
    return "<BODY style='color:#ffff00; background-color:#ffffff; font:10pt Arial;'>\r\n"
           "<TABLE width='368' align='center' style='font:10pt Arial; background-color:#000000'>\r\n"
           "   <TR>\r\n"
           "      <TD style='text-align:center; font:bold;'>"
        + message
        + "</TD>\r\n"
          "   </TR>\r\n"
          "</TABLE>\r\n"
          "</BODY>\r\n";
}

std::string okPage(const std::string& escapedText)
{
    return "<HEAD>\r\n"
           "<META http-equiv='Pragma' content='no-cache'>\r\n"
           "</HEAD>\r\n"
           "<BODY style='color:#ffffff; background-color:#ffffff; font:10pt Arial;'>\r\n"
           "<TABLE width='368' align='center' style='font:10pt Arial; background-color:#00cc00'>\r\n"
           "   <TR>\r\n"
           "      <TD style='text-align:center; font:bold;'>OKAY "
        + escapedText
        + "</TD>\r\n"
          "   </TR>\r\n"
          "</TABLE>\r\n"
          "</BODY>\r\n";
}

const std::string kCgiHeader = "Content-Type: text/html\r\n\r\n";
const std::string kBadArgument = errorPage("BAD ARGUMENT AFTER '?' IN URL");
const std::string kCannotConnect = errorPage("CAN NOT CONNECT TO SERVER");
const std::string kOutOfRange = errorPage("INPUT NUMBER OUT OF RANGE");
const std::string kGroupBusy = errorPage("OUTPUT GROUP BUSY");
const std::string kGroupConflict = errorPage("GROUP CONFLICT IN SERVER CONFIG");
const std::string kBoardAway = errorPage("BOARD NOT CONNECTED");
const std::string kRefusedByOperator = errorPage("REFUSED BY OPERATOR");
const std::string kUnknownError = errorPage("AN UNKNOWN ERROR OCCURRED");

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

enum class Answer {
    Reply,                // read the request, send the configured reply
    CloseAfterReading,    // read the request, hang up without a reply
    CloseWithoutReading,  // hang up at once
    NeverReply,           // read the request, keep the connection open without a reply
};

// A listening SOCK_SEQPACKET socket served by one thread, which records every request.
class FakeServer {
public:
    FakeServer(const std::string& path, std::string reply, Answer answer = Answer::Reply,
               int backlog = 8, milliseconds firstAcceptAfter = milliseconds(0))
        : reply_(std::move(reply)), answer_(answer), firstAcceptAfter_(firstAcceptAfter)
    {
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_un address = addressOf(path);
        ready_ = listener_ >= 0
            && ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
            && ::listen(listener_, backlog) == 0;
        if (ready_)
            thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer()
    {
        finish();
        if (listener_ >= 0)
            ::close(listener_);
    }
    bool ready() const { return ready_; }

    // Stops serving and counts what still waits in the backlog, so the counts are final.
    void finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        while (listener_ >= 0) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                break;
            ++connections_;
            ::close(connection);
        }
    }
    int connections() const { return connections_; }
    std::vector<std::string> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve()
    {
        const auto acceptFrom = Clock::now() + firstAcceptAfter_;
        while (!stop_) {
            if (Clock::now() < acceptFrom) {
                std::this_thread::sleep_for(milliseconds(5));
                continue;
            }
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 10) <= 0)
                continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            ++connections_;
            handle(connection);
            ::close(connection);
        }
    }

    void handle(int connection)
    {
        if (answer_ == Answer::CloseWithoutReading)
            return;
        char buffer[256];
        const ssize_t length = ::recv(connection, buffer, sizeof(buffer), 0);
        if (length > 0) {
            std::lock_guard lock(mutex_);
            requests_.emplace_back(buffer, static_cast<std::size_t>(length));
        }
        if (answer_ == Answer::Reply)
            ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        while (answer_ == Answer::NeverReply && !stop_)
            std::this_thread::sleep_for(milliseconds(10));
    }

    const std::string reply_;
    const Answer answer_;
    const milliseconds firstAcceptAfter_;
    int listener_ = -1;
    bool ready_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

struct Outcome {
    std::string output;
    bool exitedWithZero = false;
    milliseconds elapsed{0};
};

class QuarnwebRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarnweb-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        socketPath_ = folder_ + "/pipe";
        const char* program = std::getenv("QUARNWEB");
        ASSERT_NE(program, nullptr) << "QUARNWEB must name the quarnweb program";
        program_ = program;
    }
    void TearDown() override
    {
        ::unlink(socketPath_.c_str());
        ::rmdir(folder_.c_str());
    }

    // Runs quarnweb with exactly the given arguments and environment (plus QUARN_PIPE), and
    // collects its standard output; a run that outlives a generous limit is killed.
    Outcome run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {})
    {
        std::vector<std::string> env = environment;
        env.push_back("QUARN_PIPE=" + socketPath_);
        // Sanitizer builds: the program's findings must reach its exit code as the test asked.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        }
        std::vector<char*> argv{program_.data()};
        std::vector<std::string> args = arguments;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        Outcome outcome;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return outcome;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const auto started = Clock::now();
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            ADD_FAILURE() << "cannot start " << program_;
            return outcome;
        }
        const auto deadline = started + std::chrono::seconds(20);
        char buffer[1024];
        while (true) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd readable{out[0], POLLIN, 0};
            if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) {
                ::kill(pid, SIGKILL);
                ADD_FAILURE() << "quarnweb did not finish";
                break;
            }
            const ssize_t length = ::read(out[0], buffer, sizeof(buffer));
            if (length <= 0)
                break;
            outcome.output.append(buffer, static_cast<std::size_t>(length));
        }
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        outcome.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        outcome.exitedWithZero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return outcome;
    }

    std::string folder_;
    std::string socketPath_;
    std::string program_;
};

// One run against a server that answers `reply`: the page expected, and the one request the
// server must have received (none: the server must not be contacted at all).
struct Exchange {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string reply;
    std::optional<std::string> request;
    std::string page;
};

// Keeps test names and failure messages readable.
void PrintTo(const Exchange& c, std::ostream* os)
{
    *os << c.name;
}

std::string nameOf(const ::testing::TestParamInfo<Exchange>& info)
{
    return info.param.name;
}

class QuarnwebExchange : public QuarnwebRun, public ::testing::WithParamInterface<Exchange> {};

TEST_P(QuarnwebExchange, WritesThePageAndSendsTheRequest)
{
    const Exchange& c = GetParam();
    FakeServer server(socketPath_, c.reply);
    ASSERT_TRUE(server.ready());
    const Outcome outcome = run(c.arguments, c.environment);
    server.finish();

    EXPECT_EQ(outcome.output, c.page);
    EXPECT_TRUE(outcome.exitedWithZero);
    if (c.request) {
        EXPECT_EQ(server.connections(), 1);
        EXPECT_EQ(server.requests(), std::vector<std::string>{*c.request});
    } else {
        EXPECT_EQ(server.connections(), 0);
    }
}

const std::string kLongest = "1" + std::string(62, 'x');  // 63 characters: fills the buffer with its NUL

INSTANTIATE_TEST_SUITE_P(RefusedWithoutContact, QuarnwebExchange, ::testing::Values(
    Exchange{"NoArgument", {}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"TwoArguments", {"1", "2"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"Zero", {"0"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"EightyOne", {"81"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"LetterFirst", {"a3"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"BlankFirst", {" 3"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"PlusFirst", {"+3"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"MinusFirst", {"-3"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"Empty", {""}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"BeyondInt32", {"4294967299"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"SixtyFourCharacters", {kLongest + "x"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"FarTooLong", {"5" + std::string(5000, '0')}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"NoopWithSuffix", {"noopx"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"NoopLower", {"noop"}, {}, "0\0"s, std::nullopt, okPage("noop")},
    Exchange{"NoopMixed", {"NoOp"}, {}, "0\0"s, std::nullopt, okPage("NoOp")},
    Exchange{"NoopUpper", {"NOOP"}, {}, "0\0"s, std::nullopt, okPage("NOOP")},
    Exchange{"NoopOtherMix", {"nOoP"}, {}, "0\0"s, std::nullopt, okPage("nOoP")}),
    nameOf);

INSTANTIATE_TEST_SUITE_P(SentToServer, QuarnwebExchange, ::testing::Values(
    Exchange{"Eighty", {"80"}, {}, "0\0"s, "80\0"s, okPage("80")},
    Exchange{"NineAnsweredNotACommand", {"9"}, {}, "-1\0"s, "9\0"s, kOutOfRange},
    Exchange{"LeadingZeroKept", {"05"}, {}, "4\0"s, "05\0"s, okPage("05")},
    Exchange{"TrailingTextSentWhole", {"3abc"}, {}, "2\0"s, "3abc\0"s, okPage("3abc")},
    Exchange{"SpecialCharactersEscaped", {"7<b>&"}, {}, "6\0"s, "7<b>&\0"s, okPage("7&lt;b&gt;&amp;")},
    Exchange{"QuotesEscaped", {"7\"'"}, {}, "6\0"s, "7\"'\0"s, okPage("7&quot;&#39;")},
    Exchange{"LongestThatFits", {kLongest}, {}, "0\0"s, kLongest + "\0"s, okPage(kLongest)},
    Exchange{"ReplyMinusTwo", {"3"}, {}, "-2\0"s, "3\0"s, kGroupBusy},
    Exchange{"ReplyMinusThree", {"3"}, {}, "-3\0"s, "3\0"s, kGroupConflict},
    Exchange{"ReplyMinusFourBoardAway", {"3"}, {}, "-4\0"s, "3\0"s, kBoardAway},
    Exchange{"ReplyMinusFive", {"3"}, {}, "-5\0"s, "3\0"s, kRefusedByOperator},
    Exchange{"ReplyMinusSix", {"3"}, {}, "-6\0"s, "3\0"s, kUnknownError},
    Exchange{"ReplyMinusSeven", {"3"}, {}, "-7\0"s, "3\0"s, kUnknownError},
    Exchange{"ReplyMostNegative", {"3"}, {}, "-2147483648\0"s, "3\0"s, kUnknownError},
    Exchange{"ReplySevenIsSuccess", {"3"}, {}, "7\0"s, "3\0"s, okPage("3")},
    Exchange{"Reply64BytesWithoutNul", {"3"}, {}, std::string(62, ' ') + "-2", "3\0"s, kGroupBusy},
    Exchange{"ReplyTextEndsAtNul", {"3"}, {}, "0\0-3"s, "3\0"s, okPage("3")},
    Exchange{"Reply65Bytes", {"3"}, {}, std::string(63, ' ') + "-2", "3\0"s, kCannotConnect},
    Exchange{"ReplyEmptyMessage", {"3"}, {}, ""s, "3\0"s, kCannotConnect}),
    nameOf);

// A request as the board page's own script makes it from http://localhost/quarn/.
const std::vector<std::string> kCgi{"GATEWAY_INTERFACE=CGI/1.1", "HTTP_HOST=localhost",
                                    "HTTP_REFERER=http://localhost/quarn/", "HTTP_X_QUARN=1"};

std::vector<std::string> cgiQuery(const std::string& query)
{
    std::vector<std::string> environment = kCgi;
    environment.push_back("QUERY_STRING=" + query);
    return environment;
}

INSTANTIATE_TEST_SUITE_P(Cgi, QuarnwebExchange, ::testing::Values(
    Exchange{"HeaderBeforeOkPage", {"3"}, kCgi, "2\0"s, "3\0"s, kCgiHeader + okPage("3")},
    Exchange{"HeaderBeforeErrorPage", {"3"}, kCgi, "-2\0"s, "3\0"s, kCgiHeader + kGroupBusy},
    Exchange{"HeaderBeforeNoop", {"Noop"}, kCgi, "0\0"s, std::nullopt, kCgiHeader + okPage("Noop")},
    Exchange{"EmptyGatewayStillCgi", {"3"}, {"GATEWAY_INTERFACE=", "HTTP_HOST=localhost", "HTTP_X_QUARN=1"}, "0\0"s, "3\0"s, kCgiHeader + okPage("3")},
    Exchange{"QueryOneNumber", {}, cgiQuery("3"), "2\0"s, "3\0"s, kCgiHeader + okPage("3")},
    Exchange{"QueryTwoWords", {}, cgiQuery("1+2"), "0\0"s, std::nullopt, kCgiHeader + kBadArgument},
    Exchange{"QueryWithEquals", {}, cgiQuery("a=b"), "0\0"s, std::nullopt, kCgiHeader + kBadArgument},
    Exchange{"QueryEncodedTag", {}, cgiQuery("%3Cb%3E"), "0\0"s, std::nullopt, kCgiHeader + kBadArgument},
    Exchange{"QueryEmpty", {}, cgiQuery(""), "0\0"s, std::nullopt, kCgiHeader + kBadArgument},
    Exchange{"NoQueryAtAll", {}, kCgi, "0\0"s, std::nullopt, kCgiHeader + kBadArgument},
    Exchange{"QueryDecoded", {}, cgiQuery("%37%3cb"), "6\0"s, "7<b\0"s, kCgiHeader + okPage("7&lt;b")},
    Exchange{"QueryEncodedPlusIsOneWord", {}, cgiQuery("4%2B4"), "3\0"s, "4+4\0"s, kCgiHeader + okPage("4+4")},
    Exchange{"QueryEncodedNul", {}, cgiQuery("3%00x"), "0\0"s, std::nullopt, kCgiHeader + kBadArgument},
    Exchange{"QueryNoop", {}, cgiQuery("nOOp"), "0\0"s, std::nullopt, kCgiHeader + okPage("nOOp")},
    Exchange{"ArgumentWinsOverQuery", {"4"}, cgiQuery("5"), "3\0"s, "4\0"s, kCgiHeader + okPage("4")},
    Exchange{"QueryIgnoredOutsideCgi", {}, {"QUERY_STRING=3"}, "2\0"s, std::nullopt, kBadArgument}),
    nameOf);

// The board words: arguments "analog N V" or "reset N", checked as strictly as the server reads
// them, sent as the word, and answered with the arguments joined by one space.
INSTANTIATE_TEST_SUITE_P(BoardWords, QuarnwebExchange, ::testing::Values(
    Exchange{"AnalogDone", {"analog", "1", "128"}, {}, "0\0"s, "analog 1 128\0"s, okPage("analog 1 128")},
    Exchange{"AnalogLowest", {"analog", "2", "0"}, {}, "0\0"s, "analog 2 0\0"s, okPage("analog 2 0")},
    Exchange{"AnalogHighest", {"analog", "2", "255"}, {}, "0\0"s, "analog 2 255\0"s, okPage("analog 2 255")},
    Exchange{"ResetDone", {"reset", "2"}, {}, "0\0"s, "reset 2\0"s, okPage("reset 2")},
    Exchange{"LeadingZerosSentAsTheValue", {"analog", "01", "0128"}, {}, "0\0"s, "analog 1 128\0"s,
             okPage("analog 01 0128")},
    Exchange{"BoardAway", {"analog", "1", "128"}, {}, "-4\0"s, "analog 1 128\0"s, kBoardAway},
    Exchange{"RefusedByOperator", {"reset", "1"}, {}, "-5\0"s, "reset 1\0"s, kRefusedByOperator},
    Exchange{"MalformedForTheServer", {"reset", "1"}, {}, "-1\0"s, "reset 1\0"s, kOutOfRange},
    Exchange{"UnderCgi", {}, cgiQuery("analog+1+128"), "0\0"s, "analog 1 128\0"s, kCgiHeader + okPage("analog 1 128")},
    Exchange{"UnderCgiEscapedDigit", {}, cgiQuery("reset+%32"), "0\0"s, "reset 2\0"s, kCgiHeader + okPage("reset 2")},
    Exchange{"UnderCgiRefused", {}, cgiQuery("reset+2"), "-5\0"s, "reset 2\0"s, kCgiHeader + kRefusedByOperator},
    Exchange{"ValueTooHigh", {"analog", "1", "256"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"NoSuchAnalogOutput", {"analog", "3", "1"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"AnalogOutputZero", {"analog", "0", "1"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"NoSuchCounter", {"reset", "3"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"AnalogWithoutValue", {"analog", "1"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"ResetWithValue", {"reset", "1", "0"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"WordAlone", {"reset"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"Signed", {"analog", "1", "+5"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"Negative", {"analog", "1", "-5"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"BlankInArgument", {"analog", " 1", "5"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"EmptyArgument", {"analog", "", "1", "5"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"CapitalWord", {"Reset", "1"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"WholeWordInOneArgument", {"reset 1"}, {}, "0\0"s, std::nullopt, kBadArgument},
    Exchange{"QueryWithEncodedBlanks", {}, cgiQuery("reset%201"), "0\0"s, std::nullopt, kCgiHeader + kBadArgument},
    Exchange{"QueryWithEncodedNul", {}, cgiQuery("reset+1%00"), "0\0"s, std::nullopt, kCgiHeader + kBadArgument},
    Exchange{"QueryWithEmptyWord", {}, cgiQuery("reset++1"), "0\0"s, std::nullopt, kCgiHeader + kBadArgument}),
    nameOf);

using QuarnwebNoServerState = QuarnwebRun;

// The state document passes through whole, whatever its size; only the exact word asks for it.
const std::string kDocument = "{\"outputs\":[" + std::string(3000, ' ') + "]}";
const std::string kJsonHeader = "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(State, QuarnwebExchange, ::testing::Values(
    Exchange{"OnCommandLine", {"state"}, {}, kDocument, "state\0"s, kDocument + "\n"},
    Exchange{"UnderCgiAsJson", {}, cgiQuery("state"), kDocument, "state\0"s, kJsonHeader + kDocument + "\n"},
    Exchange{"ArgumentUnderCgi", {"state"}, kCgi, kDocument, "state\0"s, kJsonHeader + kDocument + "\n"},
    Exchange{"CapitalIsNotTheWord", {"State"}, {}, kDocument, std::nullopt, kBadArgument},
    Exchange{"WatchIsNotForTheWeb", {"watch"}, {}, kDocument, std::nullopt, kBadArgument}),
    nameOf);

std::string refused(const std::string& message)
{
    return "Status: 403 Forbidden\r\nContent-Type: text/html\r\n\r\n" + errorPage(message);
}

const std::string kOtherHost = refused("HOST NAME NOT ALLOWED");
const std::string kOtherSite = refused("REQUEST FROM ANOTHER SITE REFUSED");
const std::string kUnverified = refused("REQUEST OF UNKNOWN ORIGIN REFUSED");
const std::string kNoUser = refused("NOT ALLOWED TO SWITCH");

// A web request for `query` to the board served as http://board.test:8080 (the administrator's
// list), with the browser's headers and the web server's variables in `more`.
std::vector<std::string> web(const std::string& query, const std::vector<std::string>& more = {})
{
    std::vector<std::string> environment{"GATEWAY_INTERFACE=CGI/1.1", "QUERY_STRING=" + query,
                                         "QUARN_ALLOWED_HOSTS=board.test"};
    environment.insert(environment.end(), more.begin(), more.end());
    return environment;
}

const std::string kHost = "HTTP_HOST=board.test:8080";
const std::string kOwnPage = "HTTP_REFERER=http://board.test:8080/quarn/index.html";
const std::string kOk3 = kCgiHeader + okPage("3");

// Under CGI quarnweb says whom it asks for, from the web server's own variables after the request's
// NUL; a header never names the user, and without the variables, or from a shell, the bytes are
// the request's alone.
INSTANTIATE_TEST_SUITE_P(Claim, QuarnwebExchange, ::testing::Values(
    Exchange{"UserAndAddress", {}, web("3", {kHost, "HTTP_X_QUARN=1", "REMOTE_USER=alice", "REMOTE_ADDR=192.0.2.1"}),
             "2\0"s, "3\0by web 192.0.2.1 alice\0"s, kOk3},
    Exchange{"AddressOnly", {}, web("3", {kHost, "HTTP_X_QUARN=1", "REMOTE_ADDR=2001:db8::7"}), "2\0"s,
             "3\0by web 2001:db8::7\0"s, kOk3},
    Exchange{"UserOnly", {}, web("3", {kHost, "HTTP_X_QUARN=1", "REMOTE_USER=bob smith"}), "2\0"s,
             "3\0by web - bob smith\0"s, kOk3},
    Exchange{"BoardWordWithUser", {}, web("analog+1+0128", {kHost, "HTTP_X_QUARN=1", "REMOTE_USER=alice", "REMOTE_ADDR=192.0.2.1"}),
             "0\0"s, "analog 1 128\0by web 192.0.2.1 alice\0"s, kCgiHeader + okPage("analog 1 0128")},
    Exchange{"HeaderIsNoUser", {}, web("3", {kHost, "HTTP_X_QUARN=1", "HTTP_REMOTE_USER=mallory", "HTTP_X_REMOTE_USER=mallory"}),
             "2\0"s, "3\0"s, kOk3},
    Exchange{"NoneFromAShell", {"3"}, {"REMOTE_USER=alice", "REMOTE_ADDR=192.0.2.1"}, "2\0"s, "3\0"s, okPage("3")}),
    nameOf);

// What a browser sends when the board's own page asks, and when another site's page tries: an
// image or a link (Referer), a form POST (Origin), a fetch under a rebound name (Host), or any of
// them with its Referer suppressed. Nothing from another site reaches the server.
INSTANTIATE_TEST_SUITE_P(Source, QuarnwebExchange, ::testing::Values(
    Exchange{"PageScriptServed", {}, web("3", {kHost, kOwnPage, "HTTP_X_QUARN=1"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"HeaderAloneServed", {}, web("3", {kHost, "HTTP_X_QUARN=1"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"LinkOnOwnPageServed", {}, web("3", {kHost, kOwnPage}), "2\0"s, "3\0"s, kOk3},
    Exchange{"FormOnOwnPageServed", {}, web("3", {kHost, "HTTP_ORIGIN=http://board.test:8080"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"SameOriginServed", {}, web("3", {kHost, "HTTP_SEC_FETCH_SITE=same-origin"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"TypedOnTrustworthyOriginServed", {}, web("3", {kHost, "HTTP_SEC_FETCH_SITE=none"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"NamesCompareInAnyCase", {}, web("3", {"HTTP_HOST=Board.TEST:8080", "HTTP_REFERER=HTTP://board.test:8080/"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"DefaultPortWrittenOrNot", {}, web("3", {"HTTP_HOST=board.test:80", "HTTP_REFERER=http://board.test/"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"HttpsDefaultPort", {}, web("3", {"HTTP_HOST=board.test", "HTTPS=on", "HTTP_ORIGIN=https://board.test:443"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"ImageOnOtherSite", {}, web("3", {kHost, "HTTP_REFERER=http://evil.test/"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"FormOnOtherSite", {}, web("3", {kHost, "HTTP_ORIGIN=http://evil.test"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"OpaqueOrigin", {}, web("3", {kHost, "HTTP_ORIGIN=null"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"OtherPortOfThisHost", {}, web("3", {kHost, "HTTP_REFERER=http://board.test:8081/"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"OtherPortWithOwnHeader", {}, web("3", {kHost, "HTTP_ORIGIN=http://board.test:9000", "HTTP_X_QUARN=1"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"UserPartIsNotTheHost", {}, web("3", {kHost, "HTTP_REFERER=http://board.test:8080@evil.test/"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"BackslashEndsTheHost", {}, web("3", {kHost, "HTTP_REFERER=http://evil.test\\@board.test:8080/"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"EscapedOwnNameIsOwn", {}, web("3", {kHost, "HTTP_REFERER=http://board%2Etest:8080/"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"HostInThePathIsNotTheHost", {}, web("3", {kHost, "HTTP_REFERER=http://evil.test/http://board.test:8080/"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"OtherScheme", {}, web("3", {kHost, "HTTP_REFERER=file:///tmp/x.html"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"CrossSiteBeatsOwnReferer", {}, web("3", {kHost, kOwnPage, "HTTP_SEC_FETCH_SITE=cross-site"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"SameSiteRefused", {}, web("3", {kHost, "HTTP_SEC_FETCH_SITE=same-site"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"OtherSiteCannotReadState", {}, web("state", {kHost, "HTTP_REFERER=http://evil.test/"}), kDocument, std::nullopt, kOtherSite},
    Exchange{"CommandLineArgumentAlsoChecked", {"3"}, web("3", {kHost, "HTTP_ORIGIN=http://evil.test"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"ReboundName", {}, web("3", {"HTTP_HOST=evil.test:8080", "HTTP_REFERER=http://evil.test:8080/", "HTTP_X_QUARN=1"}), "2\0"s, std::nullopt, kOtherHost},
    Exchange{"ReboundNameCannotReadState", {}, web("state", {"HTTP_HOST=evil.test:8080", "HTTP_SEC_FETCH_SITE=same-origin"}), kDocument, std::nullopt, kOtherHost},
    Exchange{"ReboundNameEvenForNoop", {}, web("noop", {"HTTP_HOST=evil.test"}), "0\0"s, std::nullopt, kOtherHost},
    Exchange{"NameEndingInAllowedName", {}, web("3", {"HTTP_HOST=board.test.evil.test", "HTTP_X_QUARN=1"}), "2\0"s, std::nullopt, kOtherHost},
    Exchange{"NoHostAtAll", {}, web("3", {"HTTP_X_QUARN=1"}), "2\0"s, std::nullopt, kOtherHost},
    Exchange{"LoopbackNamesWithoutAList", {}, {"GATEWAY_INTERFACE=CGI/1.1", "QUERY_STRING=3", "HTTP_HOST=127.0.0.1:8080", "HTTP_X_QUARN=1"}, "2\0"s, "3\0"s, kOk3},
    Exchange{"OnlyLoopbackNamesWithoutAList", {}, {"GATEWAY_INTERFACE=CGI/1.1", "QUERY_STRING=3", "HTTP_HOST=board.test", "HTTP_X_QUARN=1"}, "2\0"s, std::nullopt, kOtherHost},
    Exchange{"NoEvidenceRefused", {}, web("3", {kHost}), "2\0"s, std::nullopt, kUnverified},
    Exchange{"NoEvidenceAnalogRefused", {}, web("analog+1+128", {kHost}), "0\0"s, std::nullopt, kUnverified},
    Exchange{"NoEvidenceResetRefused", {}, web("reset+2", {kHost}), "0\0"s, std::nullopt, kUnverified},
    Exchange{"OtherSiteCannotReset", {}, web("reset+2", {kHost, "HTTP_ORIGIN=http://evil.test"}), "0\0"s, std::nullopt, kOtherSite},
    Exchange{"PageScriptSetsAnalog", {}, web("analog+2+7", {kHost, "HTTP_X_QUARN=1"}), "0\0"s, "analog 2 7\0"s,
             kCgiHeader + okPage("analog 2 7")},
    Exchange{"NoEvidenceMalformedWordServed", {}, web("reset+9", {kHost}), "0\0"s, std::nullopt, kCgiHeader + kBadArgument},
    Exchange{"EmptyHeadersAreNoEvidence", {}, web("3", {kHost, "HTTP_REFERER=", "HTTP_X_QUARN="}), "2\0"s, std::nullopt, kUnverified},
    Exchange{"NoEvidenceAllowedBySwitch", {}, web("3", {kHost, "QUARN_ALLOW_UNVERIFIED=1"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"OnlyOneOpensTheSwitch", {}, web("3", {kHost, "QUARN_ALLOW_UNVERIFIED=yes"}), "2\0"s, std::nullopt, kUnverified},
    Exchange{"SwitchKeepsOtherSitesOut", {}, web("3", {kHost, "QUARN_ALLOW_UNVERIFIED=1", "HTTP_REFERER=http://evil.test/"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"NoEvidenceStateServed", {}, web("state", {kHost}), kDocument, "state\0"s, kJsonHeader + kDocument + "\n"},
    Exchange{"NoEvidenceNoopServed", {}, web("noop", {kHost}), "0\0"s, std::nullopt, kCgiHeader + okPage("noop")},
    Exchange{"NoEvidenceBadArgumentServed", {}, web("81", {kHost}), "0\0"s, std::nullopt, kCgiHeader + kBadArgument},
    Exchange{"CrossSiteSwitchOpensOtherSites", {}, web("3", {kHost, "QUARN_ALLOW_CROSS_SITE=1", "HTTP_ORIGIN=http://evil.test"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"CrossSiteSwitchKeepsTheHostList", {}, web("3", {"HTTP_HOST=evil.test", "QUARN_ALLOW_CROSS_SITE=1"}), "2\0"s, std::nullopt, kOtherHost},
    Exchange{"HeadersMeanNothingOutsideCgi", {"3"}, {"HTTP_SEC_FETCH_SITE=cross-site", "HTTP_HOST=evil.test"}, "2\0"s, "3\0"s, okPage("3")}),
    nameOf);

TEST_F(QuarnwebNoServerState, CommandLineFailsWithExitCodeOne)
{
    const Outcome outcome = run({"state"});
    EXPECT_EQ(outcome.output, "");
    EXPECT_FALSE(outcome.exitedWithZero);
}

TEST_F(QuarnwebNoServerState, CgiAnswersStatus503WithAnErrorDocument)
{
    const Outcome outcome = run({}, cgiQuery("state"));
    EXPECT_EQ(outcome.output, "Status: 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                              "Cache-Control: no-store\r\n\r\n{\"error\":\"CAN NOT CONNECT TO SERVER\"}\n");
    EXPECT_TRUE(outcome.exitedWithZero);
}

// Servers that take the connection but never answer it.
struct Hangup {
    const char* name;
    Answer answer;
};

void PrintTo(const Hangup& c, std::ostream* os)
{
    *os << c.name;
}

class QuarnwebHangup : public QuarnwebRun, public ::testing::WithParamInterface<Hangup> {};

TEST_P(QuarnwebHangup, CannotConnect)
{
    FakeServer server(socketPath_, "0\0"s, GetParam().answer);
    ASSERT_TRUE(server.ready());
    const Outcome outcome = run({"3"});
    server.finish();
    EXPECT_EQ(outcome.output, kCannotConnect);
    EXPECT_TRUE(outcome.exitedWithZero);
    EXPECT_EQ(server.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Server, QuarnwebHangup, ::testing::Values(
    Hangup{"ClosesAfterReading", Answer::CloseAfterReading},
    Hangup{"ClosesWithoutReading", Answer::CloseWithoutReading}),
    [](const auto& info) { return std::string(info.param.name); });

// A stalled or fake server that takes the request and never answers must not keep quarnweb (and
// the web server's worker) waiting: the exchange ends after 10 s with the cannot-connect page.
using QuarnwebStalledServer = QuarnwebRun;

TEST_F(QuarnwebStalledServer, IsGivenUpAfterTenSeconds)
{
    FakeServer server(socketPath_, "0\0"s, Answer::NeverReply);
    ASSERT_TRUE(server.ready());
    const Outcome outcome = run({"3"});
    server.finish();
    EXPECT_EQ(outcome.output, kCannotConnect);
    EXPECT_TRUE(outcome.exitedWithZero);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"3\0"s}));
    EXPECT_GE(outcome.elapsed, milliseconds(9'500));
    EXPECT_LT(outcome.elapsed, milliseconds(18'000));
}

using QuarnwebNoServer = QuarnwebRun;

TEST_F(QuarnwebNoServer, MissingSocketFailsAtOnce)
{
    const Outcome outcome = run({"3"});
    EXPECT_EQ(outcome.output, kCannotConnect);
    EXPECT_TRUE(outcome.exitedWithZero);
    EXPECT_LT(outcome.elapsed, milliseconds(900)) << "must not wait as for a busy server";
}

TEST_F(QuarnwebNoServer, StaleSocketFailsAtOnce)
{
    // A socket file that nobody listens on, as a crashed server leaves it.
    const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const sockaddr_un address = addressOf(socketPath_);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);

    const Outcome outcome = run({"3"});
    EXPECT_EQ(outcome.output, kCannotConnect);
    EXPECT_TRUE(outcome.exitedWithZero);
    EXPECT_LT(outcome.elapsed, milliseconds(900)) << "must not wait as for a busy server";
}

// A server whose backlog is full: a first client occupies its one slot until the server takes it.
class QuarnwebBusyServer : public QuarnwebRun {
protected:
    int occupyBacklog()
    {
        const int client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(socketPath_);
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::send(client, "1", 2, 0), 2);
        return client;
    }
};

TEST_F(QuarnwebBusyServer, GivesUpAfterWaitingAboutOneSecond)
{
    FakeServer server(socketPath_, "0\0"s, Answer::Reply, 0, milliseconds(60'000));
    ASSERT_TRUE(server.ready());
    const int occupier = occupyBacklog();
    const Outcome outcome = run({"3"});
    ::close(occupier);
    EXPECT_EQ(outcome.output, kCannotConnect);
    EXPECT_TRUE(outcome.exitedWithZero);
    EXPECT_GE(outcome.elapsed, milliseconds(900));
    EXPECT_LT(outcome.elapsed, milliseconds(5000));
}

TEST_F(QuarnwebBusyServer, IsServedWhenTheServerTakesItWithinTheWait)
{
    FakeServer server(socketPath_, "2\0"s, Answer::Reply, 0, milliseconds(300));
    ASSERT_TRUE(server.ready());
    const int occupier = occupyBacklog();
    const Outcome outcome = run({"3"});
    server.finish();
    ::close(occupier);
    EXPECT_EQ(outcome.output, okPage("3"));
    EXPECT_TRUE(outcome.exitedWithZero);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"1\0"s, "3\0"s}));
}

// The administrator's list of host names on its own: names, ports, IPv6 addresses and the
// wildcard.
// Where only named users may switch (QUARN_SWITCH_NEEDS_USER=1): the user is the one the web
// server authenticated (REMOTE_USER); a header that names one counts for nothing. Looking needs
// no user; a refused switch never reaches the server.
const std::string kNamedOnly = "QUARN_SWITCH_NEEDS_USER=1";
INSTANTIATE_TEST_SUITE_P(NamedUsers, QuarnwebExchange, ::testing::Values(
    Exchange{"UserSwitches", {}, web("3", {kHost, "HTTP_X_QUARN=1", kNamedOnly, "REMOTE_USER=ann"}), "2\0"s, "3\0by web - ann\0"s, kOk3},
    Exchange{"NoUserRefused", {}, web("3", {kHost, "HTTP_X_QUARN=1", kNamedOnly}), "2\0"s, std::nullopt, kNoUser},
    Exchange{"EmptyUserRefused", {}, web("3", {kHost, "HTTP_X_QUARN=1", kNamedOnly, "REMOTE_USER="}), "2\0"s, std::nullopt, kNoUser},
    Exchange{"HeaderIsNoUser", {}, web("3", {kHost, "HTTP_X_QUARN=1", kNamedOnly, "HTTP_REMOTE_USER=ann", "HTTP_X_REMOTE_USER=ann", "HTTP_AUTHORIZATION=Basic YW5uOmFubg=="}), "2\0"s, std::nullopt, kNoUser},
    Exchange{"ReleaseRefused", {}, web("30", {kHost, "HTTP_X_QUARN=1", kNamedOnly}), "2\0"s, std::nullopt, kNoUser},
    Exchange{"AnalogRefused", {}, web("analog+1+9", {kHost, "HTTP_X_QUARN=1", kNamedOnly}), "0\0"s, std::nullopt, kNoUser},
    Exchange{"ResetRefused", {}, web("reset+1", {kHost, "HTTP_X_QUARN=1", kNamedOnly}), "0\0"s, std::nullopt, kNoUser},
    Exchange{"UserSetsAnalog", {}, web("analog+1+9", {kHost, "HTTP_X_QUARN=1", kNamedOnly, "REMOTE_USER=ann"}), "0\0"s, "analog 1 9\0by web - ann\0"s, kCgiHeader + okPage("analog 1 9")},
    Exchange{"StateNeedsNoUser", {}, web("state", {kHost, kNamedOnly}), kDocument, "state\0"s, kJsonHeader + kDocument + "\n"},
    Exchange{"NoopNeedsNoUser", {}, web("noop", {kHost, kNamedOnly}), "0\0"s, std::nullopt, kCgiHeader + okPage("noop")},
    Exchange{"BadArgumentNeedsNoUser", {}, web("81", {kHost, kNamedOnly}), "0\0"s, std::nullopt, kCgiHeader + kBadArgument},
    Exchange{"OtherSiteRefusedAsSuch", {}, web("3", {kHost, "HTTP_REFERER=http://evil.test/", kNamedOnly, "REMOTE_USER=ann"}), "2\0"s, std::nullopt, kOtherSite},
    Exchange{"UserIsNoSignOfThisSite", {}, web("3", {kHost, kNamedOnly, "REMOTE_USER=ann"}), "2\0"s, std::nullopt, kUnverified},
    Exchange{"CrossSiteSwitchStillNeedsUser", {}, web("3", {kHost, "QUARN_ALLOW_CROSS_SITE=1", kNamedOnly}), "2\0"s, std::nullopt, kNoUser},
    Exchange{"OnlyOneTurnsItOn", {}, web("3", {kHost, "HTTP_X_QUARN=1", "QUARN_SWITCH_NEEDS_USER=yes"}), "2\0"s, "3\0"s, kOk3},
    Exchange{"UserNeededOnlyUnderCgi", {"3"}, {kNamedOnly}, "2\0"s, "3\0"s, okPage("3")}),
    nameOf);

// An Origin or Referer read as a browser reads it (WHATWG URL): what it names as host and port.
struct UrlCase {
    std::string_view url;
    std::optional<std::string> site;
};

TEST(UrlHostAndPort, ReadsTheHostAsBrowsersDo)
{
    const UrlCase cases[] = {
        {"http://board.test/", "board.test"},
        {"http://board.test:8080/quarn/", "board.test:8080"},
        {"HTTP://Board.TEST:80", "board.test"},
        {"https://board.test:443/x", "board.test"},
        {"https://board.test:80/x", "board.test:80"},
        {"http://board.test:443/", "board.test:443"},
        {"http://board.test:0080/", "board.test"},
        {"http://board.test:/", "board.test"},
        {"http://board.test:65536/", std::nullopt},
        {"http://board.test:8o/", std::nullopt},
        // A backslash is a slash in an http URL: the host ends before it.
        {"http://evil.test\\@board:80/", "evil.test"},
        {"http:\\\\evil.test\\x", "evil.test"},
        {"http:/\\/evil.test/", "evil.test"},
        {"http:evil.test/", "evil.test"},
        {"https:///evil.test", "evil.test"},
        // The host follows the last "@" of the authority; an "@" further on is in the path.
        {"http://board.test:8080@evil.test/", "evil.test"},
        {"http://a@b@evil.test/", "evil.test"},
        {"http://evil.test/@board.test/", "evil.test"},
        {"http://evil.test?@board.test/", "evil.test"},
        {"http://evil.test#@board.test/", "evil.test"},
        // Escapes decoded, tabs and newlines dropped, blanks around trimmed.
        {"http://board%2Etest/", "board.test"},
        {"http://%62oard.test/", "board.test"},
        {"http://evil%2Etest%40board.test/", std::nullopt},
        {"http://boa\trd.te\nst/", "board.test"},
        {"  http://board.test/ ", "board.test"},
        {"http://bo ard.test/", std::nullopt},
        {"http://board%zz.test/", std::nullopt},
        // IPv4 numbers in any form a browser takes.
        {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
        {"http://127.1/", "127.0.0.1"},
        {"http://0x7f.0.0.1/", "127.0.0.1"},
        {"http://0177.0.0.01/", "127.0.0.1"},
        {"http://2130706433/", "127.0.0.1"},
        {"http://127.0.0.1./", "127.0.0.1"},
        {"http://256.0.0.1/", std::nullopt},
        {"http://1.2.3.4.5/", std::nullopt},
        {"http://08.0.0.1/", std::nullopt},
        {"http://[::1]:8080/", "[::1]:8080"},
        {"http://[::1/", std::nullopt},
        // Not an http URL, or nothing a browser would parse.
        {"null", std::nullopt},
        {"file:///tmp/x.html", std::nullopt},
        {"ftp://board.test/", std::nullopt},
        {"http+x://board.test/", std::nullopt},
        {"board.test", std::nullopt},
        {"http://", std::nullopt},
        {"http://@/", std::nullopt},
        {"http://b\xc3\xb6rd.test/", std::nullopt},
    };
    for (const UrlCase& c : cases)
        EXPECT_EQ(quarn::web::urlHostAndPort(c.url), c.site) << '"' << c.url << '"';
}

struct HostCase {
    std::string_view host;
    std::string_view list;
    bool https;
    bool allowed;
};

TEST(HostAllowed, MatchesNameAndPortAsListed)
{
    const HostCase cases[] = {
        {"board.test", "board.test", false, true},
        {"BOARD.Test:8080", "board.test", false, true},
        {"board.test:8080", "other.test, board.test:8080", false, true},
        {"board.test:8081", "board.test:8080", false, false},
        {"board.test", "board.test:80", false, true},
        {"board.test", "board.test:80", true, false},
        {"board.test", "board.test:443", true, true},
        {"[::1]:8080", "localhost\t[::1]", false, true},
        {"[::2]", "[::1]", false, false},
        {"evil.test", quarn::web::kDefaultAllowedHosts, false, false},
        {"localhost:631", quarn::web::kDefaultAllowedHosts, false, true},
        {"board.test.evil.test", "board.test", false, false},
        {"evil-board.test", "board.test", false, false},
        {"board.test:x", "board.test", false, false},
        {"board.test evil.test", "board.test", false, false},
        {"user@board.test", "board.test", false, false},
        {"board.test", "", false, false},
        {"", "board.test", false, false},
        {"anything.test:1", "*", false, true},
        {"", "*", false, true},
    };
    for (const HostCase& c : cases) {
        EXPECT_EQ(quarn::web::hostAllowed(c.host, c.list, c.https), c.allowed)
            << '"' << c.host << "\" in \"" << c.list << '"' << (c.https ? " over https" : "");
    }
}

// The query-to-arguments rule on its own, for the cases a process run cannot show apart.
struct QuerySplit {
    const char* query;
    std::vector<std::string> arguments;
};

TEST(ArgumentsFromQuery, SplitsOnPlusAndDecodesEachWord)
{
    const QuerySplit cases[] = {
        {"", {}},
        {"3", {"3"}},
        {"1+2", {"1", "2"}},
        {"1++2", {"1", "", "2"}},
        {"1+", {"1", ""}},
        {"a=b", {}},
        {"%3D", {"="}},
        {"%3Cb%3E", {"<b>"}},
        {"%41%62", {"Ab"}},
        {"%4", {"%4"}},
        {"%", {"%"}},
        {"5%", {"5%"}},
        {"%zz1", {"%zz1"}},
        {"%2B+%25", {"+", "%"}},
    };
    for (const QuerySplit& c : cases)
        EXPECT_EQ(quarn::web::argumentsFromQuery(c.query), c.arguments) << '"' << c.query << '"';
}

}  // namespace
