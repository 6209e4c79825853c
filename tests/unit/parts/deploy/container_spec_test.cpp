/*
 * Tests container_spec together with create_program_container and start_program_container against
 * a scripted engine server. Each case edits a sample manifest, builds the spec and runs both
 * coroutines to completion with run_to_end. It then compares the raw HTTP requests the server
 * recorded, and the log lines captured, with exact strings. Success cases fix the create body byte
 * for byte, the percent-encoded program id in the query and in the start path, and a log that ends
 * with the start message. Failure cases fix the returned status and the logged engine message.
 */
#include "parts/deploy/container_spec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "parts/log_capture.hpp"
#include "platform/engine_server.hpp"
#include "run_to_end.hpp"

namespace brannix::parts::deploy {
namespace {

using testing_support::EngineServer;
using testing_support::json_reply;
using testing_support::LogCapture;
using testing_support::Reply;
using testing_support::run_to_end;

// The create reply carries an Id and Warnings. The test expects that Id back from create, while
// start addresses the container by name.
const Reply kCreated = json_reply("201 Created", R"({"Id":"c0ffee","Warnings":["ignored"]})");
// Start answers 204 with no body.
const Reply kStarted{{"HTTP/1.1 204 No Content\r\n\r\n"}};

// The program id "p-1" names the container and ends the bind path. "counter:2" follows the
// registry prefix in the image.
manifest::DeploymentManifest sample_manifest() {
  manifest::DeploymentManifest m;
  m.deviceName = "Line 3";
  m.buildId = "b-1";
  m.registry = {"registry.local:5000", "dev", "s3cret"};
  m.program = {"p-1", "Counter", "https://cdn.local/p-1.zip", "counter:2"};
  m.accessibility = {true, "http://localhost:8080", "icon.png"};
  return m;
}

// The API version "1.43" shows up as the "/v1.43/" prefix in each request path.
DockerManager manager_for(const EngineServer& engine) {
  return DockerManager(platform::docker::Client(platform::docker::Settings{
                           engine.endpoint(), std::chrono::seconds(5), "1.43"}),
                       testing::TempDir() + "kvn-unused-log-positions");
}

// Takes everything after the blank line that ends the headers. A request without that blank line
// gives a marker that no expected body equals.
std::string body_of(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? "<no head end>" : request.substr(end + 4);
}

// Returns the request line, for example "POST /v1.43/containers/p-1/start HTTP/1.1".
std::string line_of(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// The defaults match sample_manifest and the usual prefix and directory, so each case names only
// what it changes. change does nothing by default.
struct SpecCase {
  const char* name;
  std::function<void(manifest::DeploymentManifest&)> change = [](auto&) {};
  bool hard_realtime = false;
  std::string registry_prefix = "registry.local:5000/";
  std::string programs_directory = "/opt/korvane/programs";
  // The program id as the create query and the start path carry it.
  std::string encoded_id = "p-1";
  std::string body;
  // These lines are logged before the "Container started successfully." line that every case ends
  // with.
  std::vector<std::string> log;
};

void PrintTo(const SpecCase& c, std::ostream* out) { *out << c.name; }

class ContainerRequests : public testing::TestWithParam<SpecCase> {};

TEST_P(ContainerRequests, CreateSendsTheExactBodyAndStartNamesTheProgram) {
  const auto& c = GetParam();
  auto manifest = sample_manifest();
  c.change(manifest);
  // The server answers in order: the first reply goes to create and the second to start.
  EngineServer engine({kCreated, kStarted});
  const auto manager = manager_for(engine);
  const LogCapture log;

  // hard_realtime decides whether the body begins with a Cmd.
  auto spec = container_spec(manifest, c.registry_prefix, c.hard_realtime, c.programs_directory);
  auto created = run_to_end(create_program_container(manager, std::move(spec)));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, "c0ffee");
  auto started = run_to_end(start_program_container(manager, manifest.program.id));
  ASSERT_TRUE(started) << started.error().message;

  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(line_of(requests[0]),
            "POST /v1.43/containers/create?name=" + c.encoded_id + " HTTP/1.1");
  // The create request must declare its body as JSON.
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos)
      << requests[0];
  EXPECT_EQ(body_of(requests[0]), c.body);
  // By name, not by the created "Id".
  EXPECT_EQ(line_of(requests[1]), "POST /v1.43/containers/" + c.encoded_id + "/start HTTP/1.1");
  // Start sends an empty body.
  EXPECT_EQ(body_of(requests[1]), "");

  auto expected_log = c.log;
  expected_log.emplace_back("Container started successfully.");
  EXPECT_EQ(log.messages(), expected_log);
}

// The label keys come out in a fixed order, and the body is compared as a whole string, so that
// order is part of what is checked. The visibility flag is written as the string "true" or
// "false".
std::string labels(const std::string& visible, const std::string& url, const std::string& icon) {
  return R"("Labels":{"kvn.app.isVisible":")" + visible + R"(","kvn.app.appUrl":")" + url +
         R"(","kvn.app.appIcon":")" + icon + R"(","kvn.app.appName":"Counter"})";
}

const std::string kLabels = labels("true", "http://localhost:8080", "icon.png");
// Binds the program directory plus the id to /usr/src/app read-write, and sets host networking, an
// always-restart policy and privileged mode.
const char* const kHostConfig =
    R"("HostConfig":{"Binds":["/opt/korvane/programs/p-1:/usr/src/app:rw"],"NetworkMode":"host",)"
    R"("RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true})";

