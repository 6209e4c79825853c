#include "platform/websocket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/silent_name_server.hpp"
#include "platform/stalling_peer.hpp"
#include "platform/test_servers.hpp"
#include "run_to_end.hpp"
#include "support/eventually.hpp"

namespace brannix::platform::websocket {
// Indexes the table by the enum's underlying value, so the names must stay in the same order as
// FrameKind's members, Text first.
void PrintTo(FrameKind kind, std::ostream* out) {
  static constexpr const char* kNames[] = {"Text", "Binary", "Ping", "Pong", "Close"};
  *out << kNames[static_cast<int>(kind)];
}
}  // namespace brannix::platform::websocket

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;
using brannix::platform::Error;
using brannix::platform::ErrorKind;
using brannix::platform::Result;
using brannix::platform::websocket::Connection;
using brannix::platform::websocket::Frame;
using brannix::platform::websocket::FrameKind;
using brannix::testing_support::eventually_async;
using brannix::testing_support::patience;
using brannix::testing_support::pki;
using brannix::testing_support::Pki;
using brannix::testing_support::record_handshake;
using brannix::testing_support::Recorder;
using brannix::testing_support::run_to_end;
using brannix::testing_support::scripted_session;
using brannix::testing_support::server_tls_context;
using brannix::testing_support::StallingPeer;
using brannix::testing_support::TestServer;
using brannix::testing_support::TrustTestCa;
using Link = std::shared_ptr<Connection>;

// Delivers the error code inside a tuple instead of throwing, so the coroutines below test ec
// themselves.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What the test tells the server's side of the latest connection to do.
struct Command {
  // Flood: `count` pairs of a pong "n<i>" and a ping "p", i counting from 0.
  enum class Kind { Text, Binary, Ping, Pong, Close, Flood } kind;
  // The payload for Text, Binary, Ping, Pong and Close, where Close uses it as the reason.
  std::string data;
  // Read only by Flood.
  int count = 0;
};
using Commands = asio::experimental::concurrent_channel<void(error_code, Command)>;

// A WebSocket server on 127.0.0.1 that records, in order, the raw handshake request ("request:"),
// each frame it receives ("text:", "binary:", "ping:", "pong:", "close:") and how the
// connection ended ("end:closed" after a closing handshake, "end:lost" otherwise).
class WsServer {
 public:
  // A null leaf serves plain ws; with a leaf, each session first completes a TLS handshake with a
  // context serving it. TestServer calls session for every accepted socket.
  explicit WsServer(const Pki::Leaf* leaf = nullptr)
      : tls_(leaf ? server_tls_context(*leaf) : nullptr),
        server_([this](tcp::socket socket) { return session(std::move(socket)); }) {}

  [[nodiscard]] unsigned short port() const { return server_.port(); }
  [[nodiscard]] std::vector<std::string> events() const { return events_.entries(); }
  // "full" or "resumed" for each TLS handshake, in order.
  [[nodiscard]] std::vector<std::string> handshakes() const { return handshakes_.entries(); }

  // To the connection accepted last; the client's connect() has returned by then, so it exists.
  void command(Command command) {
    // latest_ is weak: once the latest session has ended and let go of its channel, a command
    // fails the assertion instead of waiting in a channel nobody reads.
    std::shared_ptr<Commands> commands;
    {
      std::lock_guard lock(mutex_);
      commands = latest_.lock();
    }
    ASSERT_TRUE(commands);
    // try_send does not wait, so it fails only when the channel is full or closed, and the
    // assertion then reports it.
    ASSERT_TRUE(commands->try_send(error_code{}, std::move(command)));
  }

