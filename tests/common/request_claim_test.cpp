// The claim a client may add after its request's NUL: read only when well-formed, so that no
// old client's bytes are ever taken for one, and built so that the message always fits.

#include "pipe_protocol.h"
#include "request_claim.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using quarn::pipe::Claim;
using quarn::pipe::claimedMessage;
using quarn::pipe::kClaimedMessageSize;
using quarn::pipe::kMessageSize;
using quarn::pipe::messageFits;
using quarn::pipe::parseClaim;

// Needed because a claim sits behind a NUL: a string built from the bare pointer would end with
// the request and lose the claim.
std::string operator""_bytes(const char* text, std::size_t size)
{
    return std::string(text, size);
}

// Hands over the full size, NULs included, as a receiver would pass on the byte count of one
// message.
std::optional<Claim> parse(const std::string& bytes)
{
    return parseClaim(bytes.data(), bytes.size());
}

TEST(RequestClaim, AWellFormedClaimAfterTheNulIsRead)
{
    struct Case {
        std::string bytes;
        Claim claim;
    };
    // The word after "by" is the kind, then comes the address, and the rest is the name, so spaces
    // in "alice smith " belong to it, even the last one. "-" stands for no address and reads back
    // as "". Address and name may both be left out, and NULs after the claim are ignored.
    const std::vector<Case> cases = {
        {"3\0by web 192.0.2.1 alice\0"_bytes, {"web", "192.0.2.1", "alice"}},
        {"3\0by web 192.0.2.1 alice\0"_bytes + std::string(30, '\0'), {"web", "192.0.2.1", "alice"}},
        {"analog 1 128\0by hub - quarn-mqtt\0"_bytes, {"hub", "", "quarn-mqtt"}},
        {"3\0by web 2001:db8::1 alice smith \0"_bytes, {"web", "2001:db8::1", "alice smith "}},
        {"3\0by web 192.0.2.1\0"_bytes, {"web", "192.0.2.1", ""}},
        {"3\0by web\0"_bytes, {"web", "", ""}},
        {"3\0by web -\0"_bytes, {"web", "", ""}},
        {"3\0by web - \x01\xff\"\0"_bytes, {"web", "", "\x01\xff\""}},  // the server makes names safe
        {"30\0by web 192.0.2.1 alice"_bytes, {"web", "192.0.2.1", "alice"}},  // no closing NUL
    };
    for (const auto& c : cases) {
        const auto claim = parse(c.bytes);
        // Must stop the test on failure, since the next line dereferences the optional.
        ASSERT_TRUE(claim) << testing::PrintToString(c.bytes);
        EXPECT_EQ(*claim, c.claim) << testing::PrintToString(c.bytes);
    }
}

TEST(RequestClaim, AnythingElseAfterTheRequestIsNoClaim)
{
    // The kind takes lower-case letters only, and 17 of them are too many, as are 65 characters
    // for an address. Two spaces in a row would mean an empty address, which has to be written
    // "-". The last case has no NUL before "by", so the whole text is the request and nothing
    // follows it.
    const std::vector<std::string> cases = {
        "3", "3\0"_bytes, "3\0\0\0\0"_bytes, "3\0garbage"_bytes, "3\0by"_bytes, "3\0by\0"_bytes, "3\0by \0"_bytes,
        "3\0by Web x\0"_bytes, "3\0BY web x\0"_bytes, "3\0by web1 x\0"_bytes, "3\0by web  alice\0"_bytes,
        "3\0 by web\0"_bytes, "3\0byweb\0"_bytes, "3\0by abcdefghijklmnopq\0"_bytes,
        "3\0by web "_bytes + std::string(65, 'a') + " alice\0"_bytes, "by web 1.2.3.4 alice"};
    for (const auto& bytes : cases)
        EXPECT_EQ(parse(bytes), std::nullopt) << testing::PrintToString(bytes);
}

