/*
 * Talks to the Docker Engine's HTTP API over a Unix-domain socket, opening one connection per
 * request. An Exchange connects, sends the request and reads the reply's head under a single
 * time-out, then hands the body out in fixed-size pieces; request_text, request_json and
 * request_nothing build on it, and each Client method passes the shared settings to one of these
 * free coroutines. For logs, open_logs starts an Exchange and spawns read_log, which decodes
 * pieces into a byte-bounded queue in a shared State, while LogReader::next takes items from it.
 * Two timers serve only as wake-up signals: each is cancelled to rouse the side waiting on it.
 */
#include "platform/docker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <deque>
#include <random>
#include <utility>

#include "platform/docker_codec.hpp"
#include "platform/json.hpp"
#include "platform/net.hpp"

namespace brannix::platform::docker {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using boost::system::error_code;
using Local = asio::local::stream_protocol;
using Stream = beast::basic_stream<Local>;

// Completions arrive as a tuple led by the error code, so failures become Result errors instead of
// exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Whole replies are kept in memory; anything larger is a fault of the Engine, not a reply.
constexpr std::size_t kMaxBody = std::size_t{64} << 20;
// The parser refuses a reply head larger than this, which ends start() with a read error.
constexpr std::uint32_t kMaxHead = 64 * 1024;
// Capacity of the buffer each body read fills, so a piece returned by next() is at most 16 KiB.
constexpr std::size_t kPieceSize = 16 * 1024;
constexpr std::string_view kUnixScheme = "unix://";
// A reply whose content type begins with this is decoded as a framed stream in open_logs.
constexpr std::string_view kMultiplexed = "application/vnd.docker.multiplexed-stream";

Error invalid(std::string message) {
  return make_error(ErrorKind::InvalidInput, std::move(message));
}

// Everything needed to build one request; the Settings supply the socket, the version prefix and
// the time-out.
struct Call {
  Call(wire::verb method_, std::string path_) : method(method_), path(std::move(path_)) {}

