#include "channel_manager/api.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "parts/log_capture.hpp"
#include "platform/test_servers.hpp"
#include "run_to_end.hpp"

namespace brannix::channel_manager::api {
namespace {

namespace asio = boost::asio;
using api_response::ChannelGrant;
using testing_support::LogCapture;
using testing_support::pki;
using testing_support::Recorder;
using testing_support::run_to_end;
using testing_support::silent;
using testing_support::TestServer;
using testing_support::tls_session;
using testing_support::TrustTestCa;
using testing_support::WithoutProxies;

constexpr std::string_view kAgentId = "agent-7";
constexpr std::string_view kSecret = "Zq8-hush-9Wv";
// The start of every message for a non-success status; the body's text, possibly shortened,
// follows it directly.
constexpr std::string_view kFailedStatus =
    "Get channel grants API call failed with status: Response body: ";

// url, channelName, channelType.type, channelType.programId
using Grant = std::tuple<std::string, std::string, std::string, std::string>;

// Turns grants into tuples for comparison and printing; none stays none, so a failed call and an
// empty list stay distinct.
std::optional<std::vector<Grant>> flat(const std::optional<std::vector<ChannelGrant>>& grants) {
  if (!grants) return std::nullopt;
  std::vector<Grant> out;
  for (const auto& grant : *grants) {
    out.emplace_back(grant.url, grant.channelName, grant.channelType.type,
                     grant.channelType.programId);
  }
  return out;
}

// Builds a raw HTTP/1.1 response. The Content-Type line is left out when it is empty, and
// Content-Length always equals the body's size: reply("404 Not Found", "", "") gives the status
// line, "Content-Length: 0" and no body.
std::string reply(const std::string& status_line, const std::string& content_type,
                  const std::string& body) {
  std::string text = "HTTP/1.1 " + status_line + "\r\n";
  if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ChannelApiTest : public ::testing::Test {
 protected:
  ChannelApiTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvn-grants-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so each fixture gets its own directory, which
    // the destructor removes together with everything in it.
    directory_ = ::mkdtemp(pattern.data());
    write_config(std::string(kAgentId), std::string(kSecret));
  }
  ~ChannelApiTest() override { std::filesystem::remove_all(directory_); }

  // Both values in YAML double quotes, so "\n" in them is a line break.
  void write_config(const std::string& agent_id, const std::string& secret) const {
    std::ofstream(config_path()) << "agent_id: \"" << agent_id << "\"\nagent_secret: \"" << secret
                                 << "\"\n";
  }
  [[nodiscard]] std::string config_path() const { return (directory_ / "default.yml").string(); }

  // Builds a client from the config file as it stands at this moment, with a 30-second time-out
  // unless a test needs a shorter one.
  [[nodiscard]] ChannelApiClient client_for(
      unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return ChannelApiClient(parts::config::AgentConfig(config_path()),
                            "https://127.0.0.1:" + std::to_string(port), timeout);
  }

  // Runs one grant request to completion and flattens its result.
  static std::optional<std::vector<Grant>> grants_from(ChannelApiClient& client) {
    return flat(run_to_end(client.get_channel_grants()));
  }

  // The Debug lines of the grant client, none of which may show the secret.
  static std::vector<std::string> checked_messages(const LogCapture& log) {
    // Every captured line must lack the secret and be at Debug level; the captured messages are
    // then returned for the caller's own checks.
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      EXPECT_NE(line.find(" DEBUG: "), std::string::npos) << line;
    }
    return log.messages();
  }