TEST(RequestClaim, OnlyAClaimMakesAMessageLongerThanARequestFit)
{
    const std::string claim = "by web 192.0.2.1 alice\0"_bytes;
    EXPECT_TRUE(messageFits("3\0"_bytes.data(), 2));
    // Two bytes and kMessageSize - 2 more come to exactly kMessageSize. The bytes after the NUL
    // are no claim, but at this length that does not matter.
    const std::string padded = "5\0"_bytes + std::string(kMessageSize - 2, 'x');
    EXPECT_TRUE(messageFits(padded.data(), padded.size())) << "what always fitted still fits";
    // One byte over kMessageSize, which is enough to be refused when no claim follows the request.
    const std::string longer = "5\0"_bytes + std::string(kMessageSize - 1, '\0');
    EXPECT_FALSE(messageFits(longer.data(), longer.size())) << "longer than a request, no claim";
    // Longer than kMessageSize, but accepted because a claim follows the NUL; the zeros behind it
    // do not spoil it.
    const std::string claimed = "5\0"_bytes + claim + std::string(kMessageSize, '\0');
    EXPECT_TRUE(messageFits(claimed.data(), claimed.size()));
    // The padding alone fills kClaimedMessageSize, so the claim cannot save the message.
    const std::string tooLong = "5\0"_bytes + claim + std::string(kClaimedMessageSize, '\0');
    EXPECT_FALSE(messageFits(tooLong.data(), tooLong.size()));
    // The request and its NUL take kMessageSize + 1 bytes. In total this message is one byte
    // shorter than the accepted one above, so it is the length of the request that gets it
    // refused.
    const std::string longRequest = std::string(kMessageSize, '7') + '\0' + claim;
    EXPECT_FALSE(messageFits(longRequest.data(), longRequest.size())) << "the request itself must fit as always";
}

TEST(RequestClaim, TheBuiltMessageReadsBackAndAlwaysFits)
{
    struct Case {
        Claim given;
        Claim read;
    };
    const std::string longName(400, 'n');
    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += "\xc3\xa9";  // é: a cut must not split it
    // What cannot be sent as given is dropped, not reported: an address with a space or of 65
    // characters reads back as "" while the name survives, and a NUL inside a name is taken out,
    // as it would otherwise end the claim early.
    const std::vector<Case> cases = {
        {{"web", "192.0.2.1", "alice"}, {"web", "192.0.2.1", "alice"}},
        {{"hub", "", "quarn-mqtt"}, {"hub", "", "quarn-mqtt"}},
        {{"web", "", ""}, {"web", "", ""}},
        {{"web", "192.0.2.1 x", "alice"}, {"web", "", "alice"}},  // an address with a space is none
        {{"web", std::string(65, '1'), "alice"}, {"web", "", "alice"}},
        {{"web", "::1", "al\0ice"_bytes}, {"web", "::1", "alice"}},
    };
    for (const auto& c : cases) {
        const std::string message = claimedMessage("analog 1 255", c.given);
        // "analog 1 255" has 12 characters, so the first 13 bytes are the request and its NUL,
        // unchanged by the claim.
        EXPECT_EQ(message.substr(0, 13), "analog 1 255\0"_bytes);
        EXPECT_EQ(message.back(), '\0');
        EXPECT_EQ(parse(message), c.read) << testing::PrintToString(message);
    }
    // Both names are 400 bytes long, one of single-byte and one of two-byte characters, and have
    // to be cut to fit.
    for (const std::string& name : {longName, accented}) {
        const std::string message = claimedMessage("analog 1 255", {"web", "2001:db8::1", name});
        EXPECT_LE(message.size(), kClaimedMessageSize);
        // One byte may stay unused: when only half of a two-byte character would fit, it is left
        // out whole.
        EXPECT_GE(message.size(), kClaimedMessageSize - 1) << "the name is cut only as far as it must be";
        EXPECT_TRUE(messageFits(message.data(), message.size()));
        const auto claim = parse(message);
        ASSERT_TRUE(claim);
        EXPECT_EQ(name.substr(0, claim->name.size()), claim->name);
        // An odd length would mean half an é at the end. For the plain name the divisor is 1, so
        // the check passes at any length.
        EXPECT_EQ(claim->name.size() % (name == accented ? 2 : 1), 0u) << "cut inside a character";
    }
}

}  // namespace
