#include "platform/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/async_mutex.hpp"
#include "platform/net.hpp"
#include "platform/task.hpp"
#include "platform/tls.hpp"

namespace brannix::platform::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace urls = boost::urls;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = net::Clock;
using Strand = asio::strand<asio::any_io_executor>;
using PlainStream = ws::stream<beast::tcp_stream>;
using SecureStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// For one frame's write: the caller's cancellation does not reach it, since a frame given up
// halfway would break the stream for good.
auto whole() { return asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple); }
// Enough to ride out a burst; beyond it the reader waits for the owner to catch up.
constexpr std::size_t kQueueCapacity = 64;

using net::failure;
using Endpoint = net::Target;

template <class Stream>
class Link final : public Connection, public std::enable_shared_from_this<Link<Stream>> {
 public:
  static constexpr bool kSecure = std::is_same_v<Stream, SecureStream>;

  Link(const Strand& strand, std::shared_ptr<asio::ssl::context> tls_context, Endpoint endpoint,
       std::optional<std::chrono::milliseconds> write_timeout)
      : strand_(strand),
        tls_context_(std::move(tls_context)),
        endpoint_(std::move(endpoint)),
        write_timeout_(write_timeout),
        room_(strand),
        ws_(make_stream(strand, tls_context_.get())) {}

  // Runs on the strand; on success the reader is running. The deadline bounds the lookup,
  // connecting and both handshakes; after that only the owner's pings judge the link. The
  // caller holds its locks meanwhile, so no step may wait longer.
  asio::awaitable<Result<void>> open(Clock::time_point deadline) {
    auto& socket_layer = beast::get_lowest_layer(ws_);
    const net::Address& address = endpoint_.address;
    auto resolved = co_await net::resolve(address, address.host, deadline);
    if (!resolved) co_return resolved.error();

    socket_layer.expires_at(deadline);
    auto [connect_error, connected] = co_await socket_layer.async_connect(*resolved, kTuple);
    if (connect_error) {
      co_return failure("error connecting to " + address.authority(), connect_error, deadline);
    }

    if constexpr (kSecure) {
      const std::string context = "TLS handshake with " + address.host + " failed";
      SSL* ssl = ws_.next_layer().native_handle();
      auto prepared = tls::prepare_client_stream(ssl, address);
      if (!prepared) co_return prepared.error().with_context(context);
      auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
      if (ec) co_return tls::handshake_error(ssl, ec, context, deadline);
    }

    // The WebSocket layer times its own handshake; an expiry left on the socket would later cut
    // a healthy but quiet link.
    socket_layer.expires_never();
    auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout =
        std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
    timeouts.idle_timeout = ws::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(ws::stream_base::decorator(
        [](ws::request_type& request) { request.erase(beast::http::field::user_agent); }));
    ws_.text(true);

    ws::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, endpoint_.host_header,
                                             endpoint_.path_and_query, kTuple);
    if (ec) {
      const bool protocol = ec.category() == ws::make_error_code(ws::error::closed).category();
      Error error = make_error(
          protocol ? ErrorKind::WebSocket : net::kind_of(ec),
          "WebSocket handshake with " + address.authority() + " failed: " + ec.message());
      // Only a declined upgrade has read a real reply; otherwise the status is a placeholder.
      if (ec == ws::error::upgrade_declined) {
        error.status = response.result_int();
        error.message += " (HTTP status " + std::to_string(*error.status) + ")";
      }
      co_return error;
    }

    ws_.control_callback([this](ws::frame_type type, beast::string_view payload) {
      on_control(type, std::string(payload));
    });
    // On the connection's own strand: the reader shares the queue with the takers.
    spawn_on(strand_, "WebSocket reader of " + endpoint_.address.authority(),
             read_loop(this->shared_from_this()));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> send_text(std::string text) override {
    std::vector<std::string> texts;
    texts.push_back(std::move(text));
    co_return co_await send_texts(std::move(texts));
  }

