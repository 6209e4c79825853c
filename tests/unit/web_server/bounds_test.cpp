// What one client can cost the server: the connection cap, the header limit and time-outs, and
// request bodies that are never kept.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "parts/log_capture.hpp"
#include "platform/engine_server.hpp"
#include "platform/test_servers.hpp"
#include "web_server/web_harness.hpp"

namespace brannix::web_server {
namespace {

using testing_support::eventually;
using testing_support::http2_request;
using testing_support::output_of;
using testing_support::quick_settings;
using testing_support::RawClient;
using testing_support::WebServerUnderTest;
using namespace std::chrono_literals;

const std::string kStateRequest = "GET /state HTTP/1.1\r\nHost: d\r\n\r\n";
const std::string kState = R"({"state":"offline"})";

// Connections whose first request has not come whole yet, so they are busy.
std::vector<std::unique_ptr<RawClient>> unfinished_clients(const WebServerUnderTest& server,
                                                           std::size_t count) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    EXPECT_TRUE(clients.back()->send("GET /state HTTP/1.1\r\nHost: d\r\n"));
  }
  return clients;
}

// With the cap of connections held mid-request, a new client waits, and is served once a slot
// is given back: by a client that leaves, or by the header time-out.
TEST(Bounds, AClientOverTheCapWaitsForAFreeSlot) {
  struct Case {
    const char* name;
    std::chrono::milliseconds header_timeout;
    bool a_client_leaves;
  };
  const std::vector<Case> cases = {
      {"a client leaves", 60s, true},
      {"the header time-out", 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = quick_settings();
    settings.max_connections = 2;
    settings.header_timeout = c.header_timeout;
    WebServerUnderTest server(settings);
    auto held = unfinished_clients(server, 2);

    RawClient late(server.port());
    ASSERT_TRUE(late.send(kStateRequest));
    if (c.a_client_leaves) {
      // Not served while both slots are taken.
      EXPECT_FALSE(late.reply(300ms));
      held[0]->close();
    }
    auto reply = late.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kState);
    if (!c.a_client_leaves) {
      for (auto& client : held) EXPECT_TRUE(client->ended_within(5s));
    }
  }
}

// How a connection held at the cap stands when a new client comes.
enum class Held {
  Idle,          // HTTP/1.1: answered once, kept alive
  IdleHttp2,     // HTTP/2: answered once, no stream open
  Unfinished,    // HTTP/1.1: its first header not whole yet
  SecondBegun,   // HTTP/1.1: answered once, the next request's first line sent
  Waiting,       // HTTP/1.1: "/state", waiting for the mode's lock
  WaitingHttp2,  // HTTP/2: "/state" on an open stream, waiting for the lock
};

const std::string kFileRequest = "GET /a.svg HTTP/1.1\r\nHost: d\r\n\r\n";

// Whether `received` holds a whole HTTP/2 answer on stream 1.
bool http2_answered(const std::string& received) {
  for (const auto& frame : testing_support::http2_frames(received)) {
    if (frame.stream == 1 && (frame.flags & testing_support::kEndStream) != 0) return true;
  }
  return false;
}

std::unique_ptr<RawClient> held_client(const WebServerUnderTest& server, Held held) {
  auto client = std::make_unique<RawClient>(server.port());
  const bool http2 = held == Held::IdleHttp2 || held == Held::WaitingHttp2;
  if (http2) {
    EXPECT_TRUE(
        client->send(testing_support::http2_opening() +
                     testing_support::http2_get(1, held == Held::IdleHttp2 ? "/a.svg" : "/state")));
  } else if (held == Held::Unfinished) {
    EXPECT_TRUE(client->send("GET /state HTTP/1.1\r\nHost: d\r\n"));
  } else if (held == Held::Waiting) {
    EXPECT_TRUE(client->send(kStateRequest));
  } else {
    EXPECT_TRUE(client->send(kFileRequest));
    EXPECT_TRUE(client->reply());
  }
  if (held == Held::IdleHttp2) {
    EXPECT_TRUE(eventually([&] {
      client->read_for(10ms);
      return http2_answered(client->received());
    }));
  }
  if (held == Held::SecondBegun) {
    EXPECT_TRUE(client->send("GET /a.svg HTTP/1.1\r\n"));
  }
  return client;
}