// Key order is Image, Labels, HostConfig. The hard-realtime case drops the opening brace with
// substr(1) and puts Cmd in front.
std::string body(const std::string& labels = kLabels, const std::string& host_config = kHostConfig,
                 const std::string& image = "registry.local:5000/counter:2") {
  return R"({"Image":")" + image + R"(",)" + labels + "," + host_config + "}";
}

// Logged before the create request in every case, including the failures.
const char* const kBindLine = "Setting bind path to /opt/korvane/programs/p-1:/usr/src/app:rw";

// An empty prefix gives the bare image, and a directory that already ends in a slash gets no
// second one. An id with "/", "?", "=", "&" or a space is percent-encoded in the URL but appears
// unencoded in the bind path and the log line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerRequests,
    testing::Values(
        SpecCase{.name = "NormalProgramHasNoCmd", .body = body(), .log = {kBindLine}},
        SpecCase{
            .name = "HardRealtimeProgramStartsWithTheRealTimeCommand",
            .hard_realtime = true,
            .body = R"({"Cmd":["chrt","-r","99","python","-u","./init.py"],)" + body().substr(1),
            .log = {kBindLine, "Hard realtime enabled."}},
        SpecCase{.name = "AbsentUrlAndIconAreNoneAndInvisibleIsFalse",
                 .change =
                     [](auto& m) {
                       // Absent url and icon become "none", and an invisible program gets "false".
                       m.accessibility = {false, std::nullopt, std::nullopt};
                     },
                 .body = body(labels("false", "none", "none")),
                 .log = {kBindLine}},
        SpecCase{.name = "NullUrlAndIconReadFromTheCommandAreNone",
                 .change =
                     [](auto& m) {
                       // The manifest comes from the positional array that read_manifest takes.
                       // Its null url and icon come out as "none", the same as absent ones.
                       auto data = platform::json::parse_value(
                           R"(["d","b",["h","u","p"],["p-1","Counter","u","counter:2"],)"
                           R"([true,null,null]])");
                       m.accessibility = manifest::read_manifest(data.value())->accessibility;
                     },
                 .body = body(labels("true", "none", "none")),
                 .log = {kBindLine}},
        SpecCase{.name = "EmptyUrlAndIconStayEmpty",
                 .change =
                     [](auto& m) {
                       // Empty strings stay empty and are not replaced by "none".
                       m.accessibility = {true, "", ""};
                     },
                 .body = body(labels("true", "", "")),
                 .log = {kBindLine}},
        SpecCase{.name = "EmptyRegistryPrefixGivesTheBareImage",
                 .registry_prefix = "",
                 .body = body(kLabels, kHostConfig, "counter:2"),
                 .log = {kBindLine}},
        SpecCase{.name = "ProgramsDirectoryWithItsSlashGetsNoSecond",
                 .programs_directory = "/opt/korvane/programs/",
                 .body = body(),
                 .log = {kBindLine}},
        SpecCase{
            .name = "AnIdThatIsNoPathSegmentIsPercentEncoded",
            .change = [](auto& m) { m.program.id = "../images/x?force=1&a b"; },
            .encoded_id = "..%2Fimages%2Fx%3Fforce%3D1%26a%20b",
            .body = body(kLabels,
                         R"("HostConfig":{"Binds":["/opt/korvane/programs/../images/x?force=1&a b)"
                         R"(:/usr/src/app:rw"],"NetworkMode":"host",)"
                         R"("RestartPolicy":{"Name":"always","MaximumRetryCount":0},)"
                         R"("Privileged":true})"),
            .log = {"Setting bind path to /opt/korvane/programs/../images/x?force=1&a "
                    "b:/usr/src/app:rw"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct FailureCase {
  const char* name;
  std::vector<Reply> replies;
  // Whether the create went through, so the start is tried.
  bool created;
  // The line logged after the bind line when the engine refuses.
  std::string error_line;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ContainerFailures : public testing::TestWithParam<FailureCase> {};

// A refused create returns status 409 and skips start. An accepted create followed by a refused
// start returns 500.
TEST_P(ContainerFailures, AreLoggedWithTheEngineErrorAndReturned) {
  const auto& c = GetParam();
  EngineServer engine(c.replies);
  const auto manager = manager_for(engine);
  const LogCapture log;
  auto created = run_to_end(create_program_container(
      manager,
      container_spec(sample_manifest(), "registry.local:5000/", false, "/opt/korvane/programs")));
  // created must succeed exactly when the case expects it.
  ASSERT_EQ(static_cast<bool>(created), c.created);
  if (c.created) {
    auto started = run_to_end(start_program_container(manager, "p-1"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().status, 500u);
  } else {
    EXPECT_EQ(created.error().status, 409u);
  }
  // No success line follows the error line.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{kBindLine, c.error_line}));
}

// The logged error joins the operation, the status code and the engine's JSON message field.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerFailures,
    testing::Values(
        FailureCase{"Create",
                    {json_reply("409 Conflict", R"({"message":"name p-1 is in use"})")},
                    false,
                    "Failed to create container: Docker responded with status code 409: name "
                    "p-1 is in use"},
        FailureCase{"Start",
                    {kCreated, json_reply("500 Internal Server Error",
                                          R"({"message":"exec: \"chrt\": not found"})")},
                    true,
                    "Failed to start container: Docker responded with status code 500: exec: "
                    "\"chrt\": not found"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace brannix::parts::deploy
