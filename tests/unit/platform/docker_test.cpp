/*
 * Drives the engine Client against an EngineServer that plays back scripted replies, given as
 * pieces with optional pauses, and records each raw request it receives. Each coroutine runs to
 * completion through run_to_end, and the tests compare a one-line outcome from describe, the exact
 * request text, or both. Helpers build the wire pieces: open_head for a body that ends when the
 * server closes, frame for a multiplexed log frame, and chunk for chunked transfer encoding. The
 * cases cover request lines and headers, summary parsing, error mapping, log framing and reading,
 * pull progress, time-outs, the default endpoint and the registry auth header.
 */
#include "platform/docker.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.hpp"
#include "platform/engine_server.hpp"
#include "platform/test_servers.hpp"
#include "run_to_end.hpp"

namespace {

namespace asio = boost::asio;
namespace docker = brannix::platform::docker;
using brannix::platform::Error;
using brannix::platform::Result;
using brannix::testing_support::read_request;
using brannix::testing_support::Recorder;
using brannix::testing_support::run_to_end;
using docker::Client;
using docker::LogOptions;
using docker::LogStream;
using Local = asio::local::stream_protocol;
using namespace std::chrono_literals;

using brannix::platform::ErrorKind;
using brannix::testing_support::EngineServer;
using brannix::testing_support::json_reply;
using brannix::testing_support::Reply;
using brannix::testing_support::Step;

// A head without a length: the body runs until the server closes.
std::string open_head(std::string_view content_type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
}

// A frame starts with one stream-type byte and three zero bytes, followed by the payload size as a
// 32-bit big-endian number. For example, type 1 with a 5-byte payload gives the header bytes
// 1,0,0,0,0,0,0,5.
std::string frame(unsigned char type, std::string_view payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(type), 0, 0, 0};
  // The shifts 24, 16, 8 and 0 take the size's bytes from most to least significant, and the char
  // cast keeps the low 8 bits of each.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  return out + std::string(payload);
}