 private:
  asio::awaitable<void> session(tcp::socket socket) {
    // A channel per session on the socket's executor, holding up to 256 commands that are not yet
    // carried out.
    auto commands = std::make_shared<Commands>(socket.get_executor(), 256);
    {
      std::lock_guard lock(mutex_);
      // Published before any handshake, so command() aims at this connection from the moment it is
      // accepted.
      latest_ = commands;
    }
    if (!tls_) co_return co_await serve(std::move(socket), *commands);
    asio::ssl::stream<tcp::socket> secure(std::move(socket), *tls_);
    auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, kTuple);
    // A failed TLS handshake, such as one where the client rejects the certificate, ends the
    // session with nothing recorded.
    if (ec) co_return;
    record_handshake(secure.native_handle(), &handshakes_);
    co_await serve(std::move(secure), *commands);
  }

  template <class Next>
  asio::awaitable<void> serve(Next next, Commands& commands) {
    using namespace asio::experimental::awaitable_operators;
    std::string head;
    // The head is read up to the blank line, so the request can be recorded exactly as the client
    // sent it.
    co_await asio::async_read_until(next, asio::dynamic_buffer(head), "\r\n\r\n",
                                    asio::use_awaitable);
    events_.add("request:" + head);
    // The head is then parsed and passed to async_accept, which answers this request instead of
    // reading one from the socket; parse errors are ignored here and only surface through the
    // accept.
    beast::http::request_parser<beast::http::empty_body> parser;
    error_code ignored;
    parser.put(asio::buffer(head), ignored);

    ws::stream<Next> stream(std::move(next));
    // Control frames never complete async_read, so they are recorded here as they arrive; Beast
    // answers pings on its own.
    stream.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      const char* name = kind == ws::frame_type::ping   ? "ping:"
                         : kind == ws::frame_type::pong ? "pong:"
                                                        : "close:";
      events_.add(name + std::string(payload));
    });
    co_await stream.async_accept(parser.get(), asio::use_awaitable);
    // Both run until each has finished: receive closes the channel when the connection ends, and
    // that is what makes obey return.
    co_await (receive(stream, commands) && obey(stream, commands));
  }

  template <class Stream>
  asio::awaitable<void> receive(Stream& stream, Commands& commands) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await stream.async_read(buffer, kTuple);
      if (ec) {
        // Aborted: our own close took over the reading, and it reports the end.
        if (ec != asio::error::operation_aborted) {
          events_.add(ec == ws::error::closed ? "end:closed" : "end:lost");
        }
        // Closing the channel ends obey's wait for a command, which lets the && in serve finish.
        commands.close();
        co_return;
      }
      events_.add((stream.got_text() ? "text:" : "binary:") +
                  beast::buffers_to_string(buffer.data()));
      // Emptied after each message, so every event holds one message only.
      buffer.consume(buffer.size());
    }
  }

  template <class Stream>
  asio::awaitable<void> obey(Stream& stream, Commands& commands) {
    for (;;) {
      auto [ec, command] = co_await commands.async_receive(kTuple);
      if (ec) co_return;
      switch (command.kind) {
        case Command::Kind::Text:
        case Command::Kind::Binary: {
          // Sets whether the message written next goes out as text or binary.
          stream.text(command.kind == Command::Kind::Text);
          co_await stream.async_write(asio::buffer(command.data), kTuple);
          break;
        }
        case Command::Kind::Ping: {
          const ws::ping_data payload(command.data);
          co_await stream.async_ping(payload, kTuple);
          break;
        }
        case Command::Kind::Pong: {
          const ws::ping_data payload(command.data);
          co_await stream.async_pong(payload, kTuple);
          break;
        }
        case Command::Kind::Flood: {
          // Each pong goes before its ping: once the client has answered the last ping it
          // has read every pong.
          const ws::ping_data ping("p");
          for (int i = 0; i < command.count; ++i) {
            const ws::ping_data pong("n" + std::to_string(i));
            co_await stream.async_pong(pong, kTuple);
            co_await stream.async_ping(ping, kTuple);
          }
          break;
        }
        case Command::Kind::Close: {
          const ws::close_reason reason(ws::close_code::normal, command.data);
          // async_close sends the close frame and waits for the client's answer; no error means a
          // full closing handshake, and anything else is recorded as lost.
          auto [closed] = co_await stream.async_close(reason, kTuple);
          events_.add(closed ? "end:lost" : "end:closed");
          break;
        }
      }
    }
  }

  std::shared_ptr<asio::ssl::context> tls_;
  Recorder events_;
  Recorder handshakes_;
  // Guards latest_, which sessions set from the server's thread and command() reads from the
  // test's thread.
  std::mutex mutex_;
  std::weak_ptr<Commands> latest_;
  // Last: its thread stops, and the sessions go, before what they refer to.
  TestServer server_;
};

