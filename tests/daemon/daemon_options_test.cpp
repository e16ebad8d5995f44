// quarnd's command line.

#include "daemon_options.h"

#include <gtest/gtest.h>

namespace quarn::daemon {
namespace {

TEST(DaemonOptions, ReadsEachOptionInBothSpellings)
{
    std::string error;
    // The defaults without any argument. -1 stands for no address given and cannot be confused
    // with a real one, as "--address=-1" is refused below.
    const auto none = parseDaemonOptions({}, error);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->settingsFile, "quarn.ini");
    EXPECT_EQ(none->address, -1);
    EXPECT_FALSE(none->simulated);
    EXPECT_TRUE(none->clientControls);

    const auto spaced = parseDaemonOptions({"--settings", "/etc/q.ini", "--address", "3", "--simulate"}, error);
    ASSERT_TRUE(spaced) << error;
    EXPECT_EQ(spaced->settingsFile, "/etc/q.ini");
    EXPECT_EQ(spaced->address, 3);
    // simulated has three states: unset without the option, {0} for a bare "--simulate", and the
    // listed numbers after "=", which may be none at all.
    EXPECT_EQ(spaced->simulated, std::vector<int>{0});

    const auto joined = parseDaemonOptions({"--settings=a b.ini", "--address=0", "--simulate=1,3"}, error);
    ASSERT_TRUE(joined) << error;
    EXPECT_EQ(joined->settingsFile, "a b.ini");
    EXPECT_EQ(joined->address, 0);
    EXPECT_EQ(joined->simulated, (std::vector<int>{1, 3}));

    // A bare "--simulate" must not take the next argument as its list, or the switch behind it
    // would be lost.
    const auto refusing = parseDaemonOptions({"--simulate", "--no-client-controls"}, error);
    ASSERT_TRUE(refusing) << error;
    EXPECT_FALSE(refusing->clientControls);

    // An empty list is accepted and differs from leaving the option out: the optional is set but
    // holds no numbers.
    const auto empty = parseDaemonOptions({"--simulate="}, error);
    ASSERT_TRUE(empty) << error;
    EXPECT_EQ(empty->simulated, std::vector<int>{});
}

TEST(DaemonOptions, RefusesWhatItCannotMeanWithTheArgumentNamed)
{
    // Addresses run from 0 to 3, so 4 is the first one refused. One bad entry, as the 9 in "1,9",
    // refuses the whole list. A switch takes no value, a shortened name is not completed, and a
    // bare file name is not taken as the settings file.
    const std::vector<std::vector<std::string>> bad = {
        {"--address", "4"}, {"--address=-1"}, {"--address", "1x"}, {"--address"}, {"--settings"},
        {"--settings="},    {"--simulate=1,9"}, {"--simulate=a"},   {"--verbose"}, {"quarn.ini"},
        {"--no-client-controls=1"}, {"--no-client-control"},
    };
    for (const auto& args : bad) {
        // Fresh for each case, so that a message left by an earlier one cannot satisfy the check
        // that this refusal has its own.
        std::string error;
        EXPECT_FALSE(parseDaemonOptions(args, error)) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
}

// The service's registration keeps the other options as given, to start the service with them.
TEST(DaemonOptions, ServiceRegistrationOnWindowsOnly)
{
    // Parsed before the platform split, so the same four command lines are used on both sides and
    // only the expected outcome differs.
    std::string error;
    const auto install =
        parseDaemonOptions({"--settings", "C:\\quarn dir\\quarn.ini", "--install-service", "--address=1"}, error);
    const auto remove = parseDaemonOptions({"--remove-service"}, error);
    const auto both = parseDaemonOptions({"--install-service", "--remove-service"}, error);
    // The marker the registration puts on the service's command line.
    const auto started = parseDaemonOptions({"--settings", "quarn.ini", "--service"}, error);
#ifdef _WIN32
    ASSERT_TRUE(started) << error;
    EXPECT_FALSE(started->installService);
    // "--service" is used up by the parser and does not turn up among the arguments to keep.
    EXPECT_EQ(started->serviceArguments, (std::vector<std::string>{"--settings", "quarn.ini"}));
    ASSERT_TRUE(install) << error;
    EXPECT_TRUE(install->installService);
    EXPECT_FALSE(install->removeService);
    EXPECT_EQ(install->settingsFile, "C:\\quarn dir\\quarn.ini");
    // "--install-service" is taken out from the middle; the others keep their order and their
    // spelling, so "--address=1" stays joined and the path with a space stays one argument.
    EXPECT_EQ(install->serviceArguments,
              (std::vector<std::string>{"--settings", "C:\\quarn dir\\quarn.ini", "--address=1"}));
    ASSERT_TRUE(remove) << error;
    EXPECT_TRUE(remove->removeService);
    // Installing and removing contradict each other, so the pair is refused even where each is
    // valid alone.
    EXPECT_FALSE(both);
#else
    // Elsewhere the service options are refused like unknown ones, also when the arguments beside
    // them are valid.
    EXPECT_FALSE(started);
    EXPECT_FALSE(install);
    EXPECT_FALSE(remove);
    EXPECT_FALSE(both);
#endif
}

}  // namespace
}  // namespace quarn::daemon
