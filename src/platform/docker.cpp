#include "platform/docker.hpp"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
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
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/net.hpp"
#include "platform/text.hpp"

namespace brannix::platform::docker {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using boost::system::error_code;
using Local = asio::local::stream_protocol;
using Stream = beast::basic_stream<Local>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Whole replies are kept in memory; anything larger is a fault of the Engine, not a reply.
constexpr std::size_t kMaxBody = std::size_t{64} << 20;
constexpr std::uint32_t kMaxHead = 64 * 1024;
constexpr std::size_t kPieceSize = 16 * 1024;
// The Engine cuts log messages at 16 KiB and progress items are small: an item far larger is a
// misread stream, and holding it would only exhaust memory.
constexpr std::size_t kMaxItem = std::size_t{8} << 20;
constexpr std::string_view kStatusPrefix = "Docker responded with status code ";
constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kMultiplexed = "application/vnd.docker.multiplexed-stream";

// What a refusal's message starts with, ahead of the Engine's own words.
std::string status_lead(unsigned status) {
  return std::string(kStatusPrefix) + std::to_string(status) + ": ";
}

Error invalid(std::string message) {
  return make_error(ErrorKind::InvalidInput, std::move(message));
}
Error stream_failure(std::string message) {
  return make_error(ErrorKind::Stream, std::move(message));
}
Error json_failure(std::string message) { return make_error(ErrorKind::Json, std::move(message)); }

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string encode(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

// A segment of dots alone would read as "here" or "parent" to anything that normalises paths;
// escaped, it stays a name.
std::string segment(std::string_view text) {
  if (text.empty() || text.find_first_not_of('.') != std::string_view::npos) return encode(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
  return out;
}

class Query {
 public:
  Query& text(std::string_view key, std::string_view value) {
    text_ += text_.empty() ? '?' : '&';
    text_ += key;
    text_ += '=';
    text_ += encode(value);
    return *this;
  }
  Query& flag(std::string_view key, bool value) { return text(key, value ? "true" : "false"); }
  Query& number(std::string_view key, std::int64_t value) {
    return text(key, std::to_string(value));
  }
  [[nodiscard]] const std::string& str() const { return text_; }

 private:
  std::string text_;
};

struct Call {
  Call(wire::verb method_, std::string path_) : method(method_), path(std::move(path_)) {}

  wire::verb method;
  // Below the version prefix, query included, already encoded.
  std::string path;
  std::optional<std::string> json_body;
  std::optional<std::string> registry_auth;
};

using net::failure;

Result<std::string> socket_path(const std::string& endpoint) {
  if (!endpoint.starts_with(kUnixScheme)) {
    return invalid("unsupported Docker endpoint \"" + endpoint +
                   "\": only unix:// sockets are supported");
  }
  std::string path = endpoint.substr(kUnixScheme.size());
  if (path.empty()) return invalid("no socket path in the Docker endpoint \"" + endpoint + "\"");
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return invalid("the Docker socket path \"" + path + "\" is too long");
  }
  return path;
}

std::string version_prefix(const Settings& settings) {
  return settings.api_version.empty() ? std::string() : "/v" + encode(settings.api_version);
}

// Engines label a log's framing in its Content-Type only from API 1.42 on.
bool labels_log_framing(std::string_view version) {
  unsigned major = 0;
  unsigned minor = 0;
  const char* end = version.data() + version.size();
  auto [after_major, major_error] = std::from_chars(version.data(), end, major);
  if (major_error != std::errc() || after_major == end || *after_major != '.') return false;
  auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, minor);
  if (minor_error != std::errc() || after_minor != end) return false;
  return major > 1 || (major == 1 && minor >= 42);
}

enum class BodyTime {
  // Within the deadline that already bounds the head.
  Deadline,
  // Each read within the time-out, however long the whole body takes.
  Idle,
  Unlimited,
};

// One request and its reply on a connection of its own.
class Exchange {
 public:
  Exchange(const asio::any_io_executor& executor, const Settings& settings)
      : stream_(executor), timeout_(settings.timeout) {
    parser_.header_limit(kMaxHead);
    parser_.body_limit(boost::none);
  }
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
    if (call.registry_auth &&
        call.registry_auth->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      co_return invalid("invalid X-Registry-Auth value");
    }
    wire::request<wire::string_body> request(call.method, version_prefix(settings) + call.path, 11);
    request.set(wire::field::host, "localhost");
    if (call.registry_auth) request.set("X-Registry-Auth", *call.registry_auth);
    if (call.json_body) {
      request.set(wire::field::content_type, "application/json");
      request.body() = *call.json_body;
    }
    // Gives a bodiless POST its "Content-Length: 0" and a GET or DELETE no length at all.
    request.prepare_payload();