 private:
  TrustTestCa trust_;
  WithoutProxies without_proxies_;
  std::filesystem::path directory_;
};

// Two calls are made after the file is edited. The recorder must hold two identical requests
// carrying the identity read at construction, not the edited one.
TEST_F(ChannelApiTest, SendsTheIdentityItWasBuiltWith) {
  Recorder recorder;
  TestServer server(tls_session(pki().localhost, recorder, reply("200 OK", "", "[]")));
  auto client = client_for(server.port());
  // The file changes after the client was built; its requests keep the first identity.
  write_config("agent-edited", "edited-secret");

  for (int request = 0; request < 2; ++request) {
    EXPECT_EQ(grants_from(client), std::vector<Grant>{});
  }
  const std::string expected =
      "GET /agent/authenticated/web-socket-channels HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
      std::to_string(server.port()) +
      "\r\n"
      "Accept: application/json\r\n"
      "Agent-ID: agent-7\r\n"
      "Agent-Secret: Zq8-hush-9Wv\r\n"
      "\r\n";
  // Both requests must match byte for byte, including header order and the absence of any other
  // header.
  EXPECT_EQ(recorder.entries(), std::vector<std::string>(2, expected));
}

// `grants` is the expected result, none when the call must fail.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::optional<std::vector<Grant>> grants;
  // The one Debug message, or its beginning when `prefix_only`; empty: no line at all.
  std::string message;
  bool prefix_only = false;
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class ChannelApiReplies : public ChannelApiTest, public testing::WithParamInterface<ReplyCase> {};

// One call against a server that answers with the case's raw reply; the logged message, if any, is
// then compared whole or by its beginning.
TEST_P(ChannelApiReplies, YieldGrantsOrNone) {
  const auto& c = GetParam();
  Recorder recorder;
  TestServer server(tls_session(pki().localhost, recorder, c.reply));
  auto client = client_for(server.port());
  const LogCapture log;
  EXPECT_EQ(grants_from(client), c.grants);
  const auto messages = checked_messages(log);
  if (c.message.empty()) {
    // The streamed messages.front() is evaluated only when the expectation fails, that is, only
    // when messages is not empty.
    EXPECT_TRUE(messages.empty()) << messages.front();
    return;
  }
  ASSERT_EQ(messages.size(), 1u);
  // For prefix cases the error text that follows is not fixed, but it must not be empty.
  if (c.prefix_only) {
    EXPECT_TRUE(messages[0].starts_with(c.message)) << messages[0];
    EXPECT_GT(messages[0].size(), c.message.size()) << "no error text";
  } else {
    EXPECT_EQ(messages[0], c.message);
  }
}

// any_success_status and redirect_is_not_success show that a 2xx status succeeds while a 302 is
// not followed and counts as a refusal that quotes its body. The refusal cases expect the body as
// the client re-encodes it to UTF-8, not its raw bytes. In long_refusal the body is 1023 + 2 + 975
// = 2000 bytes; the two-byte character would end at byte 1025, past the 1024-byte limit, so only
// the 1023 'a's are kept, followed by the total size.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ChannelApiReplies,
    testing::Values(
        ReplyCase{
            "list",
            reply("200 OK", "application/json",
                  R"([{"url":"wss://c/a","channelName":"program-log-channel-a",)"
                  R"("channelType":{"type":"program-log-channel","programId":"a"}},)"
                  R"(["wss://c/b","n-b",["other","b"]]])"),
            std::vector<Grant>{{"wss://c/a", "program-log-channel-a", "program-log-channel", "a"},
                               {"wss://c/b", "n-b", "other", "b"}},
            ""},
        ReplyCase{"any_success_status", reply("203 Non-Authoritative Information", "", "[]"),
                  std::vector<Grant>{}, ""},
        ReplyCase{"object_body", reply("200 OK", "application/json", R"({"grants":[]})"),
                  std::nullopt, "Failed to deserialize response: ", true},
        ReplyCase{"empty_body", reply("200 OK", "application/json", ""), std::nullopt,
                  "Failed to deserialize response: ", true},
        ReplyCase{"grant_without_program_id",
                  reply("200 OK", "application/json",
                        R"([{"url":"u","channelName":"n","channelType":{"type":"t"}}])"),
                  std::nullopt, "Failed to deserialize response: missing field `programId`"},
        ReplyCase{
            "refusal_in_latin1",
            reply("401 Unauthorized", "text/plain; charset=ISO-8859-1", "Acc\xe8s refus\xe9 \x80"),
            std::nullopt, std::string(kFailedStatus) + "Acc\xC3\xA8s refus\xC3\xA9 \xE2\x82\xAC"},
        ReplyCase{"refusal_without_content_type",
                  reply("500 Internal Server Error", "", "caf\xC3\xA9 \xff"), std::nullopt,
                  std::string(kFailedStatus) + "caf\xC3\xA9 \xEF\xBF\xBD"},
        ReplyCase{"redirect_is_not_success", reply("302 Found", "", "[]"), std::nullopt,
                  std::string(kFailedStatus) + "[]"},
        ReplyCase{"refusal_without_body", reply("404 Not Found", "", ""), std::nullopt,
                  std::string(kFailedStatus)},
        // The connection closes before the body that the head announced is whole: judged by
        // the head's status, the unread body counting as empty.
        ReplyCase{"success_cut_short",
                  "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n[{\"url\":\"wss://c/a\"",
                  std::nullopt, "Failed to deserialize response: error reading the reply", true},
        ReplyCase{"refusal_cut_short",
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 60\r\n\r\nbusy, try",
                  std::nullopt, std::string(kFailedStatus)},
        // Only the first KiB goes into the line, cut before the character that would not fit.
        ReplyCase{"long_refusal",
                  reply("401 Unauthorized", "text/plain; charset=utf-8",
                        std::string(1023, 'a') + "\xC3\xA9" + std::string(975, 'b')),
                  std::nullopt,
                  std::string(kFailedStatus) + std::string(1023, 'a') + "... (2000 bytes)"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The body is 64 MiB plus one byte (67108864 + 1), one past what the client keeps. A 200 reply
// with a correct length therefore still fails, with the size error rather than a parse error about
// the '[' bytes.
TEST_F(ChannelApiTest, ASuccessLargerThanTheClientKeepsFailsToDeserialize) {
  const std::size_t size = (std::size_t{64} << 20) + 1;
  Recorder recorder;
  TestServer server(tls_session(pki().localhost, recorder,
                                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                    "\r\n\r\n" + std::string(size, '[')));
  auto client = client_for(server.port());
  const LogCapture log;
  EXPECT_EQ(grants_from(client), std::nullopt);
  EXPECT_EQ(
      checked_messages(log),
      std::vector<std::string>{"Failed to deserialize response: reply body larger than 64 MiB"});
}

TEST_F(ChannelApiTest, RequestsThatCannotBeSentYieldNone) {
  // An acceptor bound to port 0 gets a free port from the system and releases it when the scope
  // closes, so nothing listens there and the connect is refused.
  unsigned short closed_port = 0;
  {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  // A server that accepts and never answers, so only the client's time-out ends the request.
  TestServer silent_server([](asio::ip::tcp::socket socket) { return silent(std::move(socket)); });
  struct Case {
    const char* name;
    unsigned short port;
    std::string secret;
    std::chrono::milliseconds timeout;
    std::string error;
  };
  // The third secret holds a backslash and an n, which the YAML double quotes turn into a line
  // break; the client must refuse it as a header value before connecting.
  const std::vector<Case> cases = {
      {"refused", closed_port, std::string(kSecret), std::chrono::seconds(30),
       "Connection refused"},
      {"never answered", silent_server.port(), std::string(kSecret), std::chrono::milliseconds(300),
       "operation timed out"},
      {"secret not allowed in a header", silent_server.port(), "Zq8-hush\\n-9Wv",
       std::chrono::seconds(30), "invalid header value for \"Agent-Secret\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The config is rewritten before each client is built, because the third case needs its own
    // secret.
    write_config(std::string(kAgentId), c.secret);
    auto client = client_for(c.port, c.timeout);
    const LogCapture log;
    EXPECT_EQ(grants_from(client), std::nullopt);
    const auto messages = checked_messages(log);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("Failed to send request: ")) << messages[0];
    EXPECT_NE(messages[0].find(c.error), std::string::npos) << messages[0];
    // Checks a fragment common to every secret used here, so that not even part of a secret shows
    // in any line.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("hush"), std::string::npos) << line;
  }
  // Only the time-out case reached the silent server; the bad header was refused before it.
  EXPECT_EQ(silent_server.accepted(), 1);
}

}  // namespace
}  // namespace brannix::channel_manager::api
