// The command-and-control link loops in-process, on a multi-threaded pool like the agent's,
// against a real agent API and a real broker over TLS: what the loops' lock spans, the lost-ping
// count and reconnection do at the far end, and what reaches the log.

#include "parts/cc/cc_link.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "parts/log_capture.hpp"
#include "platform/base64.hpp"
#include "platform/engine_server.hpp"
#include "platform/test_servers.hpp"
#include "run_to_end.hpp"
#include "support/eventually.hpp"

namespace brannix::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using testing_support::eventually;
using testing_support::LogCapture;
using testing_support::patience;
using testing_support::pki;
using testing_support::TestServer;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Every wait for an effect of the loops: their periods are 2 seconds and a dead link takes four
// of them.
std::chrono::milliseconds loop_patience() { return 2 * patience(); }

// The agent API's authentication over TLS: every POST "/agent/authenticate" is answered with
// the channel and a token of its own ("<token>-1", "<token>-2", ...).
class AgentApiServer {
 public:
  AgentApiServer(std::string channel, std::string token)
      : channel_(std::move(channel)),
        token_(std::move(token)),
        tls_(testing_support::server_tls_context(pki().localhost)),
        server_([this](tcp::socket socket) { return session(std::move(socket)); }) {}

  [[nodiscard]] std::string base_url() const {
    return "https://localhost:" + std::to_string(server_.port());
  }
  [[nodiscard]] int authentications() const { return authentications_.load(); }

 private:
  asio::awaitable<void> session(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    const std::string request = co_await testing_support::read_request(stream);
    std::string status = "404 Not Found";
    std::string body = "{}";
    if (request.starts_with("POST /agent/authenticate HTTP/1.1\r\n")) {
      status = "200 OK";
      boost::json::object credentials;
      credentials["channel"] = channel_;
      credentials["token"] = token_ + "-" + std::to_string(++authentications_);
      boost::json::object reply;
      reply["commandAndControlChannel"] = std::move(credentials);
      body = boost::json::serialize(reply);
    }
    const std::string reply =
        "HTTP/1.1 " + status +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(stream, asio::buffer(reply), asio::use_awaitable);
    (void)co_await stream.async_shutdown(kTuple);
  }

  std::string channel_;
  std::string token_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::atomic<int> authentications_{0};
  TestServer server_;
};

// What the broker saw on one of its connections, numbered from 1 in the order accepted.
struct BrokerEvent {
  int connection = 0;
  std::string kind;  // "ping", "text" or "end"
  std::string data;
  Clock::time_point at;
};

using Outbox = asio::experimental::concurrent_channel<void(error_code, std::string)>;

// A broker over TLS that records each connection's request target and, with the time it saw
// them, the pings and text frames it receives and the connection's end. The first `silent`
// connections never answer a ping: their frames are read off the TLS stream without a
// WebSocket layer, so no pong goes back.
class BrokerServer {
 public:
  explicit BrokerServer(int silent = 0)
      : silent_(silent),
        tls_(testing_support::server_tls_context(pki().localhost)),
        server_([this](tcp::socket socket) { return session(std::move(socket)); }) {}

  [[nodiscard]] std::string base_url() const {
    return "wss://localhost:" + std::to_string(server_.port());
  }

