/*
 * Tests how a reply of the channel-grant endpoint reads into a list of ChannelGrant through
 * platform::json::parse. Each GrantsCase gives the reply text and either the expected grants or a
 * fragment that the error message must contain. The expected grants are flattened to tuples so
 * that gtest can compare and print them. The cases cover key order, unknown keys, the array form
 * of a grant and of its channel type, and each way a reply is refused: wrong top-level type,
 * missing or repeated fields, and values of the wrong type.
 */
#include "channel_manager/api_response.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace brannix::channel_manager::api_response {
namespace {

// url, channelName, channelType.type, channelType.programId
using Grant = std::tuple<std::string, std::string, std::string, std::string>;

// One reply to read; `name` names the generated test, through both PrintTo and the suite's name
// generator.
struct GrantsCase {
  const char* name;
  std::string text;
  // None: the text must not read, and its error holds `error`.
  std::optional<std::vector<Grant>> grants;
  std::string error;
};

// Prints only the name, so a failing case is reported by its name rather than by its long reply
// text.
void PrintTo(const GrantsCase& c, std::ostream* out) { *out << c.name; }

class ChannelGrants : public testing::TestWithParam<GrantsCase> {};

// Reads the whole text as an array of grants. When the case expects a failure, the error message
// must contain the case's fragment, and the full message is printed if it does not.
TEST_P(ChannelGrants, ReadTheGrantReply) {
  const auto& c = GetParam();
  auto read = platform::json::parse<std::vector<ChannelGrant>>(c.text);
  if (!c.grants) {
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    return;
  }
  ASSERT_TRUE(read) << read.error().message;
  std::vector<Grant> got;
  // Flattens each grant field by field in the reply's order, so the comparison also checks that
  // the array order is kept.
  for (const auto& grant : *read) {
    got.emplace_back(grant.url, grant.channelName, grant.channelType.type,
                     grant.channelType.programId);
  }
  EXPECT_EQ(got, *c.grants);
}

// A complete grant, used as the first element of arrays and, on its own, as a top-level object
// that must be refused.
const std::string kGrantB = R"({"url":"wss://c/b","channelName":"program-log-channel-b",)"
                            R"("channelType":{"type":"program-log-channel","programId":"b"}})";

// In array_forms a grant is read from [url, channelName, channelType], with its channel type as
// either [type, programId] or an object; a two-element grant array is refused for its length. In
// one_grant_without_program_id the first grant is whole, yet the one bad grant refuses the whole
// reply.
INSTANTIATE_TEST_SUITE_P(
    Replies, ChannelGrants,
    testing::Values(
        GrantsCase{"empty_array", "[]", std::vector<Grant>{}, ""},
        GrantsCase{
            "in_array_order",
            "[" + kGrantB +
                R"(,{"channelType":{"programId":"a","type":"other"},)"
                R"("channelName":"n-a","url":"wss://c/a?t=1"}])",
            std::vector<Grant>{{"wss://c/b", "program-log-channel-b", "program-log-channel", "b"},
                               {"wss://c/a?t=1", "n-a", "other", "a"}},
            ""},
        GrantsCase{"extra_keys_skipped",
                   R"([{"url":"u","extra":{"deep":[1]},"channelName":"n",)"
                   R"("channelType":{"type":"t","programId":"p","since":null}}])",
                   std::vector<Grant>{{"u", "n", "t", "p"}}, ""},
        GrantsCase{"array_forms", R"([["u","n",["t","p"]],["v","m",{"type":"s","programId":"q"}]])",
                   std::vector<Grant>{{"u", "n", "t", "p"}, {"v", "m", "s", "q"}}, ""},
        GrantsCase{"object_instead_of_array", kGrantB, std::nullopt, "invalid type: map"},
        GrantsCase{"empty_body", "", std::nullopt, ""},
        GrantsCase{"one_grant_without_program_id",
                   "[" + kGrantB + R"(,{"url":"u","channelName":"n","channelType":{"type":"t"}}])",
                   std::nullopt, "missing field `programId`"},
        GrantsCase{"grant_without_channel_type", R"([{"url":"u","channelName":"n"}])", std::nullopt,
                   "missing field `channelType`"},
        GrantsCase{"repeated_key_in_grant",
                   R"([{"url":"u","url":"v","channelName":"n",)"
                   R"("channelType":{"type":"t","programId":"p"}}])",
                   std::nullopt, "duplicate field `url`"},
        GrantsCase{"repeated_key_in_channel_type",
                   R"([{"url":"u","channelName":"n",)"
                   R"("channelType":{"type":"t","programId":"p","programId":"q"}}])",
                   std::nullopt, "duplicate field `programId`"},
        GrantsCase{"grant_of_wrong_type", R"([7])", std::nullopt,
                   "invalid type: integer `7`, expected struct ChannelGrant"},
        GrantsCase{"channel_type_of_wrong_type",
                   R"([{"url":"u","channelName":"n","channelType":"program-log-channel"}])",
                   std::nullopt,
                   "invalid type: string \"program-log-channel\", expected struct ChannelType"},
        GrantsCase{"grant_array_too_short", R"([["u","n"]])", std::nullopt,
                   "expected struct ChannelGrant with 3 elements"},
        GrantsCase{"url_of_wrong_type", R"([{"url":1,"channelName":"n","channelType":["t","p"]}])",
                   std::nullopt, "invalid type: integer `1`, expected a string"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace brannix::channel_manager::api_response