bool saw(const WsServer& server, const std::string& event) {
  const auto events = server.events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

// Counts exact matches only, so "pong:p" does not match "pong:n0".
std::size_t times_seen(const WsServer& server, const std::string& event) {
  const auto events = server.events();
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

// The reader holds the test's context open until its connection ends, so a test that leaves
// early must still end it.
struct DropAtExit {
  Link link;
  ~DropAtExit() {
    if (link) link->drop();
  }
};

// rest follows the authority as written, so "" gives a URL with no path at all, which one
// handshake case uses.
std::string local(unsigned short port, const std::string& rest = "/") {
  return "ws://127.0.0.1:" + std::to_string(port) + rest;
}

// A frame that must come: a time-out is as much a failure as an error.
asio::awaitable<std::optional<Frame>> next_frame(const Link& link) {
  // read yields an error, an empty optional when the deadline passes with no frame, or a frame.
  auto read = co_await link->read(patience());
  if (!read) {
    ADD_FAILURE() << "read failed: " << read.error().message;
    co_return std::nullopt;
  }
  if (!*read) ADD_FAILURE() << "no frame within the deadline";
  // On a time-out the empty optional is passed on, and expect_frame then fails as well.
  co_return std::move(*read);
}

// The error a result carries; a success shows as one that no test expects.
template <class T>
Error error_of(const Result<T>& result) {
  // The placeholder kind Other with message "no error" makes an unexpected success fail the
  // callers' comparisons of kind and message.
  return result ? make_error(ErrorKind::Other, "no error") : result.error();
}

void expect_frame(const std::optional<Frame>& frame, FrameKind kind, const std::string& data) {
  // ASSERT_TRUE leaves only expect_frame, not the calling coroutine, so the test goes on after a
  // missing frame.
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, kind);
  EXPECT_EQ(frame->data, data);
}

// Leaves the test's coroutine, which gtest's ASSERT_* cannot do.
#define CO_ASSERT_OK(result)                                   \
  if (!(result)) {                                             \
    ADD_FAILURE() << #result ": " << (result).error().message; \
    co_return;                                                 \
  }
#define CO_ASSERT_TRUE(condition)          \
  if (!(condition)) {                      \
    ADD_FAILURE() << "false: " #condition; \
    co_return;                             \
  }

// The fixture holds a TrustTestCa for each test's lifetime; the empty subclasses only group the
// tests in gtest's output.
class WebSocketTest : public ::testing::Test {
 private:
  TrustTestCa trust_;
};

class WebSocketHandshake : public WebSocketTest {};
class WebSocketFrames : public WebSocketTest {};
class WebSocketEnd : public WebSocketTest {};
class WebSocketTls : public WebSocketTest {};
class WebSocketThreads : public WebSocketTest {};
class WebSocketWrites : public WebSocketTest {};

TEST_F(WebSocketHandshake, SendsTheUrlAsWrittenAndNoExtraHeaders) {
  WsServer server;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string rest =
      "Upgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: <key>\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    std::string path_and_query;
    std::string request_line;
  };
  // Escaped characters, a '+', an empty query parameter and "&&" must reach the server unchanged,
  // neither decoded nor escaped again; the fragment is left out of the request, and an empty path
  // becomes "/".
  const std::vector<Case> cases = {
      {"/ws/v2/consumer/persistent/public/default/agent-1/sub?subscriptionType=Key_Shared"
       "&receiverQueueSize=50&token=a%26b%3Dc%2Bd+e",
       "GET /ws/v2/consumer/persistent/public/default/agent-1/sub?subscriptionType=Key_Shared"
       "&receiverQueueSize=50&token=a%26b%3Dc%2Bd+e HTTP/1.1\r\n"},
      {"/a%2Fb/%7Ec?x=%7e&&y#fragment", "GET /a%2Fb/%7Ec?x=%7e&&y HTTP/1.1\r\n"},
      {"", "GET / HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_and_query);
    run_to_end([&]() -> asio::awaitable<void> {
      auto link = co_await Connection::connect(local(server.port(), c.path_and_query));
      CO_ASSERT_OK(link);
      (*link)->drop();
    }());
    // The server records the request before it answers the handshake, so it is present once
    // connect has returned; the last one recorded belongs to this case.
    std::string head;
    for (const auto& event : server.events()) {
      if (event.starts_with("request:")) head = event;
    }
    // The key is random for each connection (16 bytes in base64: 22 characters and "=="), so it is
    // masked before the request is compared.
    const std::regex key("Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n");
    EXPECT_EQ(std::regex_replace(head, key, "Sec-WebSocket-Key: <key>\r\n"),
              "request:" + c.request_line + host + rest);
  }
}

TEST_F(WebSocketHandshake, FailsWithoutAWebSocket) {
  Recorder recorder;
  TestServer refusing(
      scripted_session(recorder, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
  // Binds an ephemeral port and lets the acceptor close at the end of the block, leaving a port
  // that is expected to refuse connections.
  unsigned short closed_port = 0;
  {
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  struct Case {
    std::string url;
    ErrorKind kind;
    std::string message;
    std::optional<unsigned> status{};
  };
  const std::vector<Case> cases = {
      {local(refusing.port(), "/c2c"), ErrorKind::WebSocket,
       "WebSocket handshake with 127.0.0.1:" + std::to_string(refusing.port()) +
           " failed: The WebSocket handshake was declined by the remote peer (HTTP status 403)",
       403},
      {local(closed_port), ErrorKind::ConnectionRefused,
       "error connecting to 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused"},
      {"http://127.0.0.1/", ErrorKind::InvalidInput, "unsupported URL scheme \"http\" in"},
      {"127.0.0.1/x", ErrorKind::InvalidInput, "invalid URL"},
      {"ws://127.0.0.1:99999/", ErrorKind::InvalidInput, "invalid port"},
      {"wss://127.0.0.1:0/", ErrorKind::InvalidInput, "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto link = run_to_end(Connection::connect(c.url));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, c.kind);
    // Only a prefix of each message is compared, so a case can leave out what follows, such as the
    // URL after "unsupported URL scheme".
    EXPECT_EQ(link.error().message.substr(0, c.message.size()), c.message);
    // A status is expected only when the peer answered the handshake with HTTP, as in the 403
    // case.
    EXPECT_EQ(link.error().status, c.status);
  }
  // Only the first case reaches the scripted server; the others fail before any connection to it.
  EXPECT_EQ(refusing.accepted(), 1);
}

TEST_F(WebSocketHandshake, ALookupWithoutAnswerFailsAtTheOpenDeadline) {
  auto run = brannix::testing_support::without_answers<Error>([]() -> asio::awaitable<Error> {
    // The second argument is the open deadline of 1 s; error_of turns the result into an Error
    // whether or not connect succeeded.
    co_return error_of(co_await Connection::connect("ws://kvn-unanswered.invalid/c", 1s));
  });
  if (run.skipped) GTEST_SKIP() << "no name server of our own: " << *run.skipped;
  EXPECT_EQ(run.outcome.kind, ErrorKind::TimedOut);
  EXPECT_EQ(run.outcome.message, "error resolving kvn-unanswered.invalid: operation timed out");
  // The time-out must not come early: it takes at least the 1 s deadline.
  EXPECT_GE(run.took, 1s);
}

TEST_F(WebSocketFrames, CarriesDataBothWays) {
  WsServer server;
  run_to_end([&]() -> asio::awaitable<void> {
    auto link = co_await Connection::connect(local(server.port()));
    CO_ASSERT_OK(link);
    const DropAtExit guard{*link};
    auto sent = co_await (*link)->send_text("{\"type\":\"hello\"}");
    CO_ASSERT_OK(sent);
    EXPECT_TRUE(
        co_await eventually_async([&] { return saw(server, "text:{\"type\":\"hello\"}"); }));

    server.command({Command::Kind::Text, "from the server"});
    // The explicit length of 3 keeps the leading zero byte, which the const char* constructor
    // would stop at.
    server.command({Command::Kind::Binary, std::string("\0\x01\xff", 3)});
    expect_frame(co_await next_frame(*link), FrameKind::Text, "from the server");
    expect_frame(co_await next_frame(*link), FrameKind::Binary, std::string("\0\x01\xff", 3));
  }());
}

// The texts the server received, in order.
std::vector<std::string> texts_seen(const WsServer& server) {
  std::vector<std::string> texts;
  for (const auto& event : server.events()) {
    if (event.starts_with("text:")) texts.push_back(event.substr(5));
  }
  return texts;
}

TEST_F(WebSocketFrames, SendTextsWritesEachTextAsAFrameOfItsOwnInOrder) {
  WsServer server;
  // Larger than one socket write, so the batch cannot pass as a single send.
  const std::string large(200000, 'x');
  run_to_end([&]() -> asio::awaitable<void> {
    auto link = co_await Connection::connect(local(server.port()));
    CO_ASSERT_OK(link);
    const DropAtExit guard{*link};
    // Nothing to send is a success, and puts nothing on the wire: the frames below would come
    // after an empty one if it did.
    auto nothing = co_await (*link)->send_texts({});
    CO_ASSERT_OK(nothing);
    const std::vector<std::string> batch = {"one", large, "three"};
    auto sent = co_await (*link)->send_texts(batch);
    CO_ASSERT_OK(sent);
    EXPECT_TRUE(
        co_await eventually_async([&] { return texts_seen(server).size() >= batch.size(); }));
    EXPECT_EQ(texts_seen(server), batch);
    const auto events = server.events();
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const std::string& event) {
      return event.starts_with("binary:");
    }));
  }());
}

TEST_F(WebSocketFrames, PingsAreAnsweredAndPassedOnAsArePongs) {
  WsServer server;
  run_to_end([&]() -> asio::awaitable<void> {
    auto link = co_await Connection::connect(local(server.port()));
    CO_ASSERT_OK(link);
    const DropAtExit guard{*link};
    auto pinged = co_await (*link)->ping();
    CO_ASSERT_OK(pinged);
    EXPECT_TRUE(co_await eventually_async([&] { return saw(server, "ping:"); }));
    // The server's automatic answer to our ping carries an empty payload and is handed to the
    // reader as a Pong frame.
    expect_frame(co_await next_frame(*link), FrameKind::Pong, "");

    // The client's side answers the server's ping on its own, and the ping is read as well,
    // in its place before the pong after it.
    server.command({Command::Kind::Ping, "are-you-there"});
    EXPECT_TRUE(co_await eventually_async([&] { return saw(server, "pong:are-you-there"); }));
    server.command({Command::Kind::Pong, "unasked"});
    expect_frame(co_await next_frame(*link), FrameKind::Ping, "are-you-there");
    expect_frame(co_await next_frame(*link), FrameKind::Pong, "unasked");
  }());
}

TEST_F(WebSocketFrames, AControlFrameFloodIsAnsweredWithoutPilingUp) {
  constexpr int kFlood = 5000;
  WsServer server;
  run_to_end([&]() -> asio::awaitable<void> {
    auto link = co_await Connection::connect(local(server.port()));
    CO_ASSERT_OK(link);
    const DropAtExit guard{*link};
    server.command({Command::Kind::Text, "first"});
    server.command({Command::Kind::Flood, "", kFlood});
    server.command({Command::Kind::Text, "last"});
    // Every ping is answered while nobody reads.
    EXPECT_TRUE(co_await eventually_async([&] { return times_seen(server, "pong:p") == kFlood; }));

    // Of the pongs and of the pings only the latest is kept, in its place among the data
    // frames: the last pong came before the last ping.
    expect_frame(co_await next_frame(*link), FrameKind::Text, "first");
    // Of the 5000 pongs only the latest, "n4999", is still there to be read.
    expect_frame(co_await next_frame(*link), FrameKind::Pong, "n" + std::to_string(kFlood - 1));
    expect_frame(co_await next_frame(*link), FrameKind::Ping, "p");
    expect_frame(co_await next_frame(*link), FrameKind::Text, "last");
    // A short read then finds nothing more: no other pong or ping piled up behind these.
    auto nothing = co_await (*link)->read(20ms);
    CO_ASSERT_OK(nothing);
    EXPECT_FALSE(*nothing);
  }());
}

TEST_F(WebSocketFrames, ReadTimeOutLeavesTheConnectionWorking) {
  WsServer server;
  run_to_end([&]() -> asio::awaitable<void> {
    auto link = co_await Connection::connect(local(server.port()));
    CO_ASSERT_OK(link);
    const DropAtExit guard{*link};
    // A read that times out returns success holding no frame, not an error.
    auto nothing = co_await (*link)->read(20ms);
    CO_ASSERT_OK(nothing);
    EXPECT_FALSE(*nothing);

    server.command({Command::Kind::Text, "later"});
    expect_frame(co_await next_frame(*link), FrameKind::Text, "later");
    // A control frame that arrives after a timed-out read is kept as well.
    nothing = co_await (*link)->read(20ms);
    CO_ASSERT_OK(nothing);
    server.command({Command::Kind::Pong, "after"});
    expect_frame(co_await next_frame(*link), FrameKind::Pong, "after");
    auto sent = co_await (*link)->send_text("still here");
    CO_ASSERT_OK(sent);
    EXPECT_TRUE(co_await eventually_async([&] { return saw(server, "text:still here"); }));
  }());
}

TEST_F(WebSocketEnd, PeerCloseComesAfterTheFramesBeforeIt) {
  WsServer server;
  run_to_end([&]() -> asio::awaitable<void> {
    auto link = co_await Connection::connect(local(server.port()));
    CO_ASSERT_OK(link);
    const DropAtExit guard{*link};
    server.command({Command::Kind::Text, "one"});
    server.command({Command::Kind::Text, "two"});
    server.command({Command::Kind::Close, "bye"});
    // Answered by the client without anybody reading.
    EXPECT_TRUE(co_await eventually_async([&] { return saw(server, "end:closed"); }));

    expect_frame(co_await next_frame(*link), FrameKind::Text, "one");
    expect_frame(co_await next_frame(*link), FrameKind::Text, "two");
    expect_frame(co_await next_frame(*link), FrameKind::Close, "bye");
    const std::string closed =
        "the peer closed the connection to 127.0.0.1:" + std::to_string(server.port()) +
        " (code 1000: bye)";
    // Reading twice shows that the closed state stays and is reported the same way each time, with
    // the peer's code 1000 and reason.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto ended = co_await (*link)->read(patience());
      EXPECT_EQ(error_of(ended).kind, ErrorKind::ConnectionClosed);
      EXPECT_EQ(error_of(ended).message, closed);
    }
    auto sent = co_await (*link)->send_text("too late");
    EXPECT_EQ(error_of(sent).message, closed);
    std::vector<std::string> batch = {"also", "too late"};
    auto batch_sent = co_await (*link)->send_texts(std::move(batch));
    EXPECT_EQ(error_of(batch_sent).kind, ErrorKind::ConnectionClosed);
    EXPECT_EQ(error_of(batch_sent).message, closed);
    // Neither the single text nor the batch reached the server.
    EXPECT_TRUE(texts_seen(server).empty());
  }());
}

TEST_F(WebSocketEnd, DropClosesTheSocketWithoutAClosingHandshake) {
  WsServer server;
  run_to_end([&]() -> asio::awaitable<void> {
    auto link = co_await Connection::connect(local(server.port()));
    CO_ASSERT_OK(link);
    (*link)->drop();
    (*link)->drop();
    // A second drop must have no further effect; the server sees the socket go with no closing
    // handshake, so it records "end:lost".
    EXPECT_TRUE(co_await eventually_async([&] { return saw(server, "end:lost"); }));
    const auto events = server.events();
    // drop sends no close frame, so the server never records a "close:" event.
    EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                             [](const std::string& event) { return event.starts_with("close:"); }));

    const std::string dropped =
        "the connection to 127.0.0.1:" + std::to_string(server.port()) + " was dropped";
    auto sent = co_await (*link)->send_text("after the end");
    auto pinged = co_await (*link)->ping();
    auto read = co_await (*link)->read(patience());
    // After a drop, sending, pinging and reading all fail with the same ConnectionClosed error and
    // message.
    for (const auto& error : {error_of(sent), error_of(pinged), error_of(read)}) {
      EXPECT_EQ(error.kind, ErrorKind::ConnectionClosed);
      EXPECT_EQ(error.message, dropped);
    }
  }());
}