  [[nodiscard]] std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  [[nodiscard]] std::vector<BrokerEvent> events(int connection) const {
    std::lock_guard lock(mutex_);
    std::vector<BrokerEvent> found;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(found),
                 [connection](const BrokerEvent& event) { return event.connection == connection; });
    return found;
  }
  [[nodiscard]] std::vector<BrokerEvent> events(int connection, const std::string& kind) const {
    auto found = events(connection);
    std::erase_if(found, [&kind](const BrokerEvent& event) { return event.kind != kind; });
    return found;
  }

  // A text frame to the connection accepted last, which must still be open.
  void send_text(std::string text) {
    std::shared_ptr<Outbox> outbox;
    {
      std::lock_guard lock(mutex_);
      outbox = latest_.lock();
    }
    ASSERT_TRUE(outbox);
    ASSERT_TRUE(outbox->try_send(error_code{}, std::move(text)));
  }

 private:
  void record(int connection, std::string kind, std::string data = {}) {
    std::lock_guard lock(mutex_);
    events_.push_back({connection, std::move(kind), std::move(data), Clock::now()});
  }

  asio::awaitable<void> session(tcp::socket socket) {
    using namespace asio::experimental::awaitable_operators;
    asio::ssl::stream<tcp::socket> secure(std::move(socket), *tls_);
    co_await secure.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::string head;
    co_await asio::async_read_until(secure, asio::dynamic_buffer(head), "\r\n\r\n",
                                    asio::use_awaitable);
    beast::http::request_parser<beast::http::empty_body> parser;
    error_code ignored;
    parser.put(asio::buffer(head), ignored);
    ws::stream<asio::ssl::stream<tcp::socket>> stream(std::move(secure));
    co_await stream.async_accept(parser.get(), asio::use_awaitable);

    auto outbox = std::make_shared<Outbox>(stream.get_executor(), 16);
    int connection = 0;
    {
      std::lock_guard lock(mutex_);
      targets_.emplace_back(parser.get().target());
      connection = static_cast<int>(targets_.size());
      latest_ = outbox;
    }
    if (connection <= silent_) {
      co_await read_without_answering(stream.next_layer(), connection);
      co_return;
    }
    stream.control_callback([this, connection](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::ping) record(connection, "ping");
    });
    co_await (receive(stream, connection, *outbox) && deliver(stream, *outbox));
  }

  // Client frames, read by hand: two head bytes, an extended length, the mask, the payload.
  asio::awaitable<void> read_without_answering(asio::ssl::stream<tcp::socket>& stream,
                                               int connection) {
    for (;;) {
      std::array<unsigned char, 2> head{};
      auto [ec, size] = co_await asio::async_read(stream, asio::buffer(head), kTuple);
      if (ec) break;
      std::uint64_t length = head[1] & 0x7Fu;
      if (length >= 126) {
        std::array<unsigned char, 8> extended{};
        const std::size_t width = length == 126 ? 2 : 8;
        std::tie(ec, size) =
            co_await asio::async_read(stream, asio::buffer(extended.data(), width), kTuple);
        if (ec) break;
        length = 0;
        for (std::size_t i = 0; i < width; ++i) length = (length << 8) | extended[i];
      }
      std::string rest(4 + static_cast<std::size_t>(length), '\0');
      std::tie(ec, size) = co_await asio::async_read(stream, asio::buffer(rest), kTuple);
      if (ec) break;
      if ((head[0] & 0x0Fu) == 0x9u) record(connection, "ping");
    }
    record(connection, "end");
  }

  template <class Stream>
  asio::awaitable<void> receive(Stream& stream, int connection, Outbox& outbox) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await stream.async_read(buffer, kTuple);
      if (ec) break;
      record(connection, "text", beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    record(connection, "end");
    outbox.close();
  }

  template <class Stream>
  asio::awaitable<void> deliver(Stream& stream, Outbox& outbox) {
    for (;;) {
      auto [ec, text] = co_await outbox.async_receive(kTuple);
      if (ec) co_return;
      stream.text(true);
      auto [written, size] = co_await stream.async_write(asio::buffer(text), kTuple);
      if (written) co_return;
    }
  }

  int silent_;
  std::shared_ptr<asio::ssl::context> tls_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<BrokerEvent> events_;
  std::weak_ptr<Outbox> latest_;
  // Last: its thread stops, and the sessions go, before what they use.
  TestServer server_;
};

// The path and query of a broker request target.
std::pair<std::string, std::string> split_target(const std::string& target) {
  const auto query = target.find('?');
  return {target.substr(0, query), query == std::string::npos ? "" : target.substr(query + 1)};
}

// The loops' pool at work. Ending it stops the pool and joins its threads, so a test declares
// it after its servers: the loops are gone before the servers they talk to.
class Running {
 public:
  Running(asio::io_context* pool, int threads) : pool_(pool) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([pool] { pool->run(); });
  }
  ~Running() {
    pool_->stop();
    threads_.clear();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  asio::io_context* pool_;
  std::vector<std::jthread> threads_;
};

