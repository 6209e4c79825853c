// The WireGuard refresh in-process against a real agent API over TLS and stand-in system tools:
// which requests reach the cloud, which tools run, what the configuration file holds afterwards,
// and every line logged on the way, in order.

#include "parts/cc/wireguard/wireguard_refresh.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parts/cc/cc_handler.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/wireguard/cloud_link.hpp"
#include "parts/cc/wireguard/wireguard_stand_ins.hpp"
#include "parts/log_capture.hpp"
#include "platform/async_mutex.hpp"
#include "platform/base64.hpp"
#include "platform/task.hpp"
#include "platform/test_servers.hpp"
#include "run_to_end.hpp"
#include "support/eventually.hpp"

namespace brannix::parts::cc::wireguard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing_support::eventually;
using testing_support::LogCapture;
using testing_support::pki;
using testing_support::run_to_end;
using testing_support::StandIns;
using testing_support::TestServer;

// The three paths the refresh calls, in the order it calls them: report the local state, fetch the
// config, then send the completion notice. AgentApiScript matches each request's path against
// these exactly.
const std::string kLocalState = "/agent/authenticated/local-state";
const std::string kConfig = "/agent/authenticated/cloud-link/config";
const std::string kNotice =
    "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";

// What a leaked configuration would show: its key, and the Base64 the cloud sent.
const std::string kPrivateKey = "kvn-private-key-4f1c";
// kConfigFile is the text the refresh should write, and kEncoded is the form the cloud sends.
// expect_no_configuration_logged searches the log for both.
const std::string kConfigFile = "[Interface]\nPrivateKey = " + kPrivateKey + "\n";
const std::string kEncoded = platform::base64_encode(kConfigFile);
// The file already present before a refresh. Cases in which the write fails or never happens
// expect these bytes to remain.
const std::string kOldFile = "[Interface]\nPrivateKey = old\n";

// The text is inserted as it is, without JSON escaping, so it must hold no quote or backslash.
// Base64 never does.
std::string config_reply(const std::string& text) {
  return R"({"wireguardConfigFile":")" + text + R"("})";
}

// With the defaults, a path scripted as {} answers 200 with an empty JSON object.
// config_refused_touches_nothing relies on this for its local-state path.
struct Answer {
  std::string status = "200 OK";
  std::string body = "{}";
};

// The agent API over TLS: each path answers with its scripted status and body (404 for a path
// without one), and every request is kept whole.
class AgentApiScript {
 public:
  // server_ is constructed last, so answers_, tls_ and recorder_ are ready before the first
  // session can run.
  explicit AgentApiScript(std::map<std::string, Answer> answers)
      : answers_(std::move(answers)),
        tls_(testing_support::server_tls_context(pki().localhost)),
        server_([this](tcp::socket socket) { return session(std::move(socket)); }) {}

  // The port is whichever one TestServer bound, so parallel fixtures do not collide.
  [[nodiscard]] std::string base_url() const {
    return "https://localhost:" + std::to_string(server_.port());
  }
  [[nodiscard]] std::vector<std::string> requests() const { return recorder_.entries(); }
  // "METHOD path" of each request, in arrival order.
  [[nodiscard]] std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& request : requests()) {
      const auto end = request.find(" HTTP/1.1\r\n");
      lines.push_back(request.substr(0, end));
    }
    return lines;
  }

 private:
  // Each connection carries exactly one request: handshake, read, record, reply, close. The
  // reply's "Connection: close" tells the client not to reuse the connection.
  asio::awaitable<void> session(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    const std::string request = co_await testing_support::read_request(stream);
    recorder_.add(request);
    // The path is the text between the first and second spaces of the request line. Any query
    // string would stay part of it and then match no scripted path.
    const auto path_start = request.find(' ') + 1;
    const auto path = request.substr(path_start, request.find(' ', path_start) - path_start);
    const auto found = answers_.find(path);
    // A path with no scripted answer gets a 404 with an empty object, which is what the
    // unreachable-path cases see.
    const Answer answer = found != answers_.end() ? found->second : Answer{"404 Not Found", "{}"};
    // Content-Length counts the bytes of the body, so the client reads exactly the body and stops.
    const std::string reply =
        "HTTP/1.1 " + answer.status + "\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
    // as_tuple returns the shutdown's error instead of throwing it. A client that closes first
    // therefore does not end the session with an exception.
    co_await asio::async_write(stream, asio::buffer(reply), asio::use_awaitable);
    (void)co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  std::map<std::string, Answer> answers_;
  std::shared_ptr<asio::ssl::context> tls_;
  // Requests are added here from the server's thread and read back by the test through requests().
  testing_support::Recorder recorder_;
  // Last: its thread stops before what the sessions use goes.
  TestServer server_;
};

