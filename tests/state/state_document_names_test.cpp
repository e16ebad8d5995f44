// The state document's "names": whatever a name holds, the document stays one valid JSON line
// whose earlier fields are those of a document without names, byte for byte.

#include "state/state_document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quarn {
namespace {

using nlohmann::json;

// Names the reader would refuse are put in directly: the document must hold up on its own.
TEST(StateDocumentNames, AnyNameStaysOneStringOfValidJsonAndTheOtherFieldsStayAsTheyWere)
{
    StateSnapshot plain;
    plain.outputs[2].on = true;
    plain.outputs[2].owner = 2;
    plain.analogIn = {12, 200};
    StateSnapshot named = plain;
    const std::string hostile[] = {
        "Pump",
        "a \"quoted\" name",
        "back\\slash\\",
        "</script><script>alert(1)</script>",
        "Tom & Jerry",
        std::string("nul\0inside", 10),
        "line\r\nbreak\ttab\x1B[31m\x7F",
        "\"},\"hits\":999,\"x\":{\"",
        "Wasser\xC3\xBC \xF0\x9F\x92\xA7",
    };
    for (std::size_t i = 0; i < std::size(hostile); ++i)
        named.names.outputs[i % 8] = hostile[i];
    named.names.triggers[7] = hostile[8];
    named.names.inputs[4] = "Door";
    named.names.analogIn[1] = "Tank";
    named.names.analogOut[0] = "Fan";
    named.names.counters[1] = "Meter";

    const std::string before = stateDocument(plain);
    const std::string after = stateDocument(named);
    // Everything up to the names, which close the document, is as it was without them.
    const std::size_t namesAt = before.find(",\"names\":{");
    ASSERT_NE(namesAt, std::string::npos);
    EXPECT_EQ(before.substr(namesAt), ",\"names\":{\"outputs\":[null,null,null,null,null,null,null,null],"
                                      "\"inputs\":[null,null,null,null,null],\"analog_in\":[null,null],"
                                      "\"analog_out\":[null,null],\"counters\":[null,null],"
                                      "\"triggers\":[null,null,null,null,null,null,null,null]}}");
    EXPECT_EQ(after.substr(0, namesAt + 10), before.substr(0, namesAt + 10));
    EXPECT_EQ(after.find('\n'), std::string::npos);
    EXPECT_EQ(after.find('<'), std::string::npos) << "markup reaches a careless page only escaped";

    const json document = json::parse(after);
    EXPECT_EQ(document["hits"], 0);
    EXPECT_EQ(document["outputs"].size(), 8u);
    const json& names = document["names"];
    EXPECT_EQ(names["outputs"][0], hostile[8]) << "the ninth name went to output 1 again";
    for (std::size_t i = 1; i < 8; ++i)
        EXPECT_EQ(names["outputs"][i], hostile[i]);
    EXPECT_EQ(names["triggers"][7], hostile[8]);
    EXPECT_EQ(names["inputs"], json::parse(R"([null,null,null,null,"Door"])"));
    EXPECT_EQ(names["analog_in"], json::parse(R"([null,"Tank"])"));
    EXPECT_EQ(names["analog_out"], json::parse(R"(["Fan",null])"));
    EXPECT_EQ(names["counters"], json::parse(R"([null,"Meter"])"));
}

TEST(StateDocumentNames, WithoutNamesEveryLineIsNull)
{
    const json document = json::parse(stateDocument(StateSnapshot{}));
    const json expected = json::parse(R"({"outputs":[null,null,null,null,null,null,null,null],
        "inputs":[null,null,null,null,null],"analog_in":[null,null],"analog_out":[null,null],
        "counters":[null,null],"triggers":[null,null,null,null,null,null,null,null]})");
    EXPECT_EQ(document["names"], expected);
}

}  // namespace
}  // namespace quarn