// The agent's run time in small: a pool of four threads, each loop on a strand of its own, in a
// working directory that holds the agent's configuration, with the mode online from the start.
class LinkLoops : public testing::Test {
 protected:
  LinkLoops() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvn-link-XXXXXX").string();
    work_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(work_ / "config");
    std::ofstream(work_ / "config" / "default.yml")
        << "agent_id: \"agent-1\"\nagent_secret: \"secret-1\"\ndevice_name: \"Line 1\"\n";
    std::filesystem::current_path(work_);
  }

  ~LinkLoops() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(work_);
    if (docker_host_) ::unsetenv("DOCKER_HOST");
  }

  // Program commands reach this Engine stand-in.
  void use_engine(const testing_support::EngineServer& engine) {
    ::setenv("DOCKER_HOST", engine.endpoint().c_str(), 1);
    docker_host_ = true;
  }

  [[nodiscard]] Running start(const AgentApiServer& api, const BrokerServer& broker) {
    Endpoints endpoints;
    endpoints.api_base_url = api.base_url();
    endpoints.c2c_socket_base_url = broker.base_url();
    endpoints.log_positions_directory = (work_ / "log_positions").string();
    const auto executor = pool_->get_executor();
    platform::spawn(executor, "link loops",
                    start_vorn_worker_loop(executor, mode_, flag_, nullptr, std::move(endpoints)));
    return Running(pool_, 4);
  }

  LogCapture log_;

 private:
  // The loops never end, and a blocking-pool thread may still post to the pool after it has
  // stopped: it is stopped and kept, never destroyed (see run_to_end.hpp).
  static asio::io_context* new_pool() {
    static auto* pools = new std::vector<asio::io_context*>;
    pools->push_back(new asio::io_context(4));
    return pools->back();
  }

  testing_support::TrustTestCa trust_;
  std::filesystem::path previous_ = std::filesystem::current_path();
  std::filesystem::path work_;
  bool docker_host_ = false;
  SharedConnectionMode mode_ =
      std::make_shared<platform::AsyncMutex<ConnectionMode>>(ConnectionMode::Online);
  SharedFlag flag_ = std::make_shared<platform::AsyncMutex<bool>>(true);
  asio::io_context* pool_ = new_pool();
};

// A channel whose bytes a path cannot hold as they are, and a token that needs form-encoding.
const std::string kOddChannel = "c2c|^[x]\\%y z";
const std::string kOddChannelPath = "/c2c%7C%5E%5Bx%5D%5C%25y%20z/";
const std::string kToken = "s3cr3t&=+ tok";

TEST_F(LinkLoops, DeadLinkIsDroppedAtTheFourthPingAndReplacedWithFreshCredentials) {
  AgentApiServer api(kOddChannel, kToken);
  BrokerServer broker(/*silent=*/1);
  const auto running = start(api, broker);

  const auto count = [this](const std::string& message) {
    const auto messages = log_.messages();
    return std::count(messages.begin(), messages.end(), message);
  };
  ASSERT_TRUE(eventually([&] { return count("Websocket connection created successfully") == 2; },
                         loop_patience()))
      << testing::PrintToString(log_.messages());
  ASSERT_TRUE(eventually([&] { return !broker.events(1, "end").empty(); }, loop_patience()));

  // Four pings without a pong, then the link is dropped without a closing handshake.
  const auto first = broker.events(1);
  ASSERT_EQ(first.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(first[i].kind, "ping");
  EXPECT_EQ(first[4].kind, "end");
  EXPECT_EQ(count("Maximum pings of 3 lost"), 1);
  EXPECT_EQ(count("Reconnecting"), 2);

  // Each connection authenticated afresh and took its own subscription name and token; the
  // channel's odd bytes stayed in the path.
  EXPECT_EQ(api.authentications(), 2);
  // The broker records a target after its handshake reply, which the agent may log first.
  ASSERT_TRUE(eventually([&] { return broker.targets().size() >= 2; }, loop_patience()));
  const auto targets = broker.targets();
  std::vector<std::string> subscriptions;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto [path, query] = split_target(targets[i]);
    ASSERT_TRUE(path.starts_with(kOddChannelPath)) << path;
    subscriptions.push_back(path.substr(kOddChannelPath.size()));
    EXPECT_EQ(query, "subscriptionType=Key_Shared&receiverQueueSize=50&token=s3cr3t%26%3D%2B+tok-" +
                         std::to_string(i + 1));
  }
  EXPECT_NE(subscriptions[0], subscriptions[1]);
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
}