// A working directory holding the agent's configuration, a directory standing in for
// /etc/wireguard, working stand-in tools on the PATH, and the log captured.
class Refresh : public testing::Test {
 protected:
  // The config file's agent_id and agent_secret are the values
  // RequestsCarryTheIdentityTheRoutesAndNoNoticeBody expects in the headers. The refresh finds the
  // file only because the working directory is changed to work_.
  Refresh() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvn-wg-XXXXXX").string();
    work_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(work_ / "config");
    std::filesystem::create_directories(work_ / "wireguard");
    std::ofstream(work_ / "config" / "default.yml")
        << "agent_id: \"agent-1\"\nagent_secret: \"secret-1\"\ndevice_name: \"Line 1\"\n";
    std::filesystem::current_path(work_);
    tools_.add_working_tools();
  }
  // The previous working directory is restored before work_ is deleted, so the process is never
  // left inside a removed directory.
  ~Refresh() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(work_);
  }

  // Points the refresh at the scripted server and at a file under work_. The restart pause is
  // shortened to kPause, and TheInterfaceStaysDownForThePause checks it as a lower bound.
  [[nodiscard]] Endpoints endpoints(const AgentApiScript& api) const {
    Endpoints endpoints;
    endpoints.api_base_url = api.base_url();
    endpoints.wireguard_config_path = config_path();
    endpoints.wireguard_restart_pause = kPause;
    return endpoints;
  }

  [[nodiscard]] std::string config_path() const { return (work_ / "wireguard" / "korvane0.conf"); }

  // The chmod after writing sets the mode exactly, whatever the umask gave the new file. Cases
  // then check that a rewrite keeps this mode.
  void write_old_file(mode_t mode) const {
    std::ofstream(config_path()) << kOldFile;
    ::chmod(config_path().c_str(), mode);
  }

  // nullopt means the file could not be opened. This keeps "no file" apart from an empty file,
  // which empty_config_writes_an_empty_file expects.
  [[nodiscard]] std::optional<std::string> file_content() const {
    std::ifstream in(config_path());
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Masking with 07777 drops the file-type bits: a regular file with st_mode 0100600 yields 0600.
  [[nodiscard]] mode_t file_mode() const {
    struct stat info {};
    ::stat(config_path().c_str(), &info);
    return info.st_mode & 07777;
  }

  // Nothing of the configuration, encoded or decoded, reaches the log.
  void expect_no_configuration_logged() const {
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.find(kPrivateKey), std::string::npos) << line;
      // Searching for only the first 16 characters also catches a log line that quotes a truncated
      // prefix of the encoded config.
      EXPECT_EQ(line.find(kEncoded.substr(0, 16)), std::string::npos) << line;
    }
  }

  static constexpr std::chrono::milliseconds kPause{200};

  // First: the test CA is made with the openssl tool while the real PATH still holds.
  testing_support::TrustTestCa trust_;
  // Members are built in declaration order, so PATH is swapped only after trust_ exists. They are
  // destroyed in reverse, so PATH comes back before trust_ goes.
  StandIns tools_;
  // Captures Info and above; the expected message lists below contain only those lines.
  LogCapture log_{platform::log::Level::Info};

 private:
  // Member initializers run before the constructor body, so this records the directory the test
  // started in, before the body changes it.
  std::filesystem::path previous_ = std::filesystem::current_path();
  std::filesystem::path work_;
};