  asio::awaitable<Result<void>> send_texts(std::vector<std::string> texts) override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(strand_, self->write(std::move(texts), false),
                                      asio::use_awaitable);
  }

  asio::awaitable<Result<void>> ping() override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(strand_, self->write({}, true), asio::use_awaitable);
  }

  asio::awaitable<Result<std::optional<Frame>>> read(std::chrono::milliseconds timeout) override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(strand_, self->take(timeout), asio::use_awaitable);
  }

  void drop() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->close_now(); });
  }

 private:
  static Stream make_stream(const Strand& strand, asio::ssl::context* tls_context) {
    if constexpr (kSecure) {
      return Stream(strand, *tls_context);
    } else {
      return Stream(strand);
    }
  }

  // Holds the connection for as long as the peer can still send; Beast answers pings and the
  // peer's close only while a read is pending.
  static asio::awaitable<void> read_loop(std::shared_ptr<Link> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await self->ws_.async_read(buffer, kTuple);
      if (ec) {
        self->end_with(ec);
        break;
      }
      std::optional<Frame> frame(Frame{self->ws_.got_text() ? FrameKind::Text : FrameKind::Binary,
                                       beast::buffers_to_string(buffer.data())});
      buffer.consume(buffer.size());
      // A full queue holds the reader back until a taker makes room, or the end.
      while (self->frames_.size() >= kQueueCapacity && !self->end_) {
        self->room_.expires_at(Clock::time_point::max());
        (void)co_await self->room_.async_wait(kTuple);
      }
      if (self->end_) break;
      self->push(std::move(*frame));
    }
    // The callback refers to the connection; nothing reads any more to call it.
    self->ws_.control_callback();
  }

  void end_with(const error_code& ec) {
    if (!end_) {
      if (ec == ws::error::closed) {
        const auto& reason = ws_.reason();
        std::string message = "the peer closed the connection to " + endpoint_.address.authority() +
                              " (code " + std::to_string(reason.code);
        if (!reason.reason.empty())
          message += ": " + std::string(reason.reason.data(), reason.reason.size());
        end_ = make_error(ErrorKind::ConnectionClosed, message + ")");
      } else {
        end_ = failure("error reading from " + endpoint_.address.authority(), ec);
      }
    }
    wake_readers();
  }

  // A full queue keeps the wake-up out; a reader finds the end once the queue is drained.
  // Everything below runs on the strand. Takers wait on timers of their own, which a new
  // frame or the end cancels; a taker that times out takes nothing, so no frame is lost.
  void push(Frame frame) {
    frames_.push_back(std::move(frame));
    wake_readers();
  }

  // Runs inside the reader's read, which must not wait here: a peer may send control frames
  // without end, so none of them may take room. Beast has answered a ping before this is
  // called; a ping or a pong only says the peer is there, so the latest of each is all that is
  // kept. The close frame comes once, last.
  void on_control(ws::frame_type type, std::string payload) {
    switch (type) {
      case ws::frame_type::ping:
        keep(ping_, Frame{FrameKind::Ping, std::move(payload)});
        return;
      case ws::frame_type::pong:
        keep(pong_, Frame{FrameKind::Pong, std::move(payload)});
        return;
      case ws::frame_type::close:
        push(Frame{FrameKind::Close, std::move(payload)});
        return;
    }
  }

  // A control frame kept in its place among the data frames: it comes out once the frames
  // queued before it are gone, and before one of its kind that came later takes its place.
  struct Kept {
    std::optional<Frame> frame;
    std::size_t after = 0;  // how many of frames_ came before it
    std::uint64_t arrival = 0;
  };

  void keep(Kept& kept, Frame frame) {
    kept = Kept{std::move(frame), frames_.size(), ++arrivals_};
    wake_readers();
  }

  void wake_readers() {
    for (auto* waiter : waiters_) waiter->cancel();
  }

  void close_now() {
    if (!end_)
      end_ = make_error(ErrorKind::ConnectionClosed,
                        "the connection to " + endpoint_.address.authority() + " was dropped");
    wake_readers();
    // Frees a reader held back by a full queue; the frames already queued stay readable.
    room_.cancel();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // In the order of arrival.
  std::optional<Frame> pop() {
    Kept* due = nullptr;
    for (Kept* kept : {&pong_, &ping_}) {
      if (kept->frame && kept->after == 0 && (due == nullptr || kept->arrival < due->arrival)) {
        due = kept;
      }
    }
    if (due != nullptr) return std::exchange(due->frame, std::nullopt);
    if (frames_.empty()) return std::nullopt;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    for (Kept* kept : {&pong_, &ping_}) {
      if (kept->frame) --kept->after;
    }
    room_.cancel();
    return frame;
  }

  asio::awaitable<Result<std::optional<Frame>>> take(std::chrono::milliseconds timeout) {
    if (auto frame = pop()) co_return frame;
    if (end_) co_return *end_;
    asio::steady_timer timer(strand_, timeout);
    auto self = waiters_.insert(waiters_.end(), &timer);
    (void)co_await timer.async_wait(kTuple);
    waiters_.erase(self);
    if (auto frame = pop()) co_return frame;
    if (end_) co_return *end_;
    co_return std::optional<Frame>();
  }

  // Holds the frames of one write back in the kernel until the last of them is written, so
  // they leave together, as one flush.
  class Cork {
   public:
    Cork(tcp::socket& socket, bool hold) : socket_(hold ? &socket : nullptr) { set(1); }
    ~Cork() { set(0); }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

   private:
    void set(int value) {
      if (socket_ == nullptr || !socket_->is_open()) return;
      ::setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    }
    tcp::socket* socket_;
  };

  // The caller's cancellation stops a write while it waits for its turn and between frames;
  // the frame in flight is always finished, or the write times out.
  asio::awaitable<Result<void>> write(std::vector<std::string> texts, bool is_ping) {
    const std::string context = (is_ping ? "error sending a ping to " : "error sending to ") +
                                endpoint_.address.authority();
    // Beast allows one write at a time; callers on other strands may overlap. A caller stopped
    // while it waits leaves the queue without a turn.
    auto turn = co_await writing_.lock_unless_cancelled(asio::use_awaitable);
    if (!turn) co_return stopped(context);
    if (end_) co_return *end_;

    // Past the time-out the write cannot be finished or taken back: the connection ends, which
    // also ends the write in flight.
    asio::steady_timer deadline(strand_);
    const auto writing = std::make_shared<bool>(true);
    if (write_timeout_) {
      deadline.expires_after(*write_timeout_);
      deadline.async_wait([self = this->shared_from_this(), writing, context](error_code ec) {
        if (ec || !*writing) return;
        if (!self->end_)
          self->end_ = make_error(ErrorKind::TimedOut, context + ": operation timed out");
        self->close_now();
      });
    }
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    error_code ec;
    bool stopped_early = false;
    if (is_ping) {
      const ws::ping_data empty;
      auto token = whole();
      std::tie(ec) = co_await ws_.async_ping(empty, token);
    } else {
      const Cork cork(beast::get_lowest_layer(ws_).socket(), texts.size() > 1);
      for (const std::string& text : texts) {
        if (cancellation.cancelled() != asio::cancellation_type::none) {
          stopped_early = true;
          break;
        }
        std::size_t written = 0;
        auto token = whole();
        std::tie(ec, written) = co_await ws_.async_write(asio::buffer(text), token);
        if (ec) break;
      }
    }
    *writing = false;
    deadline.cancel();
    if (ec) {
      if (end_ && end_->kind == ErrorKind::TimedOut) co_return *end_;
      co_return failure(context, ec);
    }
    if (stopped_early) co_return stopped(context);
    co_return Result<void>{};
  }

  static Error stopped(const std::string& context) {
    return make_error(ErrorKind::Interrupted, context + ": the send was stopped");
  }

  Strand strand_;
  std::shared_ptr<asio::ssl::context> tls_context_;  // before the stream, which refers to it
  Endpoint endpoint_;
  std::optional<std::chrono::milliseconds> write_timeout_;
  // Data frames, at most kQueueCapacity, and the close frame.
  std::deque<Frame> frames_;
  // The latest pong and the latest ping not yet read.
  Kept pong_;
  Kept ping_;
  std::uint64_t arrivals_ = 0;
  std::list<asio::steady_timer*> waiters_;
  asio::steady_timer room_;
  Stream ws_;
  AsyncMutex<std::monostate> writing_;
  // Set on the strand once the connection has ended; every later read and write reports it.
  std::optional<Error> end_;
};