    stream_.expires_after(timeout_);
    auto [connect_error] = co_await stream_.async_connect(Local::endpoint(*path), kTuple);
    if (connect_error) {
      co_return failure("error connecting to the Docker Engine at " + *path, connect_error);
    }
    auto [write_error, written] = co_await wire::async_write(stream_, request, kTuple);
    if (write_error) {
      co_return failure("error sending the request to the Docker Engine", write_error);
    }
    auto [read_error, read] = co_await wire::async_read_header(stream_, buffer_, parser_, kTuple);
    if (read_error) co_return failure(kReading, read_error);
    co_return Result<void>{};
  }

  [[nodiscard]] unsigned status() const { return parser_.get().result_int(); }
  [[nodiscard]] bool succeeded() const { return status() >= 200 && status() <= 299; }
  [[nodiscard]] std::string_view content_type() const {
    const auto value = parser_.get()[wire::field::content_type];
    return {value.data(), value.size()};
  }

  // The next piece of the body as it arrives; empty at the body's end. Valid until the next call.
  asio::awaitable<Result<std::string_view>> next(BodyTime mode) {
    if (mode == BodyTime::Unlimited) stream_.expires_never();
    while (!parser_.is_done()) {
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

const boost::json::string* string_member(const boost::json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member == nullptr ? nullptr : member->if_string();
}

Error status_error(unsigned status, std::string_view body) {
  std::string message(trim(body));
  if (auto parsed = json::parse_value(body); parsed && parsed->is_object()) {
    if (const auto* text = string_member(parsed->get_object(), "message")) {
      message.assign(text->data(), text->size());
    }
  }
  Error error = make_error(ErrorKind::Status, status_lead(status) + message);
  error.status = status;
  return error;
}

// The rest of a refused call's reply, for the Engine's message.
asio::awaitable<Error> refusal(Exchange& exchange) {
  auto body = co_await read_body(exchange, BodyTime::Deadline);
  // A message cut short still leaves the status worth reporting.
  co_return status_error(exchange.status(), body ? std::string_view(*body) : std::string_view());
}

asio::awaitable<Result<std::string>> request_text(std::shared_ptr<const Settings> settings,
                                                  Call call) {
  Exchange exchange(co_await asio::this_coro::executor, *settings);
  auto started = co_await exchange.start(*settings, call);
  if (!started) co_return started.error();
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

std::optional<std::int64_t> int64_of(const boost::json::value& value) {
  if (const auto* i = value.if_int64()) return *i;
  if (const auto* u = value.if_uint64(); u != nullptr && std::in_range<std::int64_t>(*u)) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

ContainerSummary summary_of(const boost::json::object& object) {
  ContainerSummary summary;
  if (const auto* id = string_member(object, "Id")) summary.id.assign(id->data(), id->size());
  if (const auto* names = object.if_contains("Names"); names != nullptr && names->is_array()) {
    auto& out = summary.names.emplace();
    for (const auto& name : names->get_array()) {
      if (const auto* text = name.if_string()) out.emplace_back(text->data(), text->size());
    }
  }
  if (const auto* state = string_member(object, "State")) {
    summary.state.emplace(state->data(), state->size());
  }
  if (const auto* created = object.if_contains("Created")) summary.created = int64_of(*created);
  if (const auto* labels = object.if_contains("Labels"); labels != nullptr && labels->is_object()) {
    for (const auto& label : labels->get_object()) {
      if (const auto* text = label.value().if_string()) {
        summary.labels.emplace(std::string(label.key()), std::string(text->data(), text->size()));
      }
    }
  }
  return summary;
}

asio::awaitable<Result<std::vector<ContainerSummary>>> run_list(
    std::shared_ptr<const Settings> settings, bool all) {
  Query query;
  query.flag("all", all).flag("size", false).text("filters", "{}");
  Call call(wire::verb::get, "/containers/json" + query.str());
  auto listing = co_await request_json(std::move(settings), std::move(call));
  if (!listing) co_return listing.error();
  const auto* array = listing->if_array();
  if (array == nullptr) co_return json_failure("the container listing is not a JSON array");
  std::vector<ContainerSummary> summaries;
  summaries.reserve(array->size());
  for (const auto& element : *array) {
    if (const auto* object = element.if_object()) summaries.push_back(summary_of(*object));
  }
  co_return summaries;
}

asio::awaitable<Result<std::string>> run_create(std::shared_ptr<const Settings> settings,
                                                std::string name, boost::json::value body) {
  Query query;
  query.text("name", name);
  Call call(wire::verb::post, "/containers/create" + query.str());
  call.json_body = json::to_text(body);
  auto reply = co_await request_json(std::move(settings), std::move(call));
  if (!reply) co_return reply.error();
  const auto* id = reply->is_object() ? string_member(reply->get_object(), "Id") : nullptr;
  if (id == nullptr) co_return json_failure("the Docker Engine's create reply has no \"Id\"");
  co_return std::string(id->data(), id->size());
}

// One item of a pull's progress stream; the Engine reports a failed pull here, after its 200.
Result<void> check_progress(std::string_view line) {
  line = trim(line);
  if (line.empty()) return {};
  auto item = json::parse_value(line);
  if (!item) return item.error().with_context("invalid item in the pull's progress stream");
  const auto* object = item->if_object();
  if (object == nullptr) return {};
  const auto* error = object->if_contains("error");
  const auto* detail = object->if_contains("errorDetail");
  const bool failed =
      (error != nullptr && !error->is_null()) || (detail != nullptr && !detail->is_null());
  if (!failed) return {};
  std::string message;
  if (detail != nullptr && detail->is_object()) {
    if (const auto* text = string_member(detail->get_object(), "message")) {
      message.assign(text->data(), text->size());
    }
  }
  if (message.empty() && error != nullptr && error->is_string()) {
    message.assign(error->get_string().data(), error->get_string().size());
  }
  return stream_failure(message.empty() ? "the pull failed without a message" : message);
}

asio::awaitable<Result<void>> run_pull(std::shared_ptr<const Settings> settings,
                                       std::string from_image,
                                       std::optional<std::string> registry_auth) {
  Query query;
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

  std::string pending;
  for (;;) {
    auto piece = co_await exchange.next(BodyTime::Idle);
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return check_progress(pending);
    pending.append(*piece);
    std::size_t at = 0;
    for (std::size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
      auto checked = check_progress(std::string_view(pending).substr(at, end - at));
      if (!checked) co_return checked.error();
    }
    pending.erase(0, at);
    if (pending.size() > kMaxItem) co_return stream_failure("a progress item is too large");
  }
}

asio::awaitable<Result<void>> run_logs(std::shared_ptr<const Settings> settings, std::string id,
                                       LogOptions options, LogSink sink) {
  const std::string container = "/containers/" + segment(id);
  std::optional<bool> tty;
  if (!labels_log_framing(settings->api_version)) {
    Call inspect(wire::verb::get, container + "/json");
    auto inspected = co_await request_json(settings, std::move(inspect));
    if (!inspected) co_return inspected.error();
    const auto* config =
        inspected->is_object() ? inspected->get_object().if_contains("Config") : nullptr;
    const auto* flag = config != nullptr && config->is_object()
                           ? config->get_object().if_contains("Tty")
                           : nullptr;
    tty = flag != nullptr && flag->is_bool() && flag->get_bool();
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
  Exchange exchange(co_await asio::this_coro::executor, *settings);
  auto started = co_await exchange.start(*settings, call);
  if (!started) co_return started.error();
  if (!exchange.succeeded()) co_return co_await refusal(exchange);

  const bool framed = exchange.content_type().starts_with(kMultiplexed) || (tty && !*tty);
  LogDecoder decoder(framed);
  // A followed log waits for a quiet container for ever; a log read to its end is a download.
  const BodyTime mode = options.follow ? BodyTime::Unlimited : BodyTime::Idle;
  for (;;) {
    auto piece = co_await exchange.next(mode);
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return decoder.finish(sink);
    auto fed = decoder.feed(*piece, sink);
    if (!fed) co_return fed;
  }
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

std::optional<StatusFailure> status_failure(const Error& error) {
  if (error.kind != ErrorKind::Status || !error.status) return std::nullopt;
  // The readable message leads with the status; the Engine's own words follow it.
  const std::string lead = status_lead(*error.status);
  std::string_view message = error.message;
  if (message.starts_with(lead)) message.remove_prefix(lead.size());
  return StatusFailure{*error.status, std::string(message)};
}

std::string debug_text(const Error& error) {
  const std::string_view kind = kind_name(error.kind);
  return "Error { kind: " + json::to_text(boost::json::value(kind)) +
         ", message: " + json::to_text(boost::json::value(error.message)) + " }";
}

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

asio::awaitable<Result<void>> Client::logs(std::string id, LogOptions options, LogSink sink) const {
  return run_logs(settings_, std::move(id), std::move(options), std::move(sink));
}

std::string registry_auth_header(std::string_view username, std::string_view password,
                                 std::string_view serveraddress) {
  boost::json::object object;
  object.emplace("username", boost::json::string_view(username.data(), username.size()));
  object.emplace("password", boost::json::string_view(password.data(), password.size()));
  object.emplace("auth", nullptr);
  object.emplace("email", nullptr);
  object.emplace("serveraddress",
                 boost::json::string_view(serveraddress.data(), serveraddress.size()));
  object.emplace("identitytoken", nullptr);
  object.emplace("registrytoken", nullptr);
  return base64url_encode(json::to_text(object));
}

Result<void> LogDecoder::feed(std::string_view bytes, const LogSink& sink) {
  return framed_ ? feed_framed(bytes, sink) : feed_raw(bytes, sink);
}

Result<void> LogDecoder::feed_framed(std::string_view bytes, const LogSink& sink) {
  constexpr std::size_t kHeader = 8;
  pending_.append(bytes);
  std::size_t at = 0;
  Result<void> result;
  while (result && pending_.size() - at >= kHeader) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(pending_[at + i]));
    };
    const std::uint32_t type = byte(0);
    // Checked before waiting for the payload, so a raw stream taken for a framed one fails at
    // its first bytes instead of waiting on a length made of text.
    if (type > 3) {
      result = stream_failure("invalid log frame header: stream type " + std::to_string(type));
      break;
    }
    const std::size_t length = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
    if (length > kMaxItem) {
      result = stream_failure("invalid log frame header: length " + std::to_string(length));
      break;
    }
    if (pending_.size() - at - kHeader < length) break;
    const std::string_view payload(pending_.data() + at + kHeader, length);
    if (type == 3) {
      // The Engine's own failure, sent in the stream once its head has gone out.
      result = stream_failure(std::string(trim(payload)));
    } else {
      static constexpr LogStream kStreams[] = {LogStream::StdIn, LogStream::StdOut,
                                               LogStream::StdErr};
      result = sink(kStreams[type], payload);
    }
    at += kHeader + length;
  }
  pending_.erase(0, at);
  return result;
}

Result<void> LogDecoder::feed_raw(std::string_view bytes, const LogSink& sink) {
  pending_.append(bytes);
  std::size_t at = 0;
  Result<void> result;
  for (std::size_t end; result && (end = pending_.find('\n', at)) != std::string::npos;
       at = end + 1) {
    result = sink(LogStream::Console, std::string_view(pending_).substr(at, end + 1 - at));
  }
  // A terminal that never ends its line still gets its output through, in pieces.
  if (result && pending_.size() - at > kMaxItem) {
    result = sink(LogStream::Console, std::string_view(pending_).substr(at));
    at = pending_.size();
  }
  pending_.erase(0, at);
  return result;
}

Result<void> LogDecoder::finish(const LogSink& sink) {
  if (pending_.empty()) return {};
  if (framed_) return stream_failure("the log stream ended inside a frame");
  std::string rest;
  rest.swap(pending_);
  return sink(LogStream::Console, rest);
}

}  // namespace brannix::platform::docker