// Only the route listing ran: the refresh stopped before touching the interface.
const std::vector<std::string> kRouteCall = {"ip --json route list"};
const std::vector<std::string> kRestartCalls = {"ip --json route list",
                                                "ip link show korvane0",
                                                "sudo wg-quick down korvane0",
                                                "wg-quick down korvane0",
                                                "sudo wg-quick up korvane0",
                                                "wg-quick up korvane0",
                                                "sudo sysctl net.ipv4.ip_forward=1",
                                                "sysctl net.ipv4.ip_forward=1"};

// The exact log lines the cases expect, compared in order with log_.messages().
const std::string kInitiating = "Initiating request to get latest Wireguard config.";
const std::string kInformed = "Informed cloud of local system state.";
const std::string kDown = "Bringing down interface korvane0";
const std::string kUpdated = "Wireguard interface configuration file updated successfully";
const std::string kNotUpdated = "Could not update local Wireguard interface configuration file";
const std::string kUp = "Bringing up interface korvane0";
const std::string kEnsuring = "Ensuring packet forwarding is enabled";
const std::string kForwarding = "Kernel packet forwarding enabled";
const std::string kRestarted = "Wireguard interface restarted successfully";
const std::string kNotRestarted = "Could not restart the local Wireguard interface";
const std::string kNoticeTaken =
    "Informed cloud that the latest relay configuration requests have been met.";

// Joins the groups in order. For example, {{a,b}, kApplied, {c}} yields a, b, then the six applied
// lines, then c.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct RefreshCase {
  const char* name;
  std::map<std::string, Answer> answers;
  // Stand-ins that differ from working tools.
  std::map<std::string, std::string> tools;
  // The file before the refresh, with this mode; none for no file.
  std::optional<mode_t> old_mode;
  // Expected results: the request lines, the tool calls and the log messages, each in order.
  std::vector<std::string> requests;
  std::vector<std::string> calls;
  std::vector<std::string> messages;
  // The file afterwards (none: absent) and its mode.
  std::optional<std::string> content;
  // mode is compared only when content is set, so cases that leave no file put 0 here.
  mode_t mode;
};

// Makes gtest print a failing parameter by its case name rather than by its bytes.
void PrintTo(const RefreshCase& c, std::ostream* out) { *out << c.name; }

const std::vector<std::string> kAllRequests = {"POST " + kLocalState, "GET " + kConfig,
                                               "POST " + kNotice};
const std::vector<std::string> kNoNotice = {"POST " + kLocalState, "GET " + kConfig};
// The two sequences differ only in the update line and the final line. The interface is still
// taken down and brought up when the write fails.
const std::vector<std::string> kApplied = {kDown,     kUpdated,    kUp,
                                           kEnsuring, kForwarding, kRestarted};
const std::vector<std::string> kNotApplied = {kDown,     kNotUpdated, kUp,
                                              kEnsuring, kForwarding, kNotRestarted};

// The status of the report and of the notice can be changed per case. Each path's body stays an
// empty object, and the config answer is always 200.
std::map<std::string, Answer> answering(std::string config_body, std::string local = "200 OK",
                                        std::string notice = "200 OK") {
  return {{kLocalState, {std::move(local), "{}"}},
          {kConfig, {"200 OK", std::move(config_body)}},
          {kNotice, {std::move(notice), "{}"}}};
}