TEST_F(WebSocketTls, VerifiesTheServer) {
  struct Case {
    const char* name;
    const Pki::Leaf* leaf;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"trusted", &pki().localhost, ""},
      {"untrusted CA", &pki().rogue,
       "TLS handshake with localhost failed: certificate verify failed (unable to get local "
       "issuer certificate)"},
      {"other name", &pki().other,
       "TLS handshake with localhost failed: certificate verify failed (hostname mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server(c.leaf);
    const std::string authority = "localhost:" + std::to_string(server.port());
    run_to_end([&]() -> asio::awaitable<void> {
      auto link = co_await Connection::connect("wss://" + authority + "/s?q=1");
      // A failing case expects the exact TLS error; the drop only runs if a link came up when it
      // should not have.
      if (!c.error.empty()) {
        EXPECT_EQ(error_of(link).kind, ErrorKind::Tls);
        EXPECT_EQ(error_of(link).message, c.error);
        if (link) (*link)->drop();
        co_return;
      }
      CO_ASSERT_OK(link);
      const DropAtExit guard{*link};
      server.command({Command::Kind::Text, "secret"});
      expect_frame(co_await next_frame(*link), FrameKind::Text, "secret");
      auto sent = co_await (*link)->send_text("reply");
      CO_ASSERT_OK(sent);
      EXPECT_TRUE(co_await eventually_async([&] { return saw(server, "text:reply"); }));
    }());
    // Only a successful case records a request, and its first event must carry the host as
    // written, "localhost:<port>".
    if (c.error.empty()) {
      EXPECT_TRUE(server.events().at(0).starts_with(
          "request:GET /s?q=1 HTTP/1.1\r\nHost: " + authority + "\r\n"));
    }
  }
}