TEST_F(LinkLoops, NoPingWhileACommandIsHandled) {
  AgentApiServer api("persistent://korvane/c2c/agent-1", kToken);
  BrokerServer broker;
  // The stop command's container listing: answered after five seconds, with no containers.
  testing_support::Reply slow_listing{{"", 5s}};
  slow_listing.push_back(testing_support::json_reply("200 OK", "[]").front());
  testing_support::EngineServer engine({slow_listing});
  use_engine(engine);
  const auto running = start(api, broker);

  ASSERT_TRUE(eventually([&] { return !broker.events(1, "ping").empty(); }, loop_patience()));
  const std::string command = R"({"type":"request:stop-program","data":{"programId":"slow"}})";
  broker.send_text(R"({"messageId":"slow-1","payload":")" + platform::base64_encode(command) +
                   R"("})");
  ASSERT_TRUE(eventually([&] { return !engine.requests().empty(); }, loop_patience()));
  const auto handling = Clock::now();
  ASSERT_TRUE(eventually([&] { return !broker.events(1, "text").empty(); }, loop_patience()));
  const auto ack = broker.events(1, "text").front();
  EXPECT_EQ(ack.data, R"({"ack":true,"messageId":"slow-1"})");

  // A ping already on its way when the handling began may be seen a moment later; a link that
  // pinged during the command would have pinged at least once in its last four seconds.
  for (const auto& ping : broker.events(1, "ping")) {
    EXPECT_FALSE(ping.at > handling + 1s && ping.at < ack.at)
        << "a ping "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ping.at - handling).count()
        << " ms into the command";
  }
  // The pings waited their turn and go on after the command.
  EXPECT_TRUE(eventually(
      [&] {
        const auto pings = broker.events(1, "ping");
        return !pings.empty() && pings.back().at > ack.at;
      },
      loop_patience()));
  EXPECT_TRUE(log_.saw("Attempting to stop program 'slow'."));
  EXPECT_FALSE(log_.saw("Maximum pings of 3 lost"));
  EXPECT_EQ(broker.targets().size(), 1u);
}

// Opening the link fails in every way a URL or a peer can make it fail, and the token reaches
// no log line; where the URL itself is refused, the line names its path but never its query.
struct FailedOpenCase {
  const char* name;
  std::function<std::string()> base;
  bool names_the_path;
};

void PrintTo(const FailedOpenCase& c, std::ostream* out) { *out << c.name; }

std::string closed_port_base() {
  asio::io_context context;
  tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

class CreateWebSocketClient : public testing::TestWithParam<FailedOpenCase> {
  testing_support::TrustTestCa trust_;
};

TEST_P(CreateWebSocketClient, NeverLogsTheToken) {
  const LogCapture log;
  const std::string base = GetParam().base();
  auto link = testing_support::run_to_end(create_web_socket_client(base, {kOddChannel, kToken}));
  EXPECT_EQ(link, nullptr);
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
  EXPECT_TRUE(messages[0].starts_with("Could not create web socket connection: ")) << messages[0];
  if (GetParam().names_the_path) {
    EXPECT_NE(messages[0].find(kOddChannelPath), std::string::npos) << messages[0];
  }
  for (const auto& line : log.lines()) {
    for (const char* secret : {"s3cr3t", "token=", "Key_Shared"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bases, CreateWebSocketClient,
    testing::Values(
        FailedOpenCase{"refused", closed_port_base, false},
        FailedOpenCase{"no_url", [] { return std::string("wss://bad host"); }, true},
        FailedOpenCase{"bad_port", [] { return std::string("wss://127.0.0.1:99999"); }, true},
        FailedOpenCase{"other_scheme", [] { return std::string("https://127.0.0.1:1"); }, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace brannix::parts::cc::cc_handler
