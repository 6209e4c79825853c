/*
 * Runs the web server on loopback and checks what it sends back. A table of routes goes out both
 * as raw HTTP/1.1 bytes and through curl over HTTP/2, and each reply's status, body, exact header
 * set and single error log are compared with the table. Other tests cover pipelined requests,
 * HEAD, "/state" waiting for the connection mode lock, and "/apps" built from a fake Engine
 * listing and shared by requests that overlap. They also cover a tree without "index.html", a port
 * already taken, and the pure helpers request_path and content_type_for. Environment variables and
 * the working directory are set by scoped objects made before the server under test.
 */
#include "web_server/web_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "parts/log_capture.hpp"
#include "platform/engine_server.hpp"
#include "platform/test_servers.hpp"
#include "run_to_end.hpp"
#include "web_server/web_harness.hpp"

namespace brannix::web_server {
namespace {

using testing_support::eventually;
using testing_support::http2_request;
using testing_support::HttpReply;
using testing_support::LogCapture;
using testing_support::output_of;
using testing_support::RawClient;
using testing_support::WebServerUnderTest;
using namespace std::chrono_literals;

// Reads the fixture file's bytes as they are, so expected bodies can be compared byte for byte
// with what the server serves from its embedded copy.
std::string fixture(const std::string& path) {
  std::ifstream in(std::string(BRANNIX_TEST_DATA_DIR) + "/web_tree/" + path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// No Engine answers on this socket, so "/apps" fails the way it does with the daemon stopped.
class WithoutEngine {
 public:
  WithoutEngine() : variable_("DOCKER_HOST", "unix:///nonexistent/docker.sock") {}

 private:
  testing_support::ScopedEnv variable_;
};

struct RouteCase {
  const char* name;
  std::string method;
  std::string target;
  int status;
  // Empty means the reply must carry no Content-Type header at all, not merely some other one.
  std::optional<std::string> content_type;
  std::string body;
  // The one Error record the request logs, or its beginning when `log_is_prefix`.
  std::optional<std::string> log;
  // Set where the message ends in error text that comes from the failed Engine connection and so
  // cannot be matched whole.
  bool log_is_prefix = false;
  // Targets only HTTP/1.x can send as they are.
  bool http1_only = false;
};

// Lets gtest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

std::vector<RouteCase> route_cases() {
  const std::string index = fixture("index.html");
  // "/" answers with the index bytes but without a Content-Type, while "/index.html" gets
  // "text/html". Method and query do not change which file is served. ".ico" and ".svg" fall back
  // to "application/octet-stream". A 404 logs the path exactly as sent, so the CONNECT target,
  // whose path is empty, logs "File not found: " with nothing after it.
  return {
      {"Root", "GET", "/", 200, std::nullopt, index, std::nullopt},
      {"IndexByName", "GET", "/index.html", 200, "text/html", index, std::nullopt},
      {"RootWithQuery", "GET", "/?page=2", 200, std::nullopt, index, std::nullopt},
      {"Favicon", "GET", "/favicon.ico", 200, "application/octet-stream", fixture("favicon.ico"),
       std::nullopt},
      {"Svg", "GET", "/a.svg", 200, "application/octet-stream", fixture("a.svg"), std::nullopt},
      {"Script", "GET", "/assets/x.js", 200, "application/javascript", fixture("assets/x.js"),
       std::nullopt},
      {"StyleSheetByPost", "POST", "/assets/y.css?v=1", 200, "text/css", fixture("assets/y.css"),
       std::nullopt},
      {"SharedBytes", "DELETE", "/same-2.txt", 200, "application/octet-stream",
       fixture("same-2.txt"), std::nullopt},
      {"State", "GET", "/state", 200, std::nullopt, R"({"state":"offline"})", std::nullopt},
      {"StateByPost", "POST", "/state", 200, std::nullopt, R"({"state":"offline"})", std::nullopt},
      {"StateWithQuery", "PUT", "/state?x=1", 200, std::nullopt, R"({"state":"offline"})",
       std::nullopt},
      {"AppsWithoutEngine", "GET", "/apps", 500, std::nullopt, "Failed to fetch app info",
       "Failed to list containers: ", true},
      {"AppsWithQuery", "GET", "/apps?all=1", 500, std::nullopt, "Failed to fetch app info",
       "Failed to list containers: ", true},
      {"Directory", "GET", "/assets", 404, std::nullopt, "Not Found", "File not found: /assets"},
      {"DirectoryWithSlash", "GET", "/assets/", 404, std::nullopt, "Not Found",
       "File not found: /assets/"},
      {"AppsWithSlash", "GET", "/apps/", 404, std::nullopt, "Not Found", "File not found: /apps/"},
      {"TwoSlashes", "GET", "//index.html", 404, std::nullopt, "Not Found",
       "File not found: //index.html"},
      {"Missing", "GET", "/nothing.js", 404, std::nullopt, "Not Found",
       "File not found: /nothing.js"},
      {"CaseMatters", "GET", "/INDEX.html", 404, std::nullopt, "Not Found",
       "File not found: /INDEX.html"},
      {"AbsoluteForm", "GET", "http://device.local/index.html?x", 200, "text/html", index,
       std::nullopt, false, true},
      {"AbsoluteFormWithoutPath", "GET", "http://device.local", 200, std::nullopt, index,
       std::nullopt, false, true},
      {"AuthorityForm", "CONNECT", "device.local:80", 404, std::nullopt, "Not Found",
       "File not found: ", false, true},
  };
}

enum class Protocol { Http1, Http2 };

class Routes : public ::testing::TestWithParam<std::tuple<Protocol, RouteCase>> {};

TEST_P(Routes, AnswerAsTheTableSays) {
  const auto& [protocol, c] = GetParam();
  // Made before the server so the unreachable Engine address is in place when "/apps" is handled.
  WithoutEngine engine;
  LogCapture logs;
  WebServerUnderTest server;

  std::optional<HttpReply> reply;
  if (protocol == Protocol::Http1) {
    RawClient client(server.port());
    // A Host header is sent so the request is a complete HTTP/1.1 request; the reply is parsed
    // once its Content-Length bytes have arrived.
    ASSERT_TRUE(client.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: device\r\n\r\n"));
    reply = client.reply();
  } else {
    reply = http2_request(server.port(), c.method, c.target);
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->body, c.body);
  EXPECT_EQ(reply->header("Content-Type"), c.content_type);
  // Nothing of ours beyond the one "Content-Type": the length is the server's own.
  std::vector<std::string> names = {"content-length"};
  if (c.content_type) names.push_back("content-type");
  EXPECT_EQ(reply->header_names(), names);
  // For "Failed to fetch app info" this must be "24", the body's own length, for both protocols.
  EXPECT_EQ(reply->header("Content-Length"), std::to_string(c.body.size()));

  const auto messages = logs.messages();
  if (!c.log) {
    // The message is streamed only when the expectation fails, and then the list is non-empty, so
    // front() always has an element.
    EXPECT_TRUE(messages.empty()) << messages.front();
  } else {
    ASSERT_EQ(messages.size(), 1u);
    if (c.log_is_prefix) {
      EXPECT_TRUE(messages[0].starts_with(*c.log)) << messages[0];
    } else {
      EXPECT_EQ(messages[0], *c.log);
    }
    // messages() holds the text alone, so the level is checked in the full formatted line.
    EXPECT_NE(logs.lines()[0].find("ERROR: "), std::string::npos) << logs.lines()[0];
  }
}

std::vector<RouteCase> http2_route_cases() {
  auto cases = route_cases();
  // Drops the absolute-form and CONNECT cases, which curl rewrites rather than sending the target
  // unchanged.
  std::erase_if(cases, [](const RouteCase& c) { return c.http1_only; });
  return cases;
}

// Gives names such as "Http1_Root" or "Http2_Favicon"; the case names hold only letters, so each
// test name stays unique and valid for gtest.
std::string route_name(const ::testing::TestParamInfo<std::tuple<Protocol, RouteCase>>& info) {
  return std::string(std::get<0>(info.param) == Protocol::Http1 ? "Http1_" : "Http2_") +
         std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Http1, Routes,
                         ::testing::Combine(::testing::Values(Protocol::Http1),
                                            ::testing::ValuesIn(route_cases())),
                         route_name);
INSTANTIATE_TEST_SUITE_P(Http2, Routes,
                         ::testing::Combine(::testing::Values(Protocol::Http2),
                                            ::testing::ValuesIn(http2_route_cases())),
                         route_name);

TEST(WebServer, RequestsOnOneConnectionAreAnsweredInTurn) {
  LogCapture logs;
  WebServerUnderTest server;
  RawClient client(server.port());
  // Both requests in one write: the second waits in the buffer while the first is answered.
  ASSERT_TRUE(
      client.send("GET /state HTTP/1.1\r\nHost: d\r\n\r\nGET /a.svg HTTP/1.1\r\nHost: d\r\n\r\n"));
  // reply() parses the first answer and keeps any bytes after it buffered, so the second call
  // starts exactly at the next status line.
  auto first = client.reply();
  auto second = client.reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, R"({"state":"offline"})");
  EXPECT_EQ(second->body, fixture("a.svg"));
}

TEST(WebServer, HeadGetsTheHeadersAlone) {
  WebServerUnderTest server;
  RawClient client(server.port());
  // The second request has no Host header; its answer only marks the point where the HEAD reply
  // must already be complete.
  ASSERT_TRUE(client.send("HEAD /a.svg HTTP/1.1\r\nHost: d\r\n\r\nGET /state HTTP/1.1\r\n\r\n"));
  const std::string state = R"({"state":"offline"})";
  // Waiting for the state body, which comes last, ensures every byte of both answers has arrived
  // before the split below.
  ASSERT_TRUE(eventually([&] {
    client.read_for(50ms);
    return client.received().ends_with(state);
  }));
  const auto& text = client.received();
  const auto head_end = text.find("\r\n\r\n") + 4;
  // parse_reply waits for Content-Length body bytes, which a HEAD reply never sends. Appending the
  // file's bytes lets the head be parsed while the real check stays on what follows it.
  const auto head = testing_support::parse_reply(text.substr(0, head_end) + fixture("a.svg"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(fixture("a.svg").size()));
  // The next answer follows the head at once: no body bytes came between.
  EXPECT_TRUE(text.substr(head_end).starts_with("HTTP/1.1 200 OK\r\n")) << text;
}

// "/state" waits in turn for the connection mode and answers with the mode at its release.
class StateWaits : public ::testing::TestWithParam<Protocol> {};

TEST_P(StateWaits, ForTheModeLock) {
  // Time-outs far shorter than the wait: a request being answered is not an idle connection.
  auto settings = testing_support::quick_settings();
  settings.header_timeout = 200ms;
  settings.idle_timeout = 200ms;
  WebServerUnderTest server(settings);
  // The test holds the mode lock itself, so the handler for "/state" has to queue behind it.
  auto guard = server.mode()->try_lock();
  ASSERT_TRUE(guard);
  auto reply = std::async(std::launch::async, [&] {
    if (GetParam() == Protocol::Http2) return http2_request(server.port(), "GET", "/state");
    RawClient client(server.port());
    client.send("GET /state HTTP/1.1\r\nHost: d\r\n\r\n");
    return client.reply(20s);
  });
  // Ensures the request has reached the lock before checking that it has not been answered yet.
  ASSERT_TRUE(eventually([&] { return server.mode()->waiting() == 1; }));
  // One second is five times the 200ms time-outs, so an answer or a closed connection here would
  // show a waiting request treated as idle.
  EXPECT_EQ(reply.wait_for(1s), std::future_status::timeout);
  **guard = parts::ConnectionMode::Online;
  guard->reset();
  auto answered = reply.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, R"({"state":"online"})");
}

INSTANTIATE_TEST_SUITE_P(WebServer, StateWaits, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& param_info) {
                           return param_info.param == Protocol::Http1 ? "Http1" : "Http2";
                         });

class Apps : public ::testing::TestWithParam<Protocol> {};

TEST_P(Apps, AreTheEnginesLabelledContainers) {
  LogCapture logs;
  // The Engine lists one container labelled with appUrl "none" and isVisible "false". The expected
  // entry adds name "Unnamed" and appIcon "none", neither of which the labels give.
  testing_support::EngineServer engine({testing_support::json_reply(
      "200 OK", R"([{"Id":"1","Names":["/a"],"Labels":{"kvn.app.appUrl":"none",)"
                R"("kvn.app.isVisible":"false"}}])")});
  testing_support::ScopedEnv docker_host("DOCKER_HOST", engine.endpoint());
  // Makes a fresh working directory whose config names the device "Hall", which the body reports
  // as deviceName.
  testing_support::InConfigDirectory directory("device_name: Hall\n");
  WebServerUnderTest server;
  std::optional<HttpReply> reply;
  if (GetParam() == Protocol::Http1) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /apps HTTP/1.1\r\nHost: device\r\n\r\n"));
    reply = client.reply();
  } else {
    reply = http2_request(server.port(), "GET", "/apps");
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body,
            R"({"apps":{"deviceName":"Hall","list":[)"
            R"({"appIcon":"none","appUrl":"none","isVisible":false,"name":"Unnamed"}]}})");
  EXPECT_TRUE(logs.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(WebServer, Apps, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& param_info) {
                           return param_info.param == Protocol::Http1 ? "Http1" : "Http2";
                         });

// "/apps" requests that come while a listing runs share it, over HTTP/1.x and HTTP/2 streams
// alike: one Engine listing and the same answer for all, a failure answered and logged by each
// of them, even when the request that started the listing went away meanwhile. The next
// request after it lists again.
TEST(WebServer, AppsRequestsDuringAListingShareIt) {
  struct Case {
    const char* name;
    testing_support::Reply reply;
    int status;
    std::string body;
    bool failure_logged;
  };
  const std::vector<Case> cases = {
      {"listing",
       testing_support::json_reply("200 OK",
                                   R"([{"Id":"1","Names":["/a"],"Labels":{"kvn.app.appUrl":"u",)"
                                   R"("kvn.app.isVisible":"true"}}])"),
       200,
       R"({"apps":{"deviceName":"Hall","list":[)"
       R"({"appIcon":"none","appUrl":"u","isVisible":true,"name":"Unnamed"}]}})",
       false},
      {"failure", testing_support::json_reply("500 Internal Server Error", R"({"message":"boom"})"),
       500, "Failed to fetch app info", true},
  };
  const std::string later = R"({"apps":{"deviceName":"Hall","list":[]}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    std::atomic<bool> released{false};
    auto held = c.reply;
    // The added first step is tied to `released`, which turns true only once all five requests
    // wait, so the single listing stays in progress until then.
    held.insert(held.begin(), testing_support::Step{"", 0ms, &released});
    // The second Engine reply, an empty list, is what the request after the shared listing gets,
    // giving `later`.
    testing_support::EngineServer engine({held, testing_support::json_reply("200 OK", "[]")});
    testing_support::ScopedEnv docker_host("DOCKER_HOST", engine.endpoint());
    testing_support::InConfigDirectory directory("device_name: Hall\n");
    WebServerUnderTest server;
    const std::string request = "GET /apps HTTP/1.1\r\nHost: d\r\n\r\n";

    RawClient leaving(server.port());
    ASSERT_TRUE(leaving.send(request));
    // Once the Engine has seen the first request, the listing is underway, so every request after
    // it joins it instead of starting another.
    ASSERT_TRUE(eventually([&] { return engine.requests().size() == 1; }));
    RawClient staying(server.port());
    ASSERT_TRUE(staying.send(request));
    // Three streams on one HTTP/2 connection; nghttp prints their bodies one after another.
    auto streams = std::async(std::launch::async, [&] {
      return output_of("nghttp -m 3 -t 20 'http://127.0.0.1:" + std::to_string(server.port()) +
                       "/apps'");
    });
    // Five waiters: the two raw clients and nghttp's three streams.
    ASSERT_TRUE(eventually([&] { return server.app_list().waiting() == 5; }));
    // The request that started the listing disconnects before the Engine answers; the others must
    // still get their reply.
    leaving.close();
    released = true;

    const auto reply = staying.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    // nghttp prints the three stream bodies back to back, so one shared answer shows up three
    // times.
    EXPECT_EQ(streams.get(), c.body + c.body + c.body);
    EXPECT_EQ(engine.requests().size(), 1u);
    if (c.failure_logged) {
      // In the failure case each of the five requests logs on its own, including the one whose
      // client left.
      ASSERT_TRUE(eventually([&] { return logs.messages().size() == 5; }));
      for (const auto& message : logs.messages()) {
        EXPECT_TRUE(message.starts_with("Failed to list containers: ")) << message;
      }
    } else {
      EXPECT_TRUE(logs.messages().empty());
    }

    // A request after the listing finished starts a new one, so the Engine count rises to two.
    ASSERT_TRUE(staying.send(request));
    const auto next = staying.reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, later);
    EXPECT_EQ(engine.requests().size(), 2u);
  }
}

TEST(WebServer, ATreeWithoutIndexAnswersRootWithAnError) {
  LogCapture logs;
  // A tree holding only "other.html", so serving "/" cannot find "index.html".
  static constexpr std::array<EmbeddedFile, 1> kFiles = {{{"other.html", "x"}}};
  static constexpr FileTree kTree{kFiles};
  const WebServer server{
      .addr = {},
      .connection_mode = std::make_shared<platform::AsyncMutex<parts::ConnectionMode>>(),
      .settings = {},
      .tree = &kTree,
  };
  // handle_request is driven straight to completion by run_to_end, with no socket. The default
  // addr and settings are never used.
  const auto response =
      testing_support::run_to_end(server.handle_request("/", server.connection_mode));
  // The missing index gives 500 with a plain body and no Content-Type, not the 404 a missing file
  // gives.
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body(), "Internal Server Error");
  EXPECT_FALSE(response.content_type);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Error reading index.html"});
}