// A new link is a new connection, but the session of the one before is resumed.
TEST_F(WebSocketTls, ResumesTheSessionOfTheLinkBefore) {
  WsServer server(&pki().localhost);
  const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/s";
  run_to_end([&]() -> asio::awaitable<void> {
    // Each pass makes a new connection; the DropAtExit of the first pass ends its link when the
    // loop body ends, before the second connect.
    for (int i = 0; i < 2; ++i) {
      auto link = co_await Connection::connect(url);
      CO_ASSERT_OK(link);
      const DropAtExit guard{*link};
      server.command({Command::Kind::Text, "hello"});
      expect_frame(co_await next_frame(*link), FrameKind::Text, "hello");
    }
  }());
  // The second TLS handshake reused the session of the first connection.
  EXPECT_EQ(server.handshakes(), (std::vector<std::string>{"full", "resumed"}));
}

// Like the agent's run time: several threads, every task on a strand of its own. Never
// destroyed, for the reason given in run_to_end.hpp.
asio::io_context& pool() {
  // 4 is the concurrency hint for the context's four running threads.
  static auto* context = new asio::io_context(4);
  return *context;
}

void run_on_pool(asio::awaitable<void> body) {
  // The previous test's run left the pool stopped; without restart, run would return at once.
  pool().restart();
  auto done = asio::co_spawn(asio::make_strand(pool()), std::move(body), asio::use_future);
  std::vector<std::jthread> threads;
  // Three extra threads and the caller make four; the caller's run returns once the body and
  // everything it spawned have finished.
  for (int i = 0; i < 3; ++i) threads.emplace_back([] { pool().run(); });
  pool().run();
  // jthreads join when destroyed, so clearing waits for the extra threads to leave run.
  threads.clear();
  // Rethrows any exception that escaped the body.
  done.get();
}