class RefreshRuns : public Refresh, public testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshRuns, RequestsToolsFileAndLog) {
  const auto& c = GetParam();
  for (const auto& [name, body] : c.tools) tools_.add(name, body);
  // write_old_file runs before the refresh, so a case's old_mode checks whether the mode survives
  // a rewrite.
  if (c.old_mode) write_old_file(*c.old_mode);
  AgentApiScript api(c.answers);

  // run_to_end drives the refresh coroutine to completion before anything is checked.
  run_to_end(refresh_wireguard_config(endpoints(api)));

  EXPECT_EQ(api.request_lines(), c.requests);
  EXPECT_EQ(tools_.calls(), c.calls);
  EXPECT_EQ(log_.messages(), c.messages);
  EXPECT_EQ(file_content(), c.content);
  if (c.content) {
    EXPECT_EQ(file_mode(), c.mode);
  }
  expect_no_configuration_logged();
}

// The cases show that a refused report still leads to fetching and applying the config. A refused
// config fetch, or a body that fails to parse, ends the refresh after the route listing. A config
// that fails to decode still restarts with the old file but sends no notice. A missing interface
// skips only the bring-down.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RefreshRuns,
    testing::Values(
        RefreshCase{"applies_a_new_file_owner_only_and_notifies",
                    answering(config_reply(kEncoded)),
                    {},
                    std::nullopt,
                    kAllRequests,
                    kRestartCalls,
                    concat({{kInitiating, kInformed}, kApplied, {kNoticeTaken}}),
                    kConfigFile,
                    0600},
        RefreshCase{"refused_report_still_applies_and_an_old_file_keeps_its_mode",
                    answering(config_reply(kEncoded), "500 Internal Server Error"),
                    {},
                    0644,
                    kAllRequests,
                    kRestartCalls,
                    concat({{kInitiating,
                             "KVN-E10011 - Cannot notify the server of the local "
                             "system state. Status code of 500."},
                            kApplied,
                            {kNoticeTaken}}),
                    kConfigFile,
                    0644},
        RefreshCase{"config_refused_touches_nothing",
                    {{kLocalState, {}}, {kConfig, {"404 Not Found", "{}"}}},
                    {},
                    0640,
                    kNoNotice,
                    kRouteCall,
                    {kInitiating, kInformed,
                     "KVN-E10015 - Could not make successful API request to get latest Wireguard "
                     "config.. Status code of 404."},
                    kOldFile,
                    0640},
        RefreshCase{"undecodable_config_restarts_with_the_old_file_and_sends_no_notice",
                    answering(config_reply("%%%")),
                    {},
                    0600,
                    kNoNotice,
                    kRestartCalls,
                    concat({{kInitiating, kInformed}, kNotApplied}),
                    kOldFile,
                    0600},
        RefreshCase{"config_with_stray_bits_is_not_written",
                    answering(config_reply("QR==")),
                    {},
                    std::nullopt,
                    kNoNotice,
                    kRestartCalls,
                    concat({{kInitiating, kInformed}, kNotApplied}),
                    std::nullopt,
                    0},
        RefreshCase{"empty_config_writes_an_empty_file",
                    answering(config_reply("")),
                    {},
                    0600,
                    kAllRequests,
                    kRestartCalls,
                    concat({{kInitiating, kInformed}, kApplied, {kNoticeTaken}}),
                    "",
                    0600},
        RefreshCase{"array_form_applies",
                    answering("[\"" + kEncoded + "\"]"),
                    {},
                    std::nullopt,
                    kAllRequests,
                    kRestartCalls,
                    concat({{kInitiating, kInformed}, kApplied, {kNoticeTaken}}),
                    kConfigFile,
                    0600},
        RefreshCase{"body_without_the_key_ends_the_refresh",
                    answering(R"({"config":"x"})"),
                    {},
                    std::nullopt,
                    kNoNotice,
                    kRouteCall,
                    {kInitiating, kInformed,
                     "Could not read the latest Wireguard config: missing field "
                     "`wireguardConfigFile`"},
                    std::nullopt,
                    0},
        RefreshCase{
            "repeated_key_ends_the_refresh",
            answering(R"({"wireguardConfigFile":"","wireguardConfigFile":")" + kEncoded + "\"}"),
            {},
            std::nullopt,
            kNoNotice,
            kRouteCall,
            {kInitiating, kInformed,
             "Could not read the latest Wireguard config: duplicate field "
             "`wireguardConfigFile`"},
            std::nullopt,
            0},
        RefreshCase{"bare_string_body_is_not_quoted",
                    answering("\"" + kEncoded + "\""),
                    {},
                    std::nullopt,
                    kNoNotice,
                    kRouteCall,
                    {kInitiating, kInformed,
                     "Could not read the latest Wireguard config: invalid type: string, expected "
                     "struct CloudLinkGetWireguardConfigResponse"},
                    std::nullopt,
                    0},
        RefreshCase{"refused_notice",
                    answering(config_reply(kEncoded), "200 OK", "500 Internal Server Error"),
                    {},
                    std::nullopt,
                    kAllRequests,
                    kRestartCalls,
                    concat({{kInitiating, kInformed},
                            kApplied,
                            {"KVN-E10002 - Unhandled/unknown authentication error."}}),
                    kConfigFile,
                    0600},
        RefreshCase{"unreadable_routing_table_sends_nothing",
                    answering(config_reply(kEncoded)),
                    {{"ip", "exit 1\n"}},
                    std::nullopt,
                    {},
                    kRouteCall,
                    {kInitiating,
                     "Could not gather the local routing table: ip --json route list did not "
                     "succeed"},
                    std::nullopt,
                    0},
        RefreshCase{"missing_interface_goes_on",
                    answering(config_reply(kEncoded)),
                    {{"ip", "[ \"$1\" = --json ] && echo '[]'\n[ \"$1\" = --json ]\n"}},
                    std::nullopt,
                    kAllRequests,
                    {"ip --json route list", "ip link show korvane0", "sudo wg-quick up korvane0",
                     "wg-quick up korvane0", "sudo sysctl net.ipv4.ip_forward=1",
                     "sysctl net.ipv4.ip_forward=1"},
                    concat({{kInitiating, kInformed, kDown,
                             "Could not find interface korvane0 to bring down."},
                            {kApplied.begin() + 1, kApplied.end()},
                            {kNoticeTaken}}),
                    kConfigFile,
                    0600},
        RefreshCase{"failed_bring_up_sends_no_notice",
                    answering(config_reply(kEncoded)),
                    {{"wg-quick", "[ \"$1\" = down ] && exit 0\necho 'no peer' >&2\nexit 1\n"}},
                    std::nullopt,
                    kNoNotice,
                    kRestartCalls,
                    {kInitiating, kInformed, kDown, kUpdated, kUp,
                     "KVN-E10013 - Could not bring up the Wireguard interface.. no peer\n",
                     kEnsuring, kForwarding, kNotRestarted},
                    kConfigFile,
                    0600}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Checks headers and bodies rather than outcomes. The route table sent in the report renames ip's
