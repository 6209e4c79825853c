/*
 * Tests the command-and-control handler's pure helpers: building the broker socket URL from a
 * base, a channel-and-token pair and a subscription name; making subscription names; reading
 * message envelopes from JSON frames; decoding their base64 payloads to UTF-8 text; and writing
 * acknowledgements. Parameterized suites pair each input with its expected result. Each suite's
 * name lambda turns a case's name into its test name.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "parts/cc/cc_envelope.hpp"
#include "parts/cc/cc_link.hpp"
#include "platform/base64.hpp"

namespace brannix::parts::cc::cc_handler {
namespace {

// A base with no path, so each expected URL is this plus "/" and the escaped channel.
constexpr std::string_view kBase = "wss://localhost:8444";
// The query every URL here ends with, because the token is "t"; tests compare the parsed query
// against it without the leading '?'.
constexpr std::string_view kQuery = "?subscriptionType=Key_Shared&receiverQueueSize=50&token=t";

// The channel comes from the cloud: whatever bytes it holds stay in the path, so the query
// after it is always the agent's own, and the URL always parses.
struct ChannelCase {
  const char* name;
  std::string channel;
  std::string path;  // below the base, ahead of the subscription name
};

// Lets gtest print a case by name rather than dumping its raw bytes, some of which are control
// characters.
void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.name; }

class C2cSocketUrlChannel : public testing::TestWithParam<ChannelCase> {};

TEST_P(C2cSocketUrlChannel, StaysInThePath) {
  // The brace pair is channel then token; "AbCdE12345" is the subscription name, which goes after
  // the channel in the path.
  const auto url = c2c_socket_url(kBase, {GetParam().channel, "t"}, "AbCdE12345");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, std::string(kBase) + "/" + GetParam().path + "/AbCdE12345" + std::string(kQuery));
  auto parsed = boost::urls::parse_uri(*url);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Equality here shows that a '?' or '#' in the channel was escaped, so it neither starts the
  // query nor cuts it off as a fragment.
  EXPECT_EQ(parsed->encoded_query(), kQuery.substr(1));
}

// The expected paths keep unreserved characters, sub-delimiters, ':', '@' and '/' as they are.
// Every '%' becomes %25, even one followed by valid hex as in %41. Every other byte, including
// each byte of a multi-byte character, becomes uppercase %XX. The control case is built with
// length 8 so its NUL stays in the string.
INSTANTIATE_TEST_SUITE_P(
    Channels, C2cSocketUrlChannel,
    testing::Values(ChannelCase{"topic_name", "persistent://korvane/c2c/agent-1",
                                "persistent://korvane/c2c/agent-1"},
                    ChannelCase{"kept_as_is", "a-b_c.d~e!$&'()*+,;=:@f", "a-b_c.d~e!$&'()*+,;=:@f"},
                    ChannelCase{"bar_caret_brackets", "a|b^c[d]e", "a%7Cb%5Ec%5Bd%5De"},
                    ChannelCase{"backslash", "back\\slash", "back%5Cslash"},
                    ChannelCase{"stray_percent", "50%/%41/%zz", "50%25/%2541/%25zz"},
                    ChannelCase{"blanks", "odd channel\ttab", "odd%20channel%09tab"},
                    ChannelCase{"quotes", "\"double\"'single'`back`",
                                "%22double%22'single'%60back%60"},
                    ChannelCase{"query_and_fragment", "q?x=1#frag", "q%3Fx=1%23frag"},
                    ChannelCase{"angles_and_braces", "<{}>", "%3C%7B%7D%3E"},
                    ChannelCase{"non_ascii", "caf\xc3\xa9/\xff", "caf%C3%A9/%FF"},
                    ChannelCase{"control_bytes", std::string("nul\0del\x7f", 8), "nul%00del%7F"},
                    ChannelCase{"slashes_separate", "/a//b/", "/a//b/"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// '&', '=', '+', '~', '/', '?' and '%' in the token are percent-escaped and a space becomes '+',
// so the token stays one value of the third pair.
TEST(C2cSocketUrl, TokenIsFormEncodedInTheThirdOfThreePairs) {
  const std::string token = "a&b=c+d e~/?%";
  const auto url = c2c_socket_url(kBase, {"c", token}, "s");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "wss://localhost:8444/c/s?subscriptionType=Key_Shared&receiverQueueSize=50"
            "&token=a%26b%3Dc%2Bd+e%7E%2F%3F%25");
  auto parsed = boost::urls::parse_uri(*url);
  ASSERT_TRUE(parsed) << parsed.error().message();
  std::vector<std::pair<std::string, std::string>> pairs;
  // encoding_opts(true) reads '+' as a space, so the decoded token must equal the original byte
  // for byte.
  for (const auto& param : parsed->params(boost::urls::encoding_opts(true))) {
    pairs.emplace_back(param.key, param.value);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", token}};
  EXPECT_EQ(pairs, expected);
}

// The channel and subscription name are appended after the base's own path, not put in its place.
TEST(C2cSocketUrl, BaseWithAPathKeepsIt) {
  EXPECT_EQ(c2c_socket_url("wss://broker.example/ws/v2/consumer", {"c", "t"}, "s"),
            "wss://broker.example/ws/v2/consumer/c/s" + std::string(kQuery));
}

TEST(C2cSocketUrl, NoneForABaseThatIsNoUrl) {
  // A space in the host makes the base unparsable, so no URL is returned.
  EXPECT_EQ(c2c_socket_url("wss://bad host", {"c", "t"}, "s"), std::nullopt);
  EXPECT_EQ(c2c_socket_url("", {"c", "t"}, "s"), std::nullopt);
}

TEST(C2cSocketUrl, SubscriptionNamesAreFreshLettersAndDigits) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string name = new_subscription_name();
    ASSERT_EQ(name.size(), 10u);
    // The cast matters because std::isalnum is undefined for negative char values.
    for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    names.insert(name);
  }
  // Fifty distinct names out of fifty calls show each name is fresh.
  EXPECT_EQ(names.size(), 50u);
}

struct EnvelopeCase {
  const char* name;
  std::string frame;
  bool reads;
};

void PrintTo(const EnvelopeCase& c, std::ostream* out) { *out << c.name; }

class EnvelopeRead : public testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeRead, Forms) {
  // Accepted forms are an object with extra keys, in any key order, or a two-element array of id
  // then payload. Duplicate keys, a missing payload, a numeric id, a third array element and
  // non-JSON text are refused.
  auto envelope = platform::json::parse<MessageEnvelope>(GetParam().frame);
  ASSERT_EQ(envelope.has_value(), GetParam().reads) << (envelope ? "" : envelope.error().message);
  if (envelope) {
    EXPECT_EQ(envelope->messageId, "m-1");
    EXPECT_EQ(envelope->payload, "e30=");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, EnvelopeRead,
    testing::Values(
        EnvelopeCase{"broker_keys",
                     R"({"messageId":"m-1","payload":"e30=","publishTime":"2024-05-01T08:30:00Z",)"
                     R"("properties":{"a":"b"},"redeliveryCount":0})",
                     true},
        EnvelopeCase{"reversed", R"({"payload":"e30=","messageId":"m-1"})", true},
        EnvelopeCase{"array", R"(["m-1","e30="])", true},
        EnvelopeCase{"repeated_key", R"({"messageId":"m-1","payload":"e30=","payload":"e30="})",
                     false},
        EnvelopeCase{"missing_payload", R"({"messageId":"m-1"})", false},
        EnvelopeCase{"number_id", R"({"messageId":1,"payload":"e30="})", false},
        EnvelopeCase{"long_array", R"(["m-1","e30=","x"])", false},
        EnvelopeCase{"not_json", "ping", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct PayloadCase {
  const char* name;
  std::string payload;
  std::string expected;  // the text, or the error message
  bool decodes;
};

void PrintTo(const PayloadCase& c, std::ostream* out) { *out << c.name; }

class PayloadDecode : public testing::TestWithParam<PayloadCase> {};

// Only the standard alphabet with padding and no line breaks decodes; the bytes must then be valid
// UTF-8.
TEST_P(PayloadDecode, StrictStandardBase64ThenUtf8) {
  MessageEnvelope envelope{"m", GetParam().payload};
  auto text = envelope.decode_payload();
  ASSERT_EQ(text.has_value(), GetParam().decodes);
  if (text) {
    EXPECT_EQ(*text, GetParam().expected);
  } else {
    // rfind at position 0 is a starts-with test, so base64 failures match on their fixed prefix
    // whatever detail follows.
    EXPECT_EQ(text.error().message.rfind(GetParam().expected, 0), 0u) << text.error().message;
  }
}

const std::string kCommand = R"({"type":"request:program-overview","data":"é?>"})";

// In not_utf8, {"type":" is nine bytes, indices 0 to 8, so the 0xff byte sits at index 9, as the
// expected message says.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PayloadDecode,
    testing::Values(
        PayloadCase{"standard", platform::base64_encode(kCommand), kCommand, true},
        PayloadCase{"url_safe",
                    "eyJ0eXBlIjoiYSJ9-_==", "Message envelope base64 decode error: ", false},
        PayloadCase{"missing_padding", "e30", "Message envelope base64 decode error: ", false},
        PayloadCase{"line_break", "eyJ0eXBl\nIjoiYSJ9",
                    "Message envelope base64 decode error: ", false},
        PayloadCase{"not_utf8", platform::base64_encode("{\"type\":\"\xff\"}"),
                    "Could not convert decoded bytes to utf8: invalid utf-8 sequence of 1 bytes "
                    "from index 9",
                    false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Acknowledgement, ExactBytes) {
  EXPECT_EQ(acknowledgement("CAAQAw=="), R"({"ack":true,"messageId":"CAAQAw=="})");
  // The messageId is written as a JSON string, so its quote is escaped as \" and the ack key
  // always comes first.
  EXPECT_EQ(acknowledgement("a\"b"), R"({"ack":true,"messageId":"a\"b"})");
}

}  // namespace
}  // namespace brannix::parts::cc::cc_handler