TEST_F(WebSocketThreads, CallersOnOtherStrandsShareOneConnection) {
  constexpr int kSenders = 4;
  constexpr int kEach = 25;
  WsServer server;
  run_on_pool([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto link = co_await Connection::connect(local(server.port()));
    CO_ASSERT_OK(link);
    const DropAtExit guard{*link};
    auto sender = [&link](int who) -> asio::awaitable<void> {
      for (int n = 0; n < kEach; ++n) {
        auto sent = co_await (*link)->send_text(std::to_string(who) + "/" + std::to_string(n));
        EXPECT_TRUE(sent);
      }
    };
    auto reader = [&link]() -> asio::awaitable<void> {
      for (int n = 0; n < kEach; ++n) {
        expect_frame(co_await next_frame(*link), FrameKind::Text, "r" + std::to_string(n));
      }
    };
    // All replies are queued before the tasks start, so the reader only collects frames the server
    // has already been told to send.
    for (int n = 0; n < kEach; ++n) server.command({Command::Kind::Text, "r" + std::to_string(n)});
    const auto on_own_strand = [](asio::awaitable<void> task) {
      return asio::co_spawn(asio::make_strand(pool()), std::move(task), asio::use_awaitable);
    };
    // Waits for all five tasks, each on its own strand, so the link is called concurrently from
    // different threads.
    co_await (on_own_strand(reader()) && on_own_strand(sender(0)) && on_own_strand(sender(1)) &&
              on_own_strand(sender(2)) && on_own_strand(sender(3)));

    const auto texts = [&server] {
      std::vector<std::string> seen;
      for (const auto& event : server.events()) {
        if (event.starts_with("text:")) seen.push_back(event.substr(5));
      }
      return seen;
    };
    EXPECT_TRUE(co_await eventually_async([&] { return texts().size() >= kSenders * kEach; }));
    // Whole frames, each sender's in its own order.
    std::map<std::string, int> next;
    for (const auto& text : texts()) {
      const auto slash = text.find('/');
      CO_ASSERT_TRUE(slash != std::string::npos);
      // For "2/0" then "2/1", next["2"] goes 0 then 1, so a frame out of order or split at the
      // slash fails the check.
      EXPECT_EQ(text.substr(slash + 1), std::to_string(next[text.substr(0, slash)]++)) << text;
    }
    // Each of the four senders must show up under its own number.
    EXPECT_EQ(next.size(), static_cast<std::size_t>(kSenders));
  }());
}