// At the cap, a new client is let in by closing the connection that has been idle between
// requests the longest, an HTTP/2 one after a GOAWAY. One with a request in progress, or whose
// first request is not done, is never closed for it: when all are busy, the new client waits
// until one of them has been answered and so turned idle.
TEST(Bounds, AtTheCapTheConnectionIdleTheLongestMakesRoom) {
  struct Case {
    const char* name;
    std::vector<Held> held;  // in the order they are made
    std::optional<std::size_t> closed;
  };
  const std::vector<Case> cases = {
      {"three idle", {Held::Idle, Held::Idle, Held::Idle}, 0},
      {"HTTP/2 idle the longest", {Held::IdleHttp2, Held::Idle, Held::IdleHttp2}, 0},
      {"idle beside busy", {Held::Unfinished, Held::Waiting, Held::Idle}, 2},
      {"a begun request is busy", {Held::SecondBegun, Held::WaitingHttp2, Held::IdleHttp2}, 2},
      {"all busy", {Held::Unfinished, Held::SecondBegun, Held::Waiting}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = quick_settings();
    settings.max_connections = c.held.size();
    settings.header_timeout = 60s;
    settings.idle_timeout = 60s;
    WebServerUnderTest server(settings);
    auto guard = server.mode()->try_lock();
    ASSERT_TRUE(guard);
    std::vector<std::unique_ptr<RawClient>> held;
    std::size_t waiting = 0;
    for (const auto kind : c.held) {
      held.push_back(held_client(server, kind));
      if (kind == Held::Waiting || kind == Held::WaitingHttp2) ++waiting;
      // Idle since distinct moments, and what each sent taken in by the server.
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(eventually([&] { return server.mode()->waiting() == waiting; }));

    RawClient late(server.port());
    ASSERT_TRUE(late.send(kFileRequest));
    if (!c.closed) {
      EXPECT_FALSE(late.reply(500ms));
      // The request waiting for the lock is answered, and its connection is idle from then on.
      guard->reset();
      ASSERT_TRUE(held[2]->reply());
    }
    const auto reply = late.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const auto closed = c.closed.value_or(2);
    EXPECT_TRUE(held[closed]->ended_within(5s));
    if (c.held[closed] == Held::IdleHttp2) {
      bool goaway = false;
      for (const auto& frame : testing_support::http2_frames(held[closed]->received())) {
        goaway = goaway || frame.type == testing_support::kGoaway;
      }
      EXPECT_TRUE(goaway) << "closed without a GOAWAY";
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i != closed) {
        EXPECT_FALSE(held[i]->ended_within(300ms)) << "connection " << i;
      }
    }
    guard->reset();
  }
}

TEST(Bounds, AClientThatSendsNoRequestIsCutOff) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings_frame("\0\0\0\x04\0\0\0\0\0", 9);
  const std::string ping_frame = std::string("\0\0\x08\x06\0\0\0\0\0", 9) + "12345678";
  struct Case {
    const char* name;
    std::string first;
    // Sent again and again while the client waits.
    std::string again;
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", ""},
      {"the HTTP/2 preface alone", preface, ""},
      {"HTTP/2 settings but no request", preface + settings_frame, ""},
      {"HTTP/2 pings but no request", preface + settings_frame, ping_frame},
  };
  auto settings = quick_settings();
  settings.header_timeout = 300ms;
  settings.idle_timeout = 60s;
  WebServerUnderTest server(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.first));
    const auto deadline = testing_support::Clock::now() + 10s;
    bool ended = false;
    while (!ended && testing_support::Clock::now() < deadline) {
      ended = (!c.again.empty() && !client.send(c.again)) || !client.read_for(50ms);
    }
    EXPECT_TRUE(ended);
    // No answer came, only the HTTP/2 server's own frames.
    EXPECT_EQ(client.received().find("HTTP/1.1"), std::string::npos);
  }
}

TEST(Bounds, AHeaderDribbledByteByByteIsCutOff) {
  auto settings = quick_settings();
  settings.header_timeout = 500ms;
  settings.idle_timeout = 60s;
  WebServerUnderTest server(settings);
  RawClient slow(server.port());
  const std::string start = "GET /state HTTP/1.1\r\nX-Slow: ";
  const auto deadline = testing_support::Clock::now() + 10s;
  bool ended = false;
  for (std::size_t i = 0; !ended && testing_support::Clock::now() < deadline; ++i) {
    // One byte at a time, and never the blank line that would end the header.
    const char next = i < start.size() ? start[i] : 'a';
    ended = !slow.send(std::string_view(&next, 1)) || !slow.read_for(50ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(slow.received(), "");
}

TEST(Bounds, AHeaderOverTheLimitIsRefused) {
  auto settings = quick_settings();
  settings.max_header_bytes = 1024;
  WebServerUnderTest server(settings);
  const std::string big(2000, 'b');
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /state HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n"));
    auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431);
    EXPECT_TRUE(client.ended_within(5s));
  }
  {
    auto reply = http2_request(server.port(), "GET", "/state", "-H 'X-Big: " + big + "'");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431);
  }
  // A header within the limit is served as usual.
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /state HTTP/1.1\r\nX-Small: " + std::string(500, 's') + "\r\n\r\n"));
  auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kState);
}