std::string chunk(std::string_view data) {
  char size[16];
  // The chunk size is written in hex without leading zeros, and chunk("") gives "0\r\n\r\n", which
  // ends a chunked body.
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

constexpr std::string_view kMultiplexed = "application/vnd.docker.multiplexed-stream";
constexpr std::string_view kRaw = "application/vnd.docker.raw-stream";

// Version 1.43 is one whose engine labels log framing, so by default a logs call needs no extra
// inspect request.
Client client_for(const EngineServer& server, std::string version = "1.43",
                  std::chrono::seconds timeout = 5s) {
  return Client(docker::Settings{server.endpoint(), timeout, std::move(version)});
}

template <class T>
std::string describe(const Result<T>& result) {
  // A failure becomes its kind name and message, and a success becomes "ok", so a whole outcome
  // compares as one string.
  if (!result) return std::string(kind_name(result.error().kind)) + ": " + result.error().message;
  return "ok";
}

std::string_view stream_name(LogStream which) {
  switch (which) {
    case LogStream::StdIn:
      return "in";
    case LogStream::StdOut:
      return "out";
    case LogStream::StdErr:
      return "err";
    case LogStream::Console:
      return "console";
  }
  // This is reached only for a value outside the four enumerators.
  return "?";
}

// "stream:bytes" of each item, joined by "|".
struct Items {
  std::string text;
  docker::LogSink sink() {
    // The lambda captures this, so the Items object must outlive the sink; every user keeps both
    // in one scope.
    return [this](LogStream which, std::string_view bytes) -> Result<void> {
      if (!text.empty()) text += '|';
      text += std::string(stream_name(which)) + ":" + std::string(bytes);
      return {};
    };
  }
};

// These values produce the query that the "logs" request case expects, including since=-60 and an
// empty tail.
LogOptions followed() {
  return LogOptions{.follow = true,
                    .include_stdout = true,
                    .include_stderr = true,
                    .timestamps = true,
                    .since = -60,
                    .until = 0,
                    .tail = ""};
}

// The outcome, then the items: "ok out:a\n|err:b\n".
asio::awaitable<std::string> follow_logs(Client client, std::string id) {
  Items items;
  const auto sink = items.sink();
  auto reader = co_await client.logs(std::move(id), followed());
  if (!reader) co_return describe(reader) + " ";
  // A failed event returns its kind and message plus the items so far, and End returns "ok" plus
  // the items. With a one-hour wait no quiet result comes within these tests, so every other event
  // is treated as an item.
  for (;;) {
    auto event = co_await reader->next(std::chrono::hours(1));
    if (!event) co_return describe(event) + " " + items.text;
    if (event->kind == docker::LogEvent::Kind::End) co_return "ok " + items.text;
    (void)sink(event->item.stream, event->item.bytes);
  }
}

using Operation = std::function<asio::awaitable<std::string>(Client)>;

TEST(DockerRequests, EachOperationSendsItsExactRequest) {
  struct Case {
    const char* name;
    Operation call;
    Reply reply;
    std::string outcome;
    std::string request_line;
    std::vector<std::string> contains;
    std::string absent;
  };
  const Reply no_content{{"HTTP/1.1 204 No Content\r\n\r\n"}};
  const std::vector<Case> cases = {
      {"list",
       [](Client c) -> asio::awaitable<std::string> {
         // With all set to true the query also carries size=false and an empty filter object,
         // escaped as %7B%7D; a GET sends no Content-Length.
         co_return describe(co_await c.list_containers(true));
       },
       json_reply("200 OK", "[]"),
       "ok",
       "GET /v1.43/containers/json?all=true&size=false&filters=%7B%7D HTTP/1.1",
       {},
       "Content-Length"},
      {"inspect escapes a path",
       [](Client c) -> asio::awaitable<std::string> {
         co_return describe(co_await c.inspect_container("../images/x"));
       },
       json_reply("200 OK", "{}"),
       "ok",
       "GET /v1.43/containers/..%2Fimages%2Fx/json HTTP/1.1",
       {},
       ""},
      {"inspect escapes a dot segment",
       [](Client c) -> asio::awaitable<std::string> {
         co_return describe(co_await c.inspect_container(".."));
       },
       json_reply("200 OK", "{}"),
       "ok",
       "GET /v1.43/containers/%2E%2E/json HTTP/1.1",
       {},
       ""},
      {"create",
       [](Client c) -> asio::awaitable<std::string> {
         boost::json::object body;
         body["Image"] = "app";
         // The name goes into the query as a%3Fb. The compact body {"Image":"app"} is 15 bytes,
         // which is the Content-Length that the case expects.
         auto id = co_await c.create_container("a?b", body);
         co_return id ? *id : describe(id);
       },
       json_reply("201 Created", R"({"Id":"c0ffee","Warnings":[]})"),
       "c0ffee",
       "POST /v1.43/containers/create?name=a%3Fb HTTP/1.1",
       {"\r\nContent-Type: application/json\r\n", "\r\nContent-Length: 15\r\n",
        "\r\n\r\n{\"Image\":\"app\"}"},
       ""},
      {"start",
       [](Client c) -> asio::awaitable<std::string> {
         // A POST without a body still sends Content-Length: 0.
         co_return describe(co_await c.start_container("a?b"));
       },
       no_content,
       "ok",
       "POST /v1.43/containers/a%3Fb/start HTTP/1.1",
       {"\r\nContent-Length: 0\r\n"},
       ""},
      {"stop",
       [](Client c) -> asio::awaitable<std::string> {
         co_return describe(co_await c.stop_container("../images/x"));
       },
       no_content,
       "ok",
       "POST /v1.43/containers/..%2Fimages%2Fx/stop HTTP/1.1",
       {},
       ""},
      {"remove",
       [](Client c) -> asio::awaitable<std::string> {
         // The three flags map in order to v, force and link, as the expected query shows.
         co_return describe(co_await c.remove_container("web", false, true, false));
       },
       no_content,
       "ok",
       "DELETE /v1.43/containers/web?v=false&force=true&link=false HTTP/1.1",
       {},
       ""},
      {"pull with credentials",
       [](Client c) -> asio::awaitable<std::string> {
         // The whole image reference is escaped as one value, the credentials go unchanged into
         // X-Registry-Auth, and the parameters that are not used are sent empty.
         co_return describe(co_await c.create_image("registry.local:5000/app:1", "eyJ9"));
       },
       json_reply("200 OK", "{\"status\":\"Pulling\"}\r\n"),
       "ok",
       "POST /v1.43/images/create?fromImage=registry.local%3A5000%2Fapp%3A1"
       "&fromSrc=&repo=&tag=&platform=&changes= HTTP/1.1",
       {"\r\nX-Registry-Auth: eyJ9\r\n", "\r\nContent-Length: 0\r\n"},
       ""},
      {"pull without credentials",
       [](Client c) -> asio::awaitable<std::string> {
         co_return describe(co_await c.create_image("app", std::nullopt));
       },
       json_reply("200 OK", ""),
       "ok",
       "POST /v1.43/images/create?fromImage=app&fromSrc=&repo=&tag=&platform=&changes= HTTP/1.1",
       {},
       "X-Registry-Auth"},
      {"logs",
       [](Client c) -> asio::awaitable<std::string> { return follow_logs(c, "a?b"); },
       {{open_head(kMultiplexed)}},
       "ok ",
       "GET /v1.43/containers/a%3Fb/logs"
       "?follow=true&stdout=true&stderr=true&since=-60&until=0&timestamps=true&tail= HTTP/1.1",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server with a single reply, so exactly one request is expected.
    EngineServer server({c.reply});
    EXPECT_EQ(run_to_end(c.call(client_for(server))), c.outcome);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    EXPECT_EQ(request.substr(0, request.find("\r\n")), c.request_line);
    // Every request must carry Host: localhost, whatever the operation.
    EXPECT_NE(request.find("\r\nHost: localhost\r\n"), std::string::npos) << request;
    for (const auto& part : c.contains) EXPECT_NE(request.find(part), std::string::npos) << request;
    if (!c.absent.empty()) {
      EXPECT_EQ(request.find(c.absent), std::string::npos) << request;
    }
  }
}

TEST(DockerList, SummariesKeepWhatTheEngineGave) {
  // The entry that is not an object is skipped, absent or null fields become empty optionals, and
  // the label 7 is dropped because it is not a string.
  EngineServer server({json_reply("200 OK", R"([
    {"Id":"1","Names":["/web","/alias"],"State":"running","Created":1700000000,
     "Labels":{"kvn.app.appName":"Web","odd":7}},
    {"Id":"2","Names":null,"Labels":null},
    {"Id":"3","Labels":{}},
    "not an object"])")});
  auto listed = run_to_end(client_for(server).list_containers(false));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 3u);
  const auto& full = (*listed)[0];
  EXPECT_EQ(full.id, "1");
  EXPECT_EQ(full.names, (std::vector<std::string>{"/web", "/alias"}));
  EXPECT_EQ(full.state, "running");
  EXPECT_EQ(full.created, 1700000000);
  EXPECT_EQ(full.labels, (std::map<std::string, std::string>{{"kvn.app.appName", "Web"}}));
  const auto& bare = (*listed)[1];
  EXPECT_EQ(bare.id, "2");
  EXPECT_FALSE(bare.names);
  EXPECT_FALSE(bare.state);
  EXPECT_FALSE(bare.created);
  EXPECT_FALSE(bare.labels);
  // An empty label map is not the same as none at all.
  EXPECT_EQ((*listed)[2].labels, (std::map<std::string, std::string>{}));
  // Passing false gives all=false, still followed by size=false.
  EXPECT_NE(server.requests()[0].find("?all=false&size=false&"), std::string::npos);
}

// The error of a call that must fail; a success shows as an error no test expects.
using FailingCall = std::function<asio::awaitable<Error>(Client)>;
template <class T>
Error error_of(const Result<T>& result) {
  // A success becomes an Other error, so the Status kind check after it fails visibly instead of
  // reading a missing error.
  return result ? make_error(ErrorKind::Other, "no error") : result.error();
}

TEST(DockerErrors, RefusalsCarryTheStatusAndTheEngineMessage) {
  struct Case {
    const char* name;
    FailingCall call;
    Reply reply;
    unsigned status;
    std::string engine_message;
  };
  const std::vector<Case> cases = {
      {"JSON message",
       [](Client c) -> asio::awaitable<Error> {
         co_return error_of(co_await c.inspect_container("x"));
       },
       json_reply("404 Not Found", R"({"message":"No such container: x"})"), 404,
       "No such container: x"},
      {"plain body of a pull",
       [](Client c) -> asio::awaitable<Error> {
         co_return error_of(co_await c.create_image("app", std::nullopt));
       },
       {{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nboom\n"}},
       500,
       "boom"},
      {"no body",
       [](Client c) -> asio::awaitable<Error> {
         co_return error_of(co_await c.start_container("x"));
       },
       {{"HTTP/1.1 304 Not Modified\r\n\r\n"}},
       304,
       ""},
      {"a message that names another status",
       [](Client c) -> asio::awaitable<Error> {
         co_return error_of(co_await c.stop_container("x"));
       },
       json_reply("409 Conflict", R"({"message":"Docker responded with status code 500: no"})"),
       409, "Docker responded with status code 500: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineServer server({c.reply});
    const Error error = run_to_end(c.call(client_for(server)));
    EXPECT_EQ(error.kind, ErrorKind::Status);
    EXPECT_EQ(error.message, "Docker responded with status code " + std::to_string(c.status) +
                                 ": " + c.engine_message);
    EXPECT_EQ(error.status, c.status);
    // Adding context keeps the status, so callers can still match on it after wrapping the error.
    EXPECT_EQ(error.with_context("pulling").status, c.status);
    const auto status = docker::status_failure(error);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, c.status);
    EXPECT_EQ(status->message, c.engine_message);
  }
}

TEST(DockerErrors, TransportFailuresHaveNoStatusButADebugForm) {
  // The socket's directory does not exist, so the connection fails with NotFound.
  const auto missing = std::filesystem::temp_directory_path() / "kvn-docker-missing" / "x.sock";
  const struct {
    std::string endpoint;
    ErrorKind kind;
  } cases[] = {
      {"unix://" + missing.string(), ErrorKind::NotFound},
      {"tcp://127.0.0.1:2375", ErrorKind::InvalidInput},
      {"unix://", ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto started =
        run_to_end(Client(docker::Settings{c.endpoint, 5s, "1.43"}).start_container("x"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, c.kind);
    EXPECT_FALSE(docker::status_failure(started.error()));
    // Backslashes and double quotes are escaped with a backslash, which is the quoting that
    // debug_text is expected to apply to the message.
    std::string quoted_message;
    for (const char ch : started.error().message) {
      if (ch == '"' || ch == '\\') quoted_message += '\\';
      quoted_message += ch;
    }
    EXPECT_EQ(docker::debug_text(started.error()), "Error { kind: \"" +
                                                       std::string(kind_name(c.kind)) +
                                                       "\", message: \"" + quoted_message + "\" }");
  }
}

TEST(DockerLogDecoder, ItemsComeOutWholeHoweverTheBytesAreCut) {
  const struct {
    bool framed;
    std::string bytes;
    std::string items;
  } cases[] = {
      {true, frame(1, "2024-01-01T00:00:00Z out\n") + frame(2, "err\n") + frame(0, "in"),
       "out:2024-01-01T00:00:00Z out\n|err:err\n|in:in"},
      {false, "one\ntwo\n\nthree", "console:one\n|console:two\n|console:\n|console:three"},
  };
  for (const auto& c : cases) {
    // Every pair of cut points i <= j splits the bytes into three pieces, empty ones included, so
    // each boundary inside a header or a payload is tried.
    for (std::size_t i = 0; i <= c.bytes.size(); ++i) {
      for (std::size_t j = i; j <= c.bytes.size(); ++j) {
        SCOPED_TRACE("cut at " + std::to_string(i) + " and " + std::to_string(j));
        docker::LogDecoder decoder(c.framed);
        Items items;
        const auto sink = items.sink();
        ASSERT_TRUE(decoder.feed(std::string_view(c.bytes).substr(0, i), sink));
        ASSERT_TRUE(decoder.feed(std::string_view(c.bytes).substr(i, j - i), sink));
        ASSERT_TRUE(decoder.feed(std::string_view(c.bytes).substr(j), sink));
        ASSERT_TRUE(decoder.finish(sink));
        ASSERT_EQ(items.text, c.items);
      }
    }
  }
}

TEST(DockerLogDecoder, BrokenFramesAreStreamErrors) {
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"unknown stream", "2024-01-01T00:00:00Z text", "invalid log frame header: stream type 50"},
      {"cut short", frame(1, "whole\n") + frame(1, "cut").substr(0, 10),
       "the log stream ended inside a frame"},
      {"engine failure", frame(3, "error from daemon\n"), "error from daemon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docker::LogDecoder decoder(true);
    Items items;
    const auto sink = items.sink();
    auto result = decoder.feed(c.bytes, sink);
    if (result) result = decoder.finish(sink);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Stream);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(DockerLogDecoder, ASinkErrorStopsTheItems) {
  docker::LogDecoder decoder(true);
  int calls = 0;
  const docker::LogSink sink = [&calls](LogStream, std::string_view) -> Result<void> {
    ++calls;
    return make_error(ErrorKind::Interrupted, "the consumer left");
  };
  const auto result = decoder.feed(frame(1, "a\n") + frame(1, "b\n"), sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Interrupted);
  // The first sink error ends feed at once, so the second frame is never delivered.
  EXPECT_EQ(calls, 1);
}

TEST(DockerLogs, FramingFollowsTheContentTypeOrTheContainersTty) {
  const std::string framed = frame(1, "t1 out\n") + frame(2, "t2 err\n");
  const std::string framed_items = "out:t1 out\n|err:t2 err\n";
  const struct {
    const char* name;
    std::string version;
    std::vector<Reply> replies;
    std::string outcome;
    std::vector<std::string> request_lines;
  } cases[] = {
      {"labelled multiplexed, chunks cut inside a header and a payload",
       "1.43",
       {{{"HTTP/1.1 200 OK\r\nContent-Type: " + std::string(kMultiplexed) +
              "\r\nTransfer-Encoding: chunked\r\n\r\n",
          5ms},
         {chunk(framed.substr(0, 3)), 5ms},
         {chunk(framed.substr(3, 8)), 5ms},
         {chunk(framed.substr(11)) + chunk("")}}},
       "ok " + framed_items,
       {"GET /v1.43/containers/web/logs"}},
      {"labelled raw",
       "1.43",
       {{{open_head(kRaw) + "t1 a\nt2 b\n"}}},
       "ok console:t1 a\n|console:t2 b\n",
       {"GET /v1.43/containers/web/logs"}},
      {"older engine, no terminal",
       "1.41",
       {json_reply("200 OK", R"({"Config":{"Tty":false}})"), {{open_head(kRaw) + framed}}},
       "ok " + framed_items,
       {"GET /v1.41/containers/web/json", "GET /v1.41/containers/web/logs"}},
      {"older engine, terminal",
       "1.41",
       {json_reply("200 OK", R"({"Config":{"Tty":true}})"), {{open_head(kRaw) + "t1 a\n"}}},
       "ok console:t1 a\n",
       {"GET /v1.41/containers/web/json", "GET /v1.41/containers/web/logs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineServer server(c.replies);
    EXPECT_EQ(run_to_end(follow_logs(client_for(server, c.version), "web")), c.outcome);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.request_lines.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].substr(0, c.request_lines[i].size()), c.request_lines[i]);
    }
  }
}

TEST(DockerPull, TheProgressStreamDecidesTheOutcome) {
  const struct {
    const char* name;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"clean",
       "{\"status\":\"Pulling from app\",\"id\":\"1\"}\r\n{\"status\":\"Status: Downloaded\"}\r\n",
       "ok"},
      {"error item",
       "{\"status\":\"Pulling\"}\r\n"
       "{\"errorDetail\":{\"message\":\"manifest unknown\"},\"error\":\"manifest unknown\"}\r\n",
       "Stream: manifest unknown"},
      {"error item without a line break", R"({"error":"denied"})", "Stream: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The progress body runs until the server closes, and its items decide whether the pull
    // failed.
    EngineServer server({{{open_head("application/json") + c.body}}});
    EXPECT_EQ(describe(run_to_end(client_for(server).create_image("app", std::nullopt))),
              c.outcome);
  }
  EngineServer garbled({{{open_head("application/json") + "not json\r\n"}}});
  auto pulled = run_to_end(client_for(garbled).create_image("app", std::nullopt));
  ASSERT_FALSE(pulled);
  // A line that is not JSON fails the pull as Json rather than as Stream.
  EXPECT_EQ(pulled.error().kind, ErrorKind::Json);
}

// The servers below either never send what would end the call or keep to gaps far inside the
// one-second time-out, so no outcome hangs on how the threads happen to be scheduled.
// A reader's events as "out:a\n", "quiet", "end" or the error's kind, for waits of `wait`.
asio::awaitable<std::vector<std::string>> read_events(Client client, std::size_t count,
                                                      std::chrono::milliseconds wait) {
  std::vector<std::string> events;
  auto reader = co_await client.logs("web", followed());
  if (!reader) co_return std::vector<std::string>{describe(reader)};
  // A failed next() is recorded and reading goes on, which shows what later calls return after an
  // error.
  while (events.size() < count) {
    auto event = co_await reader->next(wait);
    if (!event) {
      events.emplace_back(kind_name(event.error().kind));
    } else if (event->kind == docker::LogEvent::Kind::Item) {
      events.push_back(std::string(stream_name(event->item.stream)) + ":" + event->item.bytes);
    } else {
      events.emplace_back(event->kind == docker::LogEvent::Kind::End ? "end" : "quiet");
    }
    // Quiet waits in a row count once.
    if (events.size() >= 2 && events.back() == "quiet" && events[events.size() - 2] == "quiet") {
      events.pop_back();
    }
  }
  co_return events;
}

TEST(DockerLogReader, WaitsEndWithoutLosingItemsAndTheEndStays) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> events;
  } cases[] = {
      {"items around a quiet spell, then the end",
       {{open_head(kMultiplexed) + frame(1, "t1 a\n"), 700ms}, {frame(2, "t2 b\n")}},
       {"out:t1 a\n", "quiet", "err:t2 b\n", "end", "end"}},
      {"a frame cut short by the end",
       {{open_head(kMultiplexed) + frame(1, "t1 a\n").substr(0, 6)}},
       {"Stream", "Stream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineServer server({c.reply});
    EXPECT_EQ(run_to_end(read_events(client_for(server), c.events.size(), 100ms)), c.events);
  }
}

TEST(DockerTimeouts, TheTimeOutBoundsTheHeadAndEachCallsBodyInItsOwnWay) {
  // 60 s is far beyond the 1 s time-out, so these calls can only end by timing out.
  constexpr auto kForever = 60s;
  const auto pull = [](Client c) -> asio::awaitable<std::string> {
    co_return describe(co_await c.create_image("app", std::nullopt));
  };
  const auto inspect = [](Client c) -> asio::awaitable<std::string> {
    co_return describe(co_await c.inspect_container("web"));
  };
  // Eight items 200 ms apart take about 1.6 s in all, longer than the 1 s time-out, while each gap
  // is shorter, so the pull must not time out.
  Reply steady_progress{{open_head("application/json")}};
  for (int i = 0; i < 8; ++i)
    steady_progress.push_back({"{\"status\":\"Downloading\"}\r\n", 200ms});
  const struct {
    const char* name;
    Operation call;
    Reply reply;
    std::string outcome;
  } cases[] = {
      {"no head", inspect, {{"", kForever}}, "TimedOut"},
      {"an ordinary body that stalls",
       inspect,
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{", kForever}},
       "TimedOut"},
      {"a progress stream that goes quiet",
       pull,
       {{open_head("application/json") + "{\"status\":\"Pulling\"}\r\n", kForever}},
       "TimedOut"},
      {"a progress stream longer than the time-out", pull, steady_progress, "ok"},
      {"a followed log quiet for longer than the time-out",
       [](Client c) -> asio::awaitable<std::string> { return follow_logs(c, "web"); },
       {{open_head(kMultiplexed), 1500ms}, {frame(1, "t late\n")}},
       "ok out:t late\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineServer server({c.reply});
    std::string outcome = run_to_end(c.call(client_for(server, "1.43", 1s)));
    // Time-outs compare only the kind before the colon, so the message wording is not fixed by
    // this test.
    if (c.outcome == "TimedOut") outcome = outcome.substr(0, outcome.find(':'));
    EXPECT_EQ(outcome, c.outcome);
  }
}

// The fixture saves DOCKER_HOST and afterwards either restores it or unsets it, so the changes
// made in the test do not leak into later tests.
class DockerDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("DOCKER_HOST")) saved_ = value;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("DOCKER_HOST", saved_->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(DockerDefaults, OnlyAUnixDockerHostReplacesTheStandardSocket) {
  const struct {
    std::optional<std::string> docker_host;
    std::string endpoint;
  } cases[] = {
      {std::nullopt, "unix:///var/run/docker.sock"},
      {"unix:///run/user/1000/docker.sock", "unix:///run/user/1000/docker.sock"},
      {"tcp://10.0.0.2:2375", "unix:///var/run/docker.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.docker_host.value_or("unset"));
    if (c.docker_host) {
      ::setenv("DOCKER_HOST", c.docker_host->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
    const auto settings = docker::local_defaults("1.41");
    EXPECT_EQ(settings.endpoint, c.endpoint);
    EXPECT_EQ(settings.timeout, 120s);
    EXPECT_EQ(settings.api_version, "1.41");
  }
}

TEST(DockerAuth, RegistryAuthHeaderIsPaddedBase64Url) {
  // This password puts "+" and "/" into the standard alphabet's form of the object.
  const std::string header =
      docker::registry_auth_header("robot", "~~~???", "registry.local:5000/");
  EXPECT_EQ(
      header,
      "eyJ1c2VybmFtZSI6InJvYm90IiwicGFzc3dvcmQiOiJ-fn4_Pz8iLCJhdXRoIjpudWxsLCJlbWFpbCI6bnVsbCwic2"
      "VydmVyYWRkcmVzcyI6InJlZ2lzdHJ5LmxvY2FsOjUwMDAvIiwiaWRlbnRpdHl0b2tlbiI6bnVsbCwicmVnaXN0cnl0"
      "b2tlbiI6bnVsbH0=");
  // Mapping '-' and '_' back to '+' and '/' lets the strict standard decoder read the header,
  // which shows that it differs from the standard form only in those two symbols and keeps its '='
  // padding.
  std::string standard = header;
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  auto decoded = brannix::platform::base64_decode(standard);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded,
            R"({"username":"robot","password":"~~~???","auth":null,"email":null,)"
            R"("serveraddress":"registry.local:5000/","identitytoken":null,"registrytoken":null})");
}

}  // namespace