TEST_F(WebSocketWrites, AWriteUnfinishedAtItsTimeOutFailsAndEndsTheConnection) {
  StallingPeer peer;
  run_to_end([&]() -> asio::awaitable<void> {
    auto link = co_await Connection::connect(peer.url(), 30s, 300ms);
    CO_ASSERT_OK(link);
    const DropAtExit guard{*link};
    const auto batch = StallingPeer::overflowing_batch();
    // The peer is not reading yet, so the batch cannot all fit in the socket buffers and the write
    // stalls.
    auto sent = co_await (*link)->send_texts(batch);
    const std::string timed_out =
        "error sending to 127.0.0.1:" + std::to_string(peer.port()) + ": operation timed out";
    EXPECT_EQ(error_of(sent).kind, ErrorKind::TimedOut);
    EXPECT_EQ(error_of(sent).message, timed_out);
    // What the write left on the wire cannot be finished: the connection is over.
    auto pinged = co_await (*link)->ping();
    auto read = co_await (*link)->read(patience());
    for (const auto& error : {error_of(pinged), error_of(read)}) {
      EXPECT_EQ(error.kind, ErrorKind::TimedOut);
      EXPECT_EQ(error.message, timed_out);
    }
    // Once the peer reads again it reaches the end of the connection, having received fewer frames
    // than the batch holds.
    peer.set_reading(true);
    EXPECT_TRUE(co_await eventually_async([&] { return peer.ended(); }));
    const auto frames = peer.frames();
    EXPECT_LT(frames.size(), batch.size());
  }());
}