// dst and dev fields to destination and device.
TEST_F(Refresh, RequestsCarryTheIdentityTheRoutesAndNoNoticeBody) {
  AgentApiScript api(answering(config_reply(kEncoded)));
  run_to_end(refresh_wireguard_config(endpoints(api)));
  const auto requests = api.requests();
  // Asserting three requests first keeps requests[2] within bounds. The log is printed to explain
  // a shortfall.
  ASSERT_EQ(requests.size(), 3u) << testing::PrintToString(log_.messages());
  const std::string headers =
      "Content-Type: application/json\r\nAccept: application/json\r\n"
      "Agent-Id: agent-1\r\nAgent-Secret: secret-1\r\n";
  for (const auto& request : requests) {
    EXPECT_NE(request.find(headers), std::string::npos) << request;
  }
  const std::string routes =
      R"({"localRouteTable":[{"destination":"default","gateway":"10.0.0.1","device":"eth0"}]})";
  // The report's body follows the blank line and must end the request. This shows the route JSON
  // is sent unpadded.
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n" + routes)) << requests[0];
  // The notice ends right after its headers and the blank line, and has no Content-Length: it is a
  // POST with no body.
  EXPECT_TRUE(requests[2].ends_with(headers + "\r\n")) << requests[2];
  EXPECT_EQ(requests[2].find("Content-Length"), std::string::npos) << requests[2];
}