template <class Stream>
asio::awaitable<Result<std::shared_ptr<Connection>>> open_link(
    Strand strand, std::shared_ptr<asio::ssl::context> tls_context, Endpoint endpoint,
    Clock::time_point deadline, std::optional<std::chrono::milliseconds> write_timeout) {
  auto link = std::make_shared<Link<Stream>>(strand, std::move(tls_context), std::move(endpoint),
                                             write_timeout);
  auto opened = co_await link->open(deadline);
  if (!opened) co_return opened.error();
  co_return std::shared_ptr<Connection>(std::move(link));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::connect(
    std::string url, std::chrono::milliseconds open_timeout,
    std::optional<std::chrono::milliseconds> write_timeout) {
  const auto deadline = Clock::now() + open_timeout;
  auto endpoint = net::parse_target(url, urls::scheme::ws, urls::scheme::wss);
  if (!endpoint) co_return endpoint.error();
  // A strand of its own next to the caller's instead of one nested inside it, so the reader
  // never waits for the caller's task.
  const Strand strand = asio::make_strand(pool_of(co_await asio::this_coro::executor));
  if (!endpoint->secure) {
    co_return co_await asio::co_spawn(
        strand,
        open_link<PlainStream>(strand, nullptr, std::move(*endpoint), deadline, write_timeout),
        asio::use_awaitable);
  }
  auto tls_context = tls::client_context();
  if (!tls_context) co_return tls_context.error();
  co_return co_await asio::co_spawn(
      strand,
      open_link<SecureStream>(strand, std::move(*tls_context), std::move(*endpoint), deadline,
                              write_timeout),
      asio::use_awaitable);
}

}  // namespace brannix::platform::websocket
