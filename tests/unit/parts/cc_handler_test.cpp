/*
 * Checks pure helpers of the command-and-control link. These are the socket URL built from a base,
 * a channel and token pair, and a subscription name; fresh subscription names; and envelope
 * parsing in object or two-element array form. Also covered are strict decoding of standard Base64
 * then UTF-8 payloads, and the exact acknowledgement text.
 */
#include <gtest/gtest.h>

#include <set>

#include "parts/cc/cc_envelope.hpp"
#include "parts/cc/cc_link.hpp"
#include "platform/base64.hpp"

namespace brannix::parts::cc::cc_handler {
namespace {

// The channel keeps its slashes and colon in the path, while the token is query-encoded. For
// example, "a&b=c+d e~" becomes "a%26b%3Dc%2Bd+e%7E", with the space turned into '+'.
TEST(C2cSocketUrl, ChannelInThePathAndQueryPairsEncoded) {
  EXPECT_EQ(c2c_socket_url("wss://localhost:8444",
                           {"persistent://korvane/c2c/agent-1", "a&b=c+d e~"}, "AbCdE12345"),
            "wss://localhost:8444/persistent://korvane/c2c/agent-1/AbCdE12345"
            "?subscriptionType=Key_Shared&receiverQueueSize=50&token=a%26b%3Dc%2Bd+e%7E");
  // What a path cannot hold is encoded, so the query stays the agent's own.
  EXPECT_EQ(c2c_socket_url("wss://localhost:8444", {"odd channel?x#y", "t"}, "s"),
            "wss://localhost:8444/odd%20channel%3Fx%23y/s"
            "?subscriptionType=Key_Shared&receiverQueueSize=50&token=t");
}

// Fifty draws must all be distinct, each ten ASCII letters or digits long.
TEST(C2cSocketUrl, SubscriptionNamesAreFreshLettersAndDigits) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string name = new_subscription_name();
    ASSERT_EQ(name.size(), 10u);
    for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 50u);
}

struct EnvelopeCase {
  const char* name;
  std::string frame;
  bool reads;
};

class EnvelopeRead : public testing::TestWithParam<EnvelopeCase> {};

// Extra keys and either key order are accepted. A repeated key, a missing payload, a numeric id,
// an array of the wrong length, and text that is not JSON are all refused.
TEST_P(EnvelopeRead, Forms) {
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

class PayloadDecode : public testing::TestWithParam<PayloadCase> {};

// Only the start of an error is compared, since rfind(expected, 0) equals 0 exactly when the
// message begins with expected. The decoder's detail after it is left free.
TEST_P(PayloadDecode, StrictStandardBase64ThenUtf8) {
  MessageEnvelope envelope{"m", GetParam().payload};
  auto text = envelope.decode_payload();
  ASSERT_EQ(text.has_value(), GetParam().decodes);
  if (text) {
    EXPECT_EQ(*text, GetParam().expected);
  } else {
    EXPECT_EQ(text.error().message.rfind(GetParam().expected, 0), 0u) << text.error().message;
  }
}

const std::string kCommand = R"({"type":"request:program-overview","data":"é?>"})";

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

// The id is copied into the JSON with escaping, so a quote in it becomes \" in the output.
TEST(Acknowledgement, ExactBytes) {
  EXPECT_EQ(acknowledgement("CAAQAw=="), R"({"ack":true,"messageId":"CAAQAw=="})");
  EXPECT_EQ(acknowledgement("a\"b"), R"({"ack":true,"messageId":"a\"b"})");
}

}  // namespace
}  // namespace brannix::parts::cc::cc_handler
