// The start options.

#include "start_options.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

// Each row is parsed by one parseStartOptions call, and both the flag and the address list are
// compared. The list is {0} even when simulation is off, so a row without --simulate still expects
// one address.
TEST(StartOptions, SimulateTakesAnOptionalAddressList)
{
    struct Case {
        QStringList arguments;
        bool simulate;
        std::vector<int> addresses;
    };
    // A bare --simulate keeps the default {0}, while "--simulate=" gives an empty list: a
    // simulation with no board at all, which the start-up tests use to reach the box about a
    // missing card.
    const Case cases[] = {
        {{"quarn"}, false, {0}},
        {{"quarn", "--simulate"}, true, {0}},
        {{"quarn", "--simulate=1,3"}, true, {1, 3}},
        {{"quarn", "--simulate=2"}, true, {2}},
        {{"quarn", "--simulate="}, true, {}},
        {{"quarn", "--other", "--simulate=3"}, true, {3}},
        {{"quarn", "simulate"}, false, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const StartOptions options = parseStartOptions(c.arguments);
        EXPECT_EQ(options.simulate, c.simulate);
        EXPECT_EQ(options.simulatedAddresses, c.addresses);
    }
}

// The refusal counts only when the whole argument matches: with "=1" added, without the dashes or
// with the last letter missing, the controls stay allowed.
TEST(StartOptions, ClientControlsAreAllowedUnlessTheOperatorRefusesThem)
{
    const std::vector<std::pair<QStringList, bool>> cases = {
        {{"quarn"}, true},
        {{"quarn", "--no-client-controls"}, false},
        {{"quarn", "--simulate", "--no-client-controls"}, false},
        {{"quarn", "--no-client-controls=1"}, true},
        {{"quarn", "no-client-controls"}, true},
        {{"quarn", "--no-client-control"}, true},
    };
    for (const auto& [arguments, allowed] : cases)
        EXPECT_EQ(parseStartOptions(arguments).clientControls, allowed) << arguments.join(' ').toStdString();
}

// As quarnd's: --rules names the file, in either form; --no-rules wins wherever it stands.
TEST(StartOptions, RulesFileUnlessNoRules)
{
    // An empty string means that no rules are in use. The last --rules wins, so a.conf followed by
    // b.conf gives b.conf, and a --rules with nothing after it names no file.
    const std::vector<std::pair<QStringList, std::string>> cases = {
        {{"quarn"}, ""},
        {{"quarn", "--rules", "rules.conf"}, "rules.conf"},
        {{"quarn", "--rules=/etc/quarn/rules.conf", "--simulate"}, "/etc/quarn/rules.conf"},
        {{"quarn", "--rules", "a.conf", "--rules", "b.conf"}, "b.conf"},
        {{"quarn", "--rules", "rules.conf", "--no-rules"}, ""},
        {{"quarn", "--no-rules", "--rules", "rules.conf"}, ""},
        {{"quarn", "--rules"}, ""},
    };
    for (const auto& [arguments, file] : cases)
        EXPECT_EQ(parseStartOptions(arguments).rulesInUse(), file) << arguments.join(' ').toStdString();
}

}  // namespace
}  // namespace quarn