// A request that announces a body is answered at once and the connection then closes, long
// before the body would have arrived: the body is never read, let alone kept.
TEST(Bounds, ARequestBodyIsNeverRead) {
  struct Case {
    const char* name;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"length", "POST /state HTTP/1.1\r\nHost: d\r\nContent-Length: 104857600\r\n\r\n"},
      {"chunked", "POST /state HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  WebServerUnderTest server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.head + std::string(64 * 1024, 'x')));
    auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kState);
    EXPECT_EQ(reply->header("Connection"), "close");
    // The client goes on sending its 100 MB slowly; the server ends the connection first.
    const auto deadline = testing_support::Clock::now() + 10s;
    bool ended = false;
    const std::string piece(1024, 'x');
    while (!ended && testing_support::Clock::now() < deadline) {
      ended = !client.send(piece) || !client.read_for(10ms);
    }
    EXPECT_TRUE(ended);
  }
}

TEST(Bounds, AnHttp2BodyIsDroppedAsItComes) {
  auto settings = quick_settings();
  settings.stream_window = 1024;
  WebServerUnderTest server(settings);
  const auto body = ::testing::TempDir() + "/web_server_body";
  std::ofstream(body, std::ios::binary) << std::string(8'000'000, 'x');
  // 8 MB through a 1 KiB window: only a server that keeps opening the window takes it all.
  const auto out = output_of("nghttp -t 20 -d " + body +
                             " 'http://127.0.0.1:" + std::to_string(server.port()) + "/state'");
  std::remove(body.c_str());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, kState);
}

// A client that takes its answer slowly over HTTP/2: the answer is still being written when
// the connection's header time-out has long passed, and it goes out whole.
TEST(Bounds, AnHttp2AnswerTakesAsLongAsTheClientNeeds) {
  testing_support::LogCapture logs;
  const std::string icon(1 << 20, 'i');
  testing_support::EngineServer engine({testing_support::json_reply(
      "200 OK", R"([{"Id":"1","Names":["/a"],"Labels":{"kvn.app.appUrl":"u",)"
                R"("kvn.app.isVisible":"true","kvn.app.appIcon":")" +
                    icon + R"("}}])")});
  testing_support::ScopedEnv docker_host("DOCKER_HOST", engine.endpoint());
  testing_support::InConfigDirectory directory("device_name: Hall\n");
  auto settings = quick_settings();
  settings.header_timeout = 300ms;
  WebServerUnderTest server(settings);
  RawClient client(server.port(), 4096);
  ASSERT_TRUE(
      client.send(testing_support::http2_opening() + testing_support::http2_get(1, "/apps")));
  // Not read before the answer has filled the socket's buffers and the header time-out passed.
  ASSERT_TRUE(eventually([&] { return engine.requests().size() == 1; }));
  std::this_thread::sleep_for(2 * settings.header_timeout + 500ms);
  std::size_t body = 0;
  bool ended = false;
  std::size_t parsed = 0;
  const auto deadline = testing_support::Clock::now() + 20s;
  while (!ended && testing_support::Clock::now() < deadline && client.read_for(50ms)) {
    std::size_t used = 0;
    for (const auto& frame :
         testing_support::http2_frames(std::string_view(client.received()).substr(parsed), &used)) {
      if (frame.type == testing_support::kData && frame.stream == 1) {
        body += frame.payload.size();
        ended = (frame.flags & testing_support::kEndStream) != 0;
      }
    }
    parsed += used;
  }
  EXPECT_TRUE(ended) << "the connection ended after " << body << " bytes of the answer";
  EXPECT_GT(body, icon.size());
}

TEST(Bounds, Http2StreamsAreLimited) {
  auto settings = quick_settings();
  settings.max_concurrent_streams = 2;
  WebServerUnderTest server(settings);
  // The mode's lock is held, so every "/state" stream stays open, waiting.
  auto guard = server.mode()->try_lock();
  ASSERT_TRUE(guard);
  const std::string url = "'http://127.0.0.1:" + std::to_string(server.port()) + "/state'";
  // Four requests at once; nghttp reports failed ones and exits non-zero, so "|| true".
  auto run = std::async(std::launch::async, [&] {
    return output_of("(nghttp -v -n -m 4 -t 20 " + url + " || true) 2>&1").value_or("");
  });
  // Two reach the handler; the others are held back by the client, or refused by the server
  // when they came before the client had read the limit.
  ASSERT_TRUE(eventually([&] { return server.mode()->waiting() == 2; }));
  EXPECT_FALSE(eventually([&] { return server.mode()->waiting() > 2; }, 300ms));
  guard->reset();
  const auto out = run.get();
  EXPECT_NE(out.find("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):2"), std::string::npos) << out;
  const auto count = [&out](std::string_view what) {
    std::size_t found = 0;
    for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++found;
    return found;
  };
  const auto answered = count(":status: 200");
  EXPECT_GE(answered, 2u) << out;
  EXPECT_EQ(answered + count("error_code=REFUSED_STREAM"), 4u) << out;
}

}  // namespace
}  // namespace brannix::web_server