TEST_F(WebSocketWrites, ACancelledWriteEndsAfterTheFrameInFlightAndTheLinkGoesOn) {
  StallingPeer peer;
  run_to_end([&]() -> asio::awaitable<void> {
    auto link = co_await Connection::connect(peer.url());
    CO_ASSERT_OK(link);
    const DropAtExit guard{*link};
    const auto batch = StallingPeer::overflowing_batch();
    asio::cancellation_signal stop;
    std::optional<Result<void>> outcome;
    // Spawned on its own so the test can cancel it; the handler keeps the result and reports a
    // send that threw.
    asio::co_spawn(co_await asio::this_coro::executor, (*link)->send_texts(batch),
                   asio::bind_cancellation_slot(
                       stop.slot(), [&](const std::exception_ptr& failure, Result<void> sent) {
                         if (failure) ADD_FAILURE() << "the send threw";
                         outcome = std::move(sent);
                       }));
    // The first frame is on its way, and the peer holds it up.
    EXPECT_TRUE(co_await eventually_async([&] { return peer.unread() > 0; }));
    stop.emit(asio::cancellation_type::terminal);
    // The stop reaches the write before the peer reads again.
    asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    peer.set_reading(true);
    CO_ASSERT_TRUE(co_await eventually_async([&] { return outcome.has_value(); }));
    // A cancelled send reports Interrupted rather than a time-out or a closed connection.
    EXPECT_EQ(error_of(*outcome).kind, ErrorKind::Interrupted);

    // Whole frames went, in order, but not the whole batch; the stream is intact for the next.
    auto after = co_await (*link)->send_text("after");
    CO_ASSERT_OK(after);
    EXPECT_TRUE(co_await eventually_async([&] {
      const auto frames = peer.frames();
      return !frames.empty() && frames.back() == "after";
    }));
    const auto frames = peer.frames();
    CO_ASSERT_TRUE(frames.size() >= 2);
    EXPECT_LT(frames.size() - 1, batch.size());
    // Every frame before the final "after" must equal the batch entry at its index: whole frames,
    // in order.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_TRUE(frames[i] == batch[i]) << "frame " << i << " is not whole";
    }
  }());
}

}  // namespace
