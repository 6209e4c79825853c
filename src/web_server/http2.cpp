// HTTP/2 with prior knowledge: nghttp2's server session does the framing; the bytes come from
// and go to the connection here, and every stream is answered by WebServer::handle_request.
// Everything on one connection, nghttp2's callbacks included, runs on the connection's strand.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/task.hpp"
#include "web_server/connection.hpp"

namespace brannix::web_server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Output gathered from the session before one write.
constexpr std::size_t kWriteChunk = 64 * 1024;

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<const WebServer> server, beast::tcp_stream stream,
                  ConnectionSlot slot, const asio::any_io_executor& strand)
      : server_(std::move(server)),
        stream_(std::move(stream)),
        slot_(std::move(slot)),
        wake_(strand),
        watchdog_(strand),
        deadline_(std::chrono::steady_clock::now() + server_->settings.header_timeout) {}

  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(beast::flat_buffer received) {
    // The watchdog keeps the time: a read may wait as long as a request is being answered, and
    // a write as long as the client takes its answers. Before the writer starts, which it does
    // at once: the stream's time-out stays on an operation under way.
    stream_.expires_never();
    if (!start_session()) co_return;
    const auto strand = co_await asio::this_coro::executor;
    slot_.closes_by(strand, [this] { go_away(); });
    platform::spawn_on(strand, "web server HTTP/2 writer", write_loop(shared_from_this()));
    platform::spawn_on(strand, "web server HTTP/2 watchdog", watch(shared_from_this()));
    if (!feed(static_cast<const std::uint8_t*>(received.data().data()), received.size())) {
      co_return;
    }
    std::array<std::uint8_t, 16 * 1024> chunk{};
    while (!closed_ && nghttp2_session_want_read(session_) != 0) {
      auto [error, read] = co_await stream_.async_read_some(asio::buffer(chunk),
                                                            asio::as_tuple(asio::use_awaitable));
      if (error) break;
      if (!feed(chunk.data(), read)) co_return;
    }
    close();
  }

 private:
  struct Stream {
    std::string path;
    bool head = false;
    std::size_t header_bytes = 0;
    bool too_large = false;
    std::shared_ptr<Response> response;
    std::size_t sent = 0;
  };

  static Http2Connection& of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    const int created = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) return false;
    const auto& settings = server_->settings;
    const std::array<nghttp2_settings_entry, 3> entries = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(settings.max_header_bytes)},
    }};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size()) ==
           0;
  }

  // Hands received bytes to the session; false when the session refused them for good (it may
  // still have a GOAWAY to send, which the writer does before it closes).
  bool feed(const std::uint8_t* data, std::size_t size) {
    const auto consumed = nghttp2_session_mem_recv(session_, data, size);
    wake();
    return consumed >= 0;
  }

  void wake() { wake_.cancel(); }

  void close() {
    closed_ = true;
    watchdog_.cancel();
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
    wake();
  }

  // Closed to make room for a new client while no stream is open: GOAWAY, and the writer closes
  // the connection once it is out.
  void go_away() {
    if (closed_) return;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake();
  }

  // Idle once its first request is done and no stream is open or being answered.
  void idle_when_done() {
    if (answered_ && in_flight_ == 0 && streams_.empty()) slot_.idle();
  }

  void extend_deadline() {
    deadline_ = std::chrono::steady_clock::now() + server_->settings.idle_timeout;
  }

  // Ends the connection once its deadline has passed with no request being answered: the first
  // request's header is due within the header time-out, later ones within the idle time-out of
  // the last request or answer. A request still waiting for its answer (for the mode's lock,
  // say) keeps the connection open.
  static asio::awaitable<void> watch(std::shared_ptr<Http2Connection> connection) {
    auto& self = *connection;
    while (!self.closed_) {
      self.watchdog_.expires_at(self.deadline_);
      co_await self.watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self.closed_ || std::chrono::steady_clock::now() < self.deadline_) continue;
      if (self.in_flight_ > 0) {
        self.extend_deadline();
        continue;
      }
      self.close();
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Http2Connection> connection) {
    auto& self = *connection;
    std::string out;
    while (!self.closed_) {
      out.clear();
      while (out.size() < kWriteChunk) {
        const std::uint8_t* data = nullptr;
        const auto size = nghttp2_session_mem_send(self.session_, &data);
        if (size < 0) {
          self.close();
          co_return;
        }
        if (size == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
      }
      if (!out.empty()) {
        auto [error, written] = co_await asio::async_write(self.stream_, asio::buffer(out),
                                                           asio::as_tuple(asio::use_awaitable));
        if (error) {
          self.close();
          co_return;
        }
        continue;
      }
      if (nghttp2_session_want_read(self.session_) == 0 &&
          nghttp2_session_want_write(self.session_) == 0) {
        self.close();
        co_return;
      }
      self.wake_.expires_at(asio::steady_timer::time_point::max());
      co_await self.wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  static asio::awaitable<void> answer(std::shared_ptr<Http2Connection> connection, std::int32_t id,
                                      Stream request) {
    auto& self = *connection;
    auto response = std::make_shared<Response>();
    if (request.too_large) {
      response->status = 431;
    } else {
      *response = co_await self.server_->handle_request(std::move(request.path),
                                                        self.server_->connection_mode);
    }
    --self.in_flight_;
    // The answer has the idle time-out to be written, counted from now.
    self.extend_deadline();
    const auto stream = self.streams_.find(id);
    if (self.closed_ || stream == self.streams_.end()) {
      self.idle_when_done();
      co_return;
    }
    stream->second.response = response;
    self.submit(id, *response, request.head);
  }

  void submit(std::int32_t id, const Response& response, bool head) {
    const std::string status = std::to_string(response.status);
    const std::string length = std::to_string(response.body().size());
    std::vector<nghttp2_nv> headers;
    const auto add = [&headers](std::string_view name, std::string_view value) {
      // nghttp2 copies names and values while submitting.
      headers.push_back(nghttp2_nv{
          .name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          .value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
          .namelen = name.size(),
          .valuelen = value.size(),
          .flags = NGHTTP2_NV_FLAG_NONE,
      });
    };
    add(":status", status);
    if (response.content_type) add("content-type", *response.content_type);
    add("content-length", length);
    nghttp2_data_provider body{};
    body.read_callback = &read_body;
    const bool with_body = !head && !response.body().empty();
    if (nghttp2_submit_response(session_, id, headers.data(), headers.size(),
                                with_body ? &body : nullptr) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
    wake();
  }

  static ssize_t read_body(nghttp2_session* /*session*/, std::int32_t id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* /*source*/, void* user_data) {
    auto& streams = of(user_data).streams_;
    const auto stream = streams.find(id);
    if (stream == streams.end() || !stream->second.response) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    auto& state = stream->second;
    const auto body = state.response->body();
    const auto count = std::min(length, body.size() - state.sent);
    std::memcpy(buffer, body.data() + state.sent, count);
    state.sent += count;
    if (state.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  static bool is_request(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
    if (!is_request(frame)) return 0;
    auto& connection = of(user_data);
    const auto id = frame->hd.stream_id;
    // Requests still being answered count against the stream limit too, so a client that
    // resets its streams at once cannot pile up handlers. A stream that comes once the
    // connection was chosen to make room is refused too: the client may send it again.
    if (std::max(connection.in_flight_, connection.streams_.size()) >=
            connection.server_->settings.max_concurrent_streams ||
        !connection.slot_.busy()) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    connection.streams_.emplace(id, Stream{});
    return 0;
  }

  static int on_header(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_length, const std::uint8_t* value,
                       std::size_t value_length, std::uint8_t /*flags*/, void* user_data) {
    if (!is_request(frame)) return 0;
    auto& connection = of(user_data);
    const auto stream = connection.streams_.find(frame->hd.stream_id);
    if (stream == connection.streams_.end()) return 0;
    auto& state = stream->second;
    // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: each field and 32 bytes.
    state.header_bytes += name_length + value_length + 32;
    if (state.header_bytes > connection.server_->settings.max_header_bytes) state.too_large = true;
    if (state.too_large) return 0;
    const std::string_view field(reinterpret_cast<const char*>(name), name_length);
    const std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (field == ":path") state.path.assign(text);
    if (field == ":method") state.head = text == "HEAD";
    return 0;
  }

  static int on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                           void* user_data) {
    if (!is_request(frame)) return 0;
    auto& connection = of(user_data);
    const auto stream = connection.streams_.find(frame->hd.stream_id);
    if (stream == connection.streams_.end()) return 0;
    connection.extend_deadline();
    ++connection.in_flight_;
    platform::spawn_on(connection.wake_.get_executor(), "web server HTTP/2 stream",
                       answer(connection.shared_from_this(), frame->hd.stream_id, stream->second));
    return 0;
  }

  // A request's body is never kept: its bytes are dropped as they come, and nghttp2 opens the
  // window again for them.
  static int on_data_chunk(nghttp2_session* /*session*/, std::uint8_t /*flags*/,
                           std::int32_t /*id*/, const std::uint8_t* /*data*/,
                           std::size_t /*length*/, void* /*user_data*/) {
    return 0;
  }

  // Answers going out keep the connection alive; frames of the session's own (ping and
  // settings acknowledgements) do not, so a client cannot hold a slot with pings.
  static int on_frame_send(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                           void* user_data) {
    if (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) {
      of(user_data).extend_deadline();
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* /*session*/, std::int32_t id,
                             std::uint32_t /*error_code*/, void* user_data) {
    auto& connection = of(user_data);
    if (connection.streams_.erase(id) != 0) {
      connection.answered_ = true;
      connection.idle_when_done();
    }
    return 0;
  }

  std::shared_ptr<const WebServer> server_;
  beast::tcp_stream stream_;
  ConnectionSlot slot_;
  asio::steady_timer wake_;
  asio::steady_timer watchdog_;
  std::chrono::steady_clock::time_point deadline_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::size_t in_flight_ = 0;
  // Whether a request of the connection has been done with: until then it is not idle.
  bool answered_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<const WebServer> server, beast::tcp_stream stream,
                                  beast::flat_buffer received, ConnectionSlot slot) {
  const auto strand = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Http2Connection>(std::move(server), std::move(stream),
                                                      std::move(slot), strand);
  co_await connection->run(std::move(received));
}

}  // namespace brannix::web_server