// Here the report fails with a transport error instead of a status, and the refresh still tries
// the fetch. It stops only when the fetch fails too, so no tool beyond the route listing runs.
TEST_F(Refresh, ACloudThatCannotBeReachedEndsTheRefreshAfterTheReport) {
  std::optional<Endpoints> unreachable;
  {
    // A port that was just ours and now refuses.
    AgentApiScript gone({});
    // The server is destroyed at the end of this block, so the URL names a port that now refuses
    // connections.
    unreachable = endpoints(gone);
  }
  run_to_end(refresh_wireguard_config(*unreachable));
  const auto messages = log_.messages();
  ASSERT_EQ(messages.size(), 3u) << testing::PrintToString(messages);
  EXPECT_EQ(messages[0], kInitiating);
  EXPECT_TRUE(messages[1].starts_with(
      "KVN-E10011 - Cannot notify the server of the local system state.. Error: "))
      << messages[1];
  EXPECT_TRUE(
      messages[2].starts_with("KVN-E10015 - Could not make successful API request to get "
                              "latest Wireguard config.. Error: "))
      << messages[2];
  EXPECT_EQ(tools_.calls(), kRouteCall);
}

// Calls update_wireguard_config directly with the encoded config. The elapsed time must reach
// kPause, the time the interface stays down between down and up.
TEST_F(Refresh, TheInterfaceStaysDownForThePause) {
  AgentApiScript api(answering(config_reply(kEncoded)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_to_end(update_wireguard_config(kEncoded, endpoints(api))));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPause);
}

// The config path's parent directory does not exist. The update must report failure and log the
// not-updated line without creating the directory or the file.
TEST_F(Refresh, AMissingDirectoryIsNotCreated) {
  AgentApiScript api(answering(config_reply(kEncoded)));
  auto settings = endpoints(api);
  settings.wireguard_config_path =
      (std::filesystem::path(config_path()).parent_path() / "absent" / "korvane0.conf");
  EXPECT_FALSE(run_to_end(update_wireguard_config(kEncoded, settings)));
  EXPECT_TRUE(log_.saw(kNotUpdated));
  EXPECT_FALSE(std::filesystem::exists(settings.wireguard_config_path));
}

