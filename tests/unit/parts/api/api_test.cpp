/*
 * Checks the agent API's JSON in both directions: authentication_body must build one compact
 * object, and the reply parsers must accept the forms shown and reject the rest. The
 * device-programs cases run through one parameterised test, whose expected list is nullopt when
 * parsing must fail.
 */
#include "parts/api/api.hpp"

#include <gtest/gtest.h>

namespace brannix::parts::api {
namespace {

// Six arguments give eight members, sorted by name. Version and architecture have no argument of
// their own, and the quote in the secret and the newline in the device info come back escaped.
TEST(AgentApiBody, MembersInOrderAndCompact) {
  EXPECT_EQ(authentication_body("agent-1", "s\"1", "Linux dev 6.1.0 armv7l\n", "", "ab12", "linux"),
            R"({"agentId":"agent-1","agentSecret":"s\"1","agentVersion":"1.0.16",)"
            R"("architecture":"armv7","deviceInfo":"Linux dev 6.1.0 armv7l\n","kernelConfig":"",)"
            R"("machineId":"ab12","operatingSystem":"linux"})");
}

// A reply body and its programs as (id, name, hardRealtime) in reply order, or nullopt when the
// body must be rejected.
struct ProgramsCase {
  const char* name;
  const char* body;
  std::optional<std::vector<std::tuple<std::string, std::string, bool>>> programs;
};

// Lets GoogleTest show each case by its name alone.
void PrintTo(const ProgramsCase& c, std::ostream* out) { *out << c.name; }

class DevicePrograms : public testing::TestWithParam<ProgramsCase> {};

TEST_P(DevicePrograms, ReadsTheReply) {
  auto read = platform::json::parse<GetDeviceProgramsResponse>(GetParam().body);
  // A case with no expected list passes only when parsing fails.
  if (!GetParam().programs) {
    EXPECT_FALSE(read);
    return;
  }
  ASSERT_TRUE(read) << read.error().message;
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& program : read->programs) {
    got.emplace_back(program.id, program.name, program.hardRealtime);
  }
  EXPECT_EQ(got, *GetParam().programs);
}

// Unknown or null extra members are ignored and a missing hardRealtime reads as false, yet an
// explicit null there fails. A reply may also come as nested arrays of its fields in order, and a
// missing name or a missing programs list fails.
INSTANTIATE_TEST_SUITE_P(
    Replies, DevicePrograms,
    testing::Values(
        ProgramsCase{"in_order_with_default",
                     R"({"programs":[{"id":"b","name":"B","hardRealtime":true},)"
                     R"({"id":"a","name":"A","extra":1}],"more":null})",
                     std::vector<std::tuple<std::string, std::string, bool>>{{"b", "B", true},
                                                                             {"a", "A", false}}},
        ProgramsCase{"empty_list", R"({"programs":[]})",
                     std::vector<std::tuple<std::string, std::string, bool>>{}},
        ProgramsCase{"array_forms", R"([[["x","X",true]]])",
                     std::vector<std::tuple<std::string, std::string, bool>>{{"x", "X", true}}},
        ProgramsCase{"without_name", R"({"programs":[{"id":"a","name":"A"},{"id":"b"}]})",
                     std::nullopt},
        ProgramsCase{"without_programs", R"({})", std::nullopt},
        ProgramsCase{"null_hard_realtime",
                     R"({"programs":[{"id":"a","name":"A","hardRealtime":null}]})", std::nullopt},
        ProgramsCase{"not_json", "<html>", std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The token comes back exactly as sent and unknown members are ignored. An empty channel object
// fails, and a JSON string given for AuthorizeError fails with a message naming the struct.
TEST(AgentApiReplies, AuthorizeResponseAndError) {
  auto accepted = platform::json::parse<AuthorizeResponse>(
      R"({"commandAndControlChannel":{"token":"t&=+ x","channel":"persistent://k/c2c/a"},"x":1})");
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->commandAndControlChannel.channel, "persistent://k/c2c/a");
  EXPECT_EQ(accepted->commandAndControlChannel.token, "t&=+ x");
  EXPECT_FALSE(platform::json::parse<AuthorizeResponse>(R"({"commandAndControlChannel":{}})"));
  auto wrong_kind = platform::json::parse<AuthorizeError>("\"no\"");
  ASSERT_FALSE(wrong_kind);
  EXPECT_NE(wrong_kind.error().message.find("struct AuthorizeError"), std::string::npos);
}

}  // namespace
}  // namespace brannix::parts::api