TEST(WebServer, APortInUseEndsTheTaskWithAnError) {
  LogCapture logs;
  boost::asio::io_context context;
  // Keeps the loopback port bound, so the server's own bind on that address fails.
  boost::asio::ip::tcp::acceptor taken(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto server = std::make_shared<const WebServer>(WebServer{
      .addr = taken.local_endpoint(),
      .connection_mode = std::make_shared<platform::AsyncMutex<parts::ConnectionMode>>(),
  });
  // Start runs to its end: the bind failure is logged rather than thrown, and the task finishes.
  testing_support::run_to_end(WebServer::start(server));
  const auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 1u);
  // The message names address and port; the rest is the system's error text, so only the beginning
  // is compared.
  const auto expected = "Could not start the web server on 127.0.0.1:" +
                        std::to_string(taken.local_endpoint().port()) + ": ";
  EXPECT_TRUE(messages[0].starts_with(expected)) << messages[0];
}

TEST(RequestPath, IsThePathAlone) {
  struct Case {
    std::string target;
    std::string path;
  };
  // Query and fragment are cut off, and a doubled slash is kept, which is why "//index.html" gets
  // a 404. An absolute-form target keeps only its path, or "/" when it has none. The authority
  // form "h:80" gives the empty path, and "*" stays as it is.
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/apps?x=1", "/apps"},
      {"/a#b", "/a"},
      {"//index.html", "//index.html"},
      {"http://h/x/y?z", "/x/y"},
      {"http://h", "/"},
      {"http://h?q", "/"},
      {"h:80", ""},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.target), c.path) << c.target;
}

TEST(ContentType, IsChosenByTheTextAfterTheLastDot) {
  struct Case {
    std::string path;
    std::string type;
  };
  // The extension match is case-sensitive, so ".JS" falls back. For "/dir.js/file" the text after
  // the last dot is "js/file", which matches no entry. Both ".jpeg" and ".jpg" map to
  // "image/jpeg".
  const std::vector<Case> cases = {
      {"/index.html", "text/html"},
      {"/a.b.json", "application/json"},
      {"/p.jpeg", "image/jpeg"},
      {"/p.jpg", "image/jpeg"},
      {"/s.css", "text/css"},
      {"/i.png", "image/png"},
      {"/m.js", "application/javascript"},
      {"/m.JS", "application/octet-stream"},
      {"/favicon.ico", "application/octet-stream"},
      {"/a.svg", "application/octet-stream"},
      // Without a dot the whole path is the extension, which no entry matches.
      {"/html", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace brannix::web_server