struct WindowCase {
  const char* name;
  int hour;
  int minute;
  int second;
  bool quiet;
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class QuietWindow : public testing::TestWithParam<WindowCase> {};

// Only the time-of-day fields are set. The cases place the window at 05:00:00 up to but not
// including 05:03:00, and show that a matching minute in another hour (17:01) is outside it.
TEST_P(QuietWindow, CoversFiveOClockToThreePast) {
  std::tm local{};
  local.tm_hour = GetParam().hour;
  local.tm_min = GetParam().minute;
  local.tm_sec = GetParam().second;
  EXPECT_EQ(in_quiet_window(local), GetParam().quiet);
}

INSTANTIATE_TEST_SUITE_P(Times, QuietWindow,
                         testing::Values(WindowCase{"before", 4, 59, 59, false},
                                         WindowCase{"opening", 5, 0, 0, true},
                                         WindowCase{"last_second", 5, 2, 59, true},
                                         WindowCase{"closing", 5, 3, 0, false},
                                         WindowCase{"other_hour_same_minute", 17, 1, 0, false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// TZ holds a zone in which the local time is now `seconds` past midnight, whatever the hour is
// in UTC; the old value comes back afterwards.
class LocalTimeIs {
 public:
  // Example: at 01:00 UTC (now = 3600) with seconds = 18090 (05:01:30), west = ((3600 - 18090) %
  // 86400 + 86400) % 86400 = 71910, and the zone is "KVN+19:58:30". Local time is then 3600 -
  // 71910, which wraps to 18090.
  explicit LocalTimeIs(long seconds) {
    if (const char* value = std::getenv("TZ")) saved_ = value;
    // time_t counts seconds since the epoch in UTC, and a POSIX day is 86400 seconds long, so this
    // is the UTC time of day.
    const long now = static_cast<long>(std::time(nullptr) % 86400);
    // A POSIX zone's offset counts west of UTC: local time is UTC minus the offset.
    const long west = ((now - seconds) % 86400 + 86400) % 86400;
    const std::string zone = "KVN+" + std::to_string(west / 3600) + ":" +
                             std::to_string(west / 60 % 60) + ":" + std::to_string(west % 60);
    ::setenv("TZ", zone.c_str(), 1);
  }
  // tzset runs after the restore so that later local-time conversions in the process see the old
  // zone again.
  ~LocalTimeIs() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalTimeIs(const LocalTimeIs&) = delete;
  LocalTimeIs& operator=(const LocalTimeIs&) = delete;

 private:
  // nullopt records that TZ was unset, so the destructor unsets it instead of setting it to an
  // empty string.
  std::optional<std::string> saved_;
};

TEST_F(Refresh, TheCommandInTheQuietWindowOfLocalTimeOnlyResponds) {
  struct Case {
    const char* name;
    long local;
    bool runs;
  };
  // A minute and more from either edge of the window, so the test's own run time cannot carry
  // it across; the edges themselves are QuietWindow's.
  const std::vector<Case> cases = {{"inside", 5 * 3600 + 90, false},
                                   {"after", 5 * 3600 + 4 * 60 + 30, true}};
  // A fresh server and zone for each case. The zone is declared after api, so it is destroyed
  // first and TZ is restored before the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentApiScript api(answering(config_reply(kEncoded)));
    const LocalTimeIs zone(c.local);
    // The log accumulates across both cases, so only messages from index before onward belong to
    // the current case.
    const std::size_t before = log_.messages().size();
    run_to_end(handle_request_to_get_latest_wireguard_config(endpoints(api)));
    const auto messages = log_.messages();
    ASSERT_GT(messages.size(), before);
    EXPECT_EQ(messages[before], "Responding to request to get latest Wireguard config.");
    if (c.runs) {
      EXPECT_EQ(api.request_lines(), kAllRequests);
      EXPECT_EQ(messages.back(), kNoticeTaken);
    } else {
      // Inside the window, the responding line is the only new message, and no request reached the
      // API.
      EXPECT_EQ(messages.size(), before + 1) << testing::PrintToString(messages);
      EXPECT_TRUE(api.requests().empty());
    }
  }
}

// The agent's run time in small: a pool of threads, stopped and kept at the end, never destroyed
// (a blocking-pool thread may still post to it; see run_to_end.hpp). Kept where the leak
// checker sees it: no other thread need hold it at the end.
class Pool {
 public:
  // A concurrency hint of 2 matches the two threads that run the context. The work guard keeps
  // run() from returning while the context is idle.
  Pool() : context_(kept()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_->run(); });
  }
  // stop() makes run() return, and clearing the jthreads joins them. The io_context itself is
  // never deleted.
  ~Pool() {
    context_->stop();
    threads_.clear();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  [[nodiscard]] platform::Executor executor() const { return context_->get_executor(); }

 private:
  // Each context stays reachable from a static vector that is never freed, so it outlives every
  // thread and stays visible to the leak checker.
  static asio::io_context* kept() {
    static auto* pools = new std::vector<asio::io_context*>;
    pools->push_back(new asio::io_context(2));
    return pools->back();
  }

  asio::io_context* context_;
  // Declared after context_, so it is initialized from a pointer that is already set.
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_->get_executor()};
  std::vector<std::jthread> threads_;
};

TEST_F(Refresh, TheCommandReturnsWhileItsRefreshRuns) {
  // The bring-down waits until the test opens the gate.
  const std::string gate = (std::filesystem::current_path() / "gate").string();
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Only "down" waits on the gate; "up" falls through to exit 0.
  tools_.add("wg-quick", "[ \"$1\" = down ] && read line < '" + gate + "'\nexit 0\n");
  AgentApiScript api(answering(config_reply(kEncoded)));
  Pool pool;

  auto dispatched = asio::co_spawn(
      asio::make_strand(pool.executor()),
      parse_and_switch_message(R"({"type":"wireguard:let-latest-config","data":{"x":1}})", nullptr,
                               nullptr, endpoints(api)),
      asio::use_future);
  // The dispatch's future becoming ready while the bring-down is still held shows that the command
  // returns without waiting for its refresh.
  ASSERT_EQ(dispatched.wait_for(testing_support::patience()), std::future_status::ready);
  dispatched.get();
  EXPECT_TRUE(log_.saw("Responding to request to get latest Wireguard config."));
  ASSERT_TRUE(eventually([&] { return log_.saw(kDown); }));
  // While the bring-down is held, the file has not yet been written.
  EXPECT_FALSE(log_.saw(kUpdated));

  std::ofstream(gate) << "go\n";
  ASSERT_TRUE(eventually([&] { return log_.saw(kNoticeTaken); }))
      << testing::PrintToString(log_.messages());
  EXPECT_FALSE(log_.saw("A message with an unsupported type arrived."));
}

// The checker starts in autonomous mode. Its first pass authenticates, moves to online and starts
// one refresh. A second authenticate request shows that a later pass ran without starting another.
TEST_F(Refresh, EachChangeToOnlineStartsOneRefresh) {
  auto answers = answering(config_reply(kEncoded));
  // Scripted so that authentication succeeds and the checker can move from autonomous to online.
  answers["/agent/authenticate"] = {"200 OK",
                                    R"({"commandAndControlChannel":{"channel":"c","token":"t"}})"};
  AgentApiScript api(answers);
  auto mode = std::make_shared<platform::AsyncMutex<cc_global::ConnectionMode>>(
      cc_global::ConnectionMode::Autonomous);
  Pool pool;
  platform::spawn(pool.executor(), "online-state checker",
                  cc_handler::periodically_check_online_state(mode, endpoints(api)));

  const auto count = [this](const std::string& message) {
    const auto messages = log_.messages();
    return std::count(messages.begin(), messages.end(), message);
  };
  const auto authentications = [&api] {
    const auto lines = api.request_lines();
    return std::count(lines.begin(), lines.end(), "POST /agent/authenticate");
  };
  ASSERT_TRUE(eventually([&] { return count(kNoticeTaken) == 1; }))
      << testing::PrintToString(log_.messages());
  // The next pass, 4 seconds on, finds the agent online already and starts nothing.
  ASSERT_TRUE(eventually([&] { return authentications() >= 2; }));
  const auto messages = log_.messages();
  const auto online = std::find(messages.begin(), messages.end(),
                                "Transitioning from autonomous mode to online mode.");
  ASSERT_NE(online, messages.end());
  // kInitiating must be the message directly after the transition line: a distance of 1 in the
  // captured log.
  EXPECT_EQ(std::find(messages.begin(), messages.end(), kInitiating) - online, 1);
  EXPECT_EQ(count(kInitiating), 1);
  EXPECT_EQ(count("Transitioning from autonomous mode to online mode."), 1);
}

}  // namespace
}  // namespace brannix::parts::cc::wireguard
