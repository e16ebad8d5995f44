// The window runs the local rules through the server's own life cycle, as quarnd does, and SAVE
// reads the rules file again: the new rules take over without touching the outputs, and a bad
// file keeps the rules in use and says why.

#include "rules/rule_book.h"
#include "window_fixture.h"

namespace quarn::windowtest {
namespace {

class WindowRules : public WindowFixture {
protected:
    void writeRules(const std::string& text) const
    {
        std::ofstream(dir.file("rules.conf"), std::ios::binary) << text;
    }
    // The raw input byte: input 1 is 0x10, input 2 is 0x20. A few polls pass after each change.
    void inputs(uint8_t raw)
    {
        board->setInputs({raw, 0, 0, 0, 0});
        QTest::qWait(250);
    }
};

TEST_F(WindowRules, AnEdgeFiresSaveRereadsAndABadFileKeepsTheRulesInUse)
{
    writeSettings([](ServerState& settings) {
        settings.g_InputPollTime = 50;
        settings.g_usetime[2] = 0;  // triggers 3 and 4 stay on until released
        settings.g_usetime[3] = 0;
    });
    writeRules("door: when input 1 rises do pulse trigger 3\n");
    rules::RulesLoad load = rules::loadRules(dir.file("rules.conf"));
    ASSERT_TRUE(load.ok()) << load.problem;
    start({0}, {dir.file("rules.conf"), std::move(load.rules)});
    inputs(0);  // the poll's ground
    inputs(0x10);
    ASSERT_TRUE(waitFor([&] { return lineOn(2); })) << "trigger 3 on";

    writeRules("bell: when input 2 rises do pulse trigger 4 holdoff 10ms\n");
    click(QStringLiteral("bttnSave"));
    EXPECT_TRUE(lineOn(2)) << "SAVE's reread switched output 3";
    EXPECT_EQ(runCommand(30), 2);  // release trigger 3
    inputs(0);
    inputs(0x10);  // input 1 rises: the old rule is gone
    EXPECT_FALSE(lineOn(2));
    inputs(0x30);  // input 2 rises
    EXPECT_TRUE(waitFor([&] { return lineOn(3); })) << "trigger 4 on";

    writeRules("bell: when input 2 rises do pulse trigger 4 holdoff 10ms\nbad: when input 9 rises do pulse trigger 1\n");
    ::testing::internal::CaptureStderr();
    click(QStringLiteral("bttnSave"));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the rules in use are kept.\nrules: " + dir.file("rules.conf") +
                        ", line 2: the input must be 1 to 5, not \"9\""),
              std::string::npos)
        << said;
    EXPECT_TRUE(lineOn(3));
    EXPECT_EQ(runCommand(40), 3);
    inputs(0x10);
    inputs(0x30);  // the bell rings on
    EXPECT_TRUE(waitFor([&] { return lineOn(3); })) << "trigger 4 on again";
    EXPECT_FALSE(lineOn(2));
}

}  // namespace
}  // namespace quarn::windowtest