  wire::verb method;
  // Below the version prefix, query included, already encoded.
  std::string path;
  // When set, it is sent as the body with an application/json content type.
  std::optional<std::string> json_body;
  // Sent as the X-Registry-Auth header; start() refuses it if it contains CR, LF or NUL.
  std::optional<std::string> registry_auth;
};

using net::failure;

// Chooses how next() applies the stream's expiry while the body is read.
enum class BodyTime {
  // Within the deadline that already bounds the head.
  Deadline,
  // Each read within the time-out, however long the whole body takes.
  Idle,
  // No expiry at all; used for a followed log, which may stay quiet indefinitely.
  Unlimited,
};

// One request and its reply on a connection of its own.
class Exchange {
 public:
  // The parser sets no body limit of its own: read_body enforces kMaxBody, and a log is streamed
  // without any total limit.
  Exchange(const asio::any_io_executor& executor, const Settings& settings)
      : stream_(executor), timeout_(settings.timeout) {
    parser_.header_limit(kMaxHead);
    parser_.body_limit(boost::none);
  }
  // Shutting down and closing also ends any read still pending; errors are ignored because there
  // is nobody left to report them to.
  ~Exchange() {
    error_code ignored;
    stream_.socket().shutdown(Local::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Connects, sends and reads the head, all within the time-out.
  asio::awaitable<Result<void>> start(const Settings& settings, const Call& call) {
    auto path = socket_path(settings.endpoint);
    if (!path) co_return path.error();
    // A CR, LF or NUL in the value would break the header line, so it is refused before any
    // connection is made.
    if (call.registry_auth &&
        call.registry_auth->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      co_return invalid("invalid X-Registry-Auth value");
    }
    // The 11 selects HTTP/1.1.
    wire::request<wire::string_body> request(call.method,
                                             version_prefix(settings.api_version) + call.path, 11);
    request.set(wire::field::host, "localhost");
    if (call.registry_auth) request.set("X-Registry-Auth", *call.registry_auth);
    if (call.json_body) {
      request.set(wire::field::content_type, "application/json");
      request.body() = *call.json_body;
    }
    // Gives a bodiless POST its "Content-Length: 0" and a GET or DELETE no length at all.
    request.prepare_payload();

    // One expiry covers the connect, the write and the head read; BodyTime::Deadline then keeps
    // reading the body under the same expiry.
    stream_.expires_after(timeout_);
    auto [connect_error] = co_await stream_.async_connect(Local::endpoint(*path), kTuple);
    if (connect_error) {
      co_return failure("error connecting to the Docker Engine at " + *path, connect_error);
    }
    auto [write_error, written] = co_await wire::async_write(stream_, request, kTuple);
    if (write_error) {
      co_return failure("error sending the request to the Docker Engine", write_error);
    }
    // Only the head is read here; the body stays in the socket and buffer_ for next() to fetch.
    auto [read_error, read] = co_await wire::async_read_header(stream_, buffer_, parser_, kTuple);
    if (read_error) co_return failure(kReading, read_error);
    co_return Result<void>{};
  }

  // Ends whatever read is in progress; later reads fail.
  void close() {
    error_code ignored;
    stream_.socket().close(ignored);
  }

  // Meaningful only after start() has succeeded and the head has been parsed.
  [[nodiscard]] unsigned status() const { return parser_.get().result_int(); }
  [[nodiscard]] bool succeeded() const { return status() >= 200 && status() <= 299; }
  [[nodiscard]] std::string_view content_type() const {
    const auto value = parser_.get()[wire::field::content_type];
    return {value.data(), value.size()};
  }

  // The next piece of the body as it arrives; empty at the body's end. Valid until the next call.
  asio::awaitable<Result<std::string_view>> next(BodyTime mode) {
    // Clears the expiry once, before the loop, so no earlier deadline cuts the stream.
    if (mode == BodyTime::Unlimited) stream_.expires_never();
    while (!parser_.is_done()) {
      // Restarts the time-out before every read, so only a silence longer than timeout_ fails.
      if (mode == BodyTime::Idle) stream_.expires_after(timeout_);
      auto& body = parser_.get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      auto [ec, read] = co_await wire::async_read_some(stream_, buffer_, parser_, kTuple);
      if (ec && ec != wire::error::need_buffer) co_return failure(kReading, ec);
      const std::size_t filled = piece_.size() - parser_.get().body().size;
      if (filled != 0) co_return std::string_view(piece_.data(), filled);
    }
    co_return std::string_view{};
  }

 private:
  static constexpr const char* kReading = "error reading the Docker Engine's reply";

  Stream stream_;
  std::chrono::seconds timeout_;
  beast::flat_buffer buffer_;
  wire::response_parser<wire::buffer_body> parser_;
  std::string piece_ = std::string(kPieceSize, '\0');
};

// Appends pieces until next() returns an empty one. The size check comes before the append, so a
// body never grows past 64 MiB.
asio::awaitable<Result<std::string>> read_body(Exchange& exchange, BodyTime mode) {
  std::string body;
  for (;;) {
    auto piece = co_await exchange.next(mode);
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return body;
    if (body.size() + piece->size() > kMaxBody) {
      co_return make_error(ErrorKind::Http, "the Docker Engine's reply is larger than " +
                                                std::to_string(kMaxBody >> 20) + " MiB");
    }
    body.append(*piece);
  }
}

// The rest of a refused call's reply, for the Engine's message.
asio::awaitable<Error> refusal(Exchange& exchange) {
  // Read under the head's deadline; an error while reading it leaves an empty message.
  auto body = co_await read_body(exchange, BodyTime::Deadline);
  // A message cut short still leaves the status worth reporting.
  co_return status_error(exchange.status(), body ? std::string_view(*body) : std::string_view());
}

// The Exchange lives in this frame, so its connection is closed when the coroutine returns.
asio::awaitable<Result<std::string>> request_text(std::shared_ptr<const Settings> settings,
                                                  Call call) {
  Exchange exchange(co_await asio::this_coro::executor, *settings);
  auto started = co_await exchange.start(*settings, call);
  if (!started) co_return started.error();
  // Any status outside 200–299 becomes an error carrying the Engine's message.
  if (!exchange.succeeded()) co_return co_await refusal(exchange);
  co_return co_await read_body(exchange, BodyTime::Deadline);
}

asio::awaitable<Result<void>> request_nothing(std::shared_ptr<const Settings> settings, Call call) {
  auto text = co_await request_text(std::move(settings), std::move(call));
  if (!text) co_return text.error();
  co_return Result<void>{};
}

asio::awaitable<Result<boost::json::value>> request_json(std::shared_ptr<const Settings> settings,
                                                         Call call) {
  auto text = co_await request_text(std::move(settings), std::move(call));
  if (!text) co_return text.error();
  auto value = json::parse_value(*text);
  if (!value) co_return value.error().with_context("invalid JSON from the Docker Engine");
  co_return std::move(*value);
}

// Asks for no size figures and an empty filter object; container_summaries turns the JSON array
// into summaries.
asio::awaitable<Result<std::vector<ContainerSummary>>> run_list(
    std::shared_ptr<const Settings> settings, bool all) {
  Query query;
  query.flag("all", all).flag("size", false).text("filters", "{}");
  Call call(wire::verb::get, "/containers/json" + query.str());
  auto listing = co_await request_json(std::move(settings), std::move(call));
  if (!listing) co_return listing.error();
  co_return container_summaries(*listing);
}

asio::awaitable<Result<std::string>> run_create(std::shared_ptr<const Settings> settings,
                                                std::string name, boost::json::value body) {
  Query query;
  query.text("name", name);
  Call call(wire::verb::post, "/containers/create" + query.str());
  call.json_body = json::to_text(body);
  auto reply = co_await request_json(std::move(settings), std::move(call));
  if (!reply) co_return reply.error();
  co_return created_id(*reply);
}

// The pull's progress stream is read in Idle mode, so a long pull goes on for as long as data
// keeps arriving. ProgressReader may fail on any piece, and finish() decides the outcome once the
// body ends.
asio::awaitable<Result<void>> run_pull(std::shared_ptr<const Settings> settings,
                                       std::string from_image,
                                       std::optional<std::string> registry_auth) {
  Query query;
  // The unused parameters are sent as empty strings.
  query.text("fromImage", from_image)
      .text("fromSrc", "")
      .text("repo", "")
      .text("tag", "")
      .text("platform", "")
      .text("changes", "");
  Call call(wire::verb::post, "/images/create" + query.str());
  call.registry_auth = std::move(registry_auth);
  Exchange exchange(co_await asio::this_coro::executor, *settings);
  auto started = co_await exchange.start(*settings, call);
  if (!started) co_return started.error();
  if (!exchange.succeeded()) co_return co_await refusal(exchange);

  ProgressReader progress;
  for (;;) {
    auto piece = co_await exchange.next(BodyTime::Idle);
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return progress.finish();
    auto read = progress.feed(*piece);
    if (!read) co_return read;
  }
}

}  // namespace

// Shared by the reader task and the LogReader; both run on the executor that opened the log,
// so nothing here needs a lock.
struct LogReader::State {
  // Both timers are bound to the executor that opened the log, the same one the reader task and
  // the taker run on.
  explicit State(const asio::any_io_executor& executor) : ready(executor), room(executor) {}

  // Cancelling the timer completes the taker's pending wait early; if nobody is waiting, the
  // cancel has no effect.
  void wake() { ready.cancel(); }

  void finish(Result<void> outcome) {
    end = std::move(outcome);
    wake();
  }

  // closed is set before the socket is closed, so read_log sees it when its interrupted read
  // returns; cancelling room rouses a reader that is waiting for space.
  void shut() {
    closed = true;
    if (exchange != nullptr) exchange->close();
    room.cancel();
  }

  std::deque<LogItem> items;
  std::size_t queued_bytes = 0;
  // Set once the log has ended, normally or not.
  std::optional<Result<void>> end;
  bool closed = false;
  // The reader's connection while the reader runs.
  Exchange* exchange = nullptr;
  // The taker waits on `ready` and the reader on `room`; each is cancelled to wake its waiter.
  asio::steady_timer ready;
  asio::steady_timer room;
};

namespace {

// A few dozen lines per program: enough to keep a taker busy between reads, little enough for a
// small device with many programs. What does not fit waits in the Engine.
constexpr std::size_t kLogQueueBytes = 32 * 1024;

// One random bit per call, from a generator seeded once for each thread.
bool coin_flip() {
  static thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1U) != 0;
}

// The Exchange is owned by this coroutine's frame; state->exchange exposes it only so that shut()
// can close it, and is cleared before the frame ends. Room is checked before each read, so the
// queue can overshoot by one piece: at 30 KiB, a 16 KiB piece raises it to 46 KiB, and the next
// pass waits.
asio::awaitable<void> read_log(std::shared_ptr<LogReader::State> state,
                               std::unique_ptr<Exchange> exchange, bool framed, BodyTime mode) {
  state->exchange = exchange.get();
  LogDecoder decoder(framed);
  const LogSink sink = [&state](LogStream which, std::string_view bytes) -> Result<void> {
    state->queued_bytes += bytes.size();
    state->items.push_back(LogItem{which, std::string(bytes)});
    return {};
  };
  Result<void> outcome;
  for (;;) {
    // The room timer is set to the farthest time point, so only a cancel from next() or shut()
    // ends the wait.
    while (state->queued_bytes >= kLogQueueBytes && !state->closed) {
      state->room.expires_at(asio::steady_timer::time_point::max());
      co_await state->room.async_wait(kTuple);
    }
    if (state->closed) break;
    auto piece = co_await exchange->next(mode);
    // Checked again because the reader may have been closed while the read was pending.
    if (state->closed) break;
    if (!piece) {
      outcome = piece.error();
      break;
    }
    if (piece->empty()) {
      outcome = decoder.finish(sink);
      break;
    }
    if (auto fed = decoder.feed(*piece, sink); !fed) {
      outcome = fed;
      break;
    }
    // The taker is woken only when there is something for it to take.
    if (!state->items.empty()) state->wake();
  }
  state->exchange = nullptr;
  // A closed reader has nobody to report to, so end is left unset.
  if (!state->closed) state->finish(std::move(outcome));
}

asio::awaitable<Result<LogReader>> open_logs(std::shared_ptr<const Settings> settings,
                                             std::string id, LogOptions options) {
  const std::string container = "/containers/" + segment(id);
  std::optional<bool> tty;
  // When labels_log_framing is false for this API version, the container is inspected and its
  // terminal flag decides the framing.
  if (!labels_log_framing(settings->api_version)) {
    Call inspect(wire::verb::get, container + "/json");
    auto inspected = co_await request_json(settings, std::move(inspect));
    if (!inspected) co_return inspected.error();
    tty = has_terminal(*inspected);
  }

  Query query;
  query.flag("follow", options.follow)
      .flag("stdout", options.include_stdout)
      .flag("stderr", options.include_stderr);
  if (options.since) query.number("since", *options.since);
  if (options.until) query.number("until", *options.until);
  query.flag("timestamps", options.timestamps);
  if (options.tail) query.text("tail", *options.tail);
  Call call(wire::verb::get, container + "/logs" + query.str());
  const auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_unique<Exchange>(executor, *settings);
  auto started = co_await exchange->start(*settings, call);
  if (!started) co_return started.error();
  if (!exchange->succeeded()) co_return co_await refusal(*exchange);

  // Framed when the content type says multiplexed, or when the container is known to have no
  // terminal; a tty left unset contributes nothing.
  const bool framed = exchange->content_type().starts_with(kMultiplexed) || (tty && !*tty);
  // A followed log waits for a quiet container for ever; a log read to its end is a download.
  const BodyTime mode = options.follow ? BodyTime::Unlimited : BodyTime::Idle;
  // Shared by the spawned reader and the returned LogReader; the reader's end is reported only
  // through this state.
  auto state = std::make_shared<LogReader::State>(executor);
  // The completion ignores any exception, so a failure in the reader task ends it silently.
  asio::co_spawn(executor, read_log(state, std::move(exchange), framed, mode),
                 [](const std::exception_ptr&) {});
  co_return LogReader(std::move(state));
}

}  // namespace

Settings local_defaults(std::string api_version) {
  Settings settings{.endpoint = "unix:///var/run/docker.sock",
                    .timeout = std::chrono::seconds(120),
                    .api_version = std::move(api_version)};
  if (const char* host = std::getenv("DOCKER_HOST");
      host != nullptr && std::string_view(host).starts_with(kUnixScheme)) {
    settings.endpoint = host;
  }
  return settings;
}

// Held as a shared_ptr to const, so operations already in flight keep the settings after the
// Client is gone.
Client::Client(Settings settings)
    : settings_(std::make_shared<const Settings>(std::move(settings))) {}

// Each operation hands the shared settings to a free coroutine, so an operation may outlive the
// Client it came from.

asio::awaitable<Result<std::vector<ContainerSummary>>> Client::list_containers(bool all) const {
  return run_list(settings_, all);
}

asio::awaitable<Result<boost::json::value>> Client::inspect_container(std::string id) const {
  return request_json(settings_, Call(wire::verb::get, "/containers/" + segment(id) + "/json"));
}

asio::awaitable<Result<std::string>> Client::create_container(std::string name,
                                                              boost::json::value body) const {
  return run_create(settings_, std::move(name), std::move(body));
}

asio::awaitable<Result<void>> Client::start_container(std::string id) const {
  return request_nothing(settings_,
                         Call(wire::verb::post, "/containers/" + segment(id) + "/start"));
}

asio::awaitable<Result<void>> Client::stop_container(std::string id) const {
  return request_nothing(settings_, Call(wire::verb::post, "/containers/" + segment(id) + "/stop"));
}

asio::awaitable<Result<void>> Client::remove_container(std::string id, bool v, bool force,
                                                       bool link) const {
  Query query;
  query.flag("v", v).flag("force", force).flag("link", link);
  return request_nothing(settings_,
                         Call(wire::verb::delete_, "/containers/" + segment(id) + query.str()));
}

asio::awaitable<Result<void>> Client::create_image(std::string from_image,
                                                   std::optional<std::string> registry_auth) const {
  return run_pull(settings_, std::move(from_image), std::move(registry_auth));
}

asio::awaitable<Result<LogReader>> Client::logs(std::string id, LogOptions options) const {
  return open_logs(settings_, std::move(id), std::move(options));
}

LogReader::LogReader(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The current reader is shut first, so its reader task stops before the other state takes its
// place.
LogReader& LogReader::operator=(LogReader&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Destruction shuts the state, which stops the reader task.
LogReader::~LogReader() { close(); }

// Shutting the state ends the reader task's pending read; state_ is then released.
void LogReader::close() {
  if (state_) state_->shut();
  state_.reset();
}

// The deadline is computed once, so being woken repeatedly never extends it. Returns an Item, the
// End, the log's error, or a default LogEvent when the wait passes with nothing queued.
asio::awaitable<Result<LogEvent>> LogReader::next(std::chrono::steady_clock::duration wait) {
  State& state = *state_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const bool due = std::chrono::steady_clock::now() >= deadline;
    // An item and the deadline both there: either may be taken first.
    if (!state.items.empty() && !(due && coin_flip())) {
      LogEvent event{LogEvent::Kind::Item, std::move(state.items.front())};
      state.items.pop_front();
      state.queued_bytes -= event.item.bytes.size();
      // Once the queue drops below the limit, the reader waiting for room is woken.
      if (state.queued_bytes < kLogQueueBytes) state.room.cancel();
      co_return event;
    }
    // The end or the failure is reported only after every queued item has been taken.
    if (state.end && state.items.empty()) {
      if (!*state.end) co_return state.end->error();
      co_return LogEvent{LogEvent::Kind::End, {}};
    }
    // A default LogEvent tells the caller the wait ran out.
    if (due) co_return LogEvent{};
    // The wait ends at the deadline, or earlier when the reader cancels ready.
    state.ready.expires_at(deadline);
    // Woken early by the reader, or by the caller's cancellation, which ends the wait.
    co_await state.ready.async_wait(kTuple);
    // The timer's completion does not show why it ended, so the coroutine's own cancellation state
    // is checked; a cancelled caller unwinds here.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace brannix::platform::docker
