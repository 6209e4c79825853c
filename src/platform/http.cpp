/*
 * Runs one HTTP or HTTPS exchange per call over a connection opened for it and closed after it.
 * run() parses the address, picks a proxy from the environment, checks and builds the wire
 * request, then connects to the first hop. Plain requests go straight to exchange(); secure ones
 * first open a CONNECT tunnel when proxied, then do the TLS handshake. exchange() sends the
 * request, skips interim heads, and reads the body in fixed pieces into a sink, stopping after the
 * head when the HeadCheck refuses it. send() collects the pieces into one capped Response;
 * send_streaming() hands them on as they come.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <memory>

#include "platform/base64.hpp"
#include "platform/net.hpp"
#include "platform/tls.hpp"

namespace brannix::platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
namespace urls = boost::urls;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = net::Clock;
using Sink = Client::Sink;
using HeadCheck = Client::HeadCheck;

// Makes each await yield an (error_code, ...) tuple instead of throwing, so that network failures
// become Result values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Whole replies are kept in memory; anything larger is a fault of the peer, not a download.
constexpr std::size_t kMaxBody = std::size_t{64} << 20;
// The head limit applies both to a proxy's CONNECT reply and to the destination's reply.
constexpr std::uint32_t kMaxHead = 64 * 1024;
// Each sink call receives at most this many bytes: the body is read into a buffer of this size,
// one fill at a time.
constexpr std::size_t kPieceSize = 16 * 1024;

Error invalid(std::string message) {
  return make_error(ErrorKind::InvalidInput, std::move(message));
}

using net::Address;
using net::Deadline;
using net::failure;
using net::Target;

// The first hop for a proxied request, with its "Basic ..." credential built once from the
// address's user information.
struct Proxy {
  Address address;
  std::optional<std::string> authorization;
};

// The message never repeats the address: it may carry the proxy's password.
Result<Proxy> parse_proxy(std::string text) {
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto parsed = urls::parse_uri(text);
  if (!parsed) return invalid("invalid proxy address: " + parsed.error().message());
  const urls::url_view& url = *parsed;
  if (url.scheme_id() != urls::scheme::http) {
    return invalid("unsupported proxy scheme \"" + std::string(url.scheme()) +
                   "\": only http:// proxies are supported");
  }
  Proxy proxy;
  // Port 80 is used when the proxy address names none.
  auto address = net::parse_address(url, 80);
  if (!address) return invalid("invalid proxy address: no usable host or port");
  proxy.address = std::move(*address);
  if (url.has_userinfo()) {
    // The credential is the user and password joined by a colon and base64-encoded; an address
    // with no user information sends no Proxy-Authorization at all.
    proxy.authorization = "Basic " + base64_encode(url.user() + ":" + url.password());
  }
  return proxy;
}

// Accepts only the HTTP token characters; an empty method or header name fails.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// CR, LF and NUL could end the header line early and start another, so a value holding any of them
// is refused.
bool is_field_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

using WireRequest = wire::request<wire::string_body>;

// Every check runs before anything is built, so a bad method or header yields InvalidInput and no
// connection is opened. The body is moved out of `request`.
Result<WireRequest> build_request(Request& request, const Target& destination,
                                  const std::optional<Proxy>& proxy) {
  if (!is_token(request.method)) return invalid("invalid request method");
  for (const auto& [name, value] : request.headers) {
    // The bad name is not quoted: it may hold the very line breaks that make it bad.
    if (!is_token(name)) return invalid("invalid header value: a header name is not a token");
    if (!is_field_value(value)) return invalid("invalid header value for \"" + name + "\"");
  }
  WireRequest message;
  message.method_string(request.method);
  // A plain request through a proxy names the whole address, a tunnelled one only the path.
  const bool absolute = proxy && !destination.secure;
  message.target(absolute ? "http://" + destination.host_header + destination.path_and_query
                          : destination.path_and_query);
  message.version(11);
  message.insert("Host", destination.host_header);
  // A tunnelled request carries the credential on its CONNECT instead, where the proxy reads it,
  // and never inside the TLS stream.
  if (absolute && proxy->authorization) {
    message.insert("Proxy-Authorization", *proxy->authorization);
  }
  // Caller headers follow "Host" in their given order and are not checked against it or against
  // Content-Length.
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  if (request.body) {
    // Content-Length is written only when there is a body; a request without one gets no length
    // header.
    message.insert("Content-Length", std::to_string(request.body->size()));
    message.body() = std::move(*request.body);
  }
  return message;
}

asio::awaitable<Result<void>> connect(beast::tcp_stream& stream, const Address& address,
                                      std::string_view what, const Deadline& deadline) {
  // `what` is "proxy " or empty, so resolution and connection errors say which hop failed.
  auto resolved = co_await net::resolve(address, std::string(what) + address.host, deadline);
  if (!resolved) co_return resolved.error();
  // From here on the stream's expiry bounds every operation on it, TLS and HTTP included.
  if (deadline) stream.expires_at(*deadline);
  // The expiry set just before covers the connect as well as every later operation on this stream.
  auto [ec, endpoint] = co_await stream.async_connect(*resolved, kTuple);
  if (ec) {
    co_return failure("error connecting to " + std::string(what) + address.authority(), ec,
                      deadline);
  }
  co_return Result<void>{};
}

// Asks the proxy for a raw tunnel to `to` and reads only the reply's head; on success the socket
// carries the TLS stream to the destination.
asio::awaitable<Result<void>> open_tunnel(beast::tcp_stream& stream, const Proxy& proxy,
                                          const Address& to, const Deadline& deadline) {
  const std::string authority = to.authority();
  const std::string proxy_name = "proxy " + proxy.address.authority();
  wire::request<wire::empty_body> request;
  request.method(wire::verb::connect);
  request.target(authority);
  request.version(11);
  request.insert("Host", authority);
  if (proxy.authorization) request.insert("Proxy-Authorization", *proxy.authorization);
  auto [write_error, written] = co_await wire::async_write(stream, request, kTuple);
  if (write_error) {
    co_return failure("error sending CONNECT to " + proxy_name, write_error, deadline);
  }

  beast::flat_buffer buffer;
  wire::response_parser<wire::empty_body> parser;
  parser.header_limit(kMaxHead);
  // A successful CONNECT reply has no body whatever its headers say; what follows is the tunnel.
  parser.skip(true);
  auto [read_error, read] = co_await wire::async_read_header(stream, buffer, parser, kTuple);
  if (read_error) {
    co_return failure("error reading the CONNECT reply of " + proxy_name, read_error, deadline);
  }
  const unsigned status = parser.get().result_int();
  // The refusal carries the proxy's status, and reply_status() later hides it because it is not
  // the destination's answer.
  if (status < 200 || status > 299) {
    Error refused =
        make_error(ErrorKind::Proxy, "proxy CONNECT to " + authority + " failed with status " +
                                         std::to_string(status));
    refused.status = status;
    co_return refused;
  }
  // Bytes already buffered past the head would be lost: the TLS stream reads from the socket, not
  // from this buffer.
  if (buffer.size() != 0) {
    co_return make_error(ErrorKind::Proxy, proxy_name + " sent data before the TLS handshake");
  }
  co_return Result<void>{};
}

template <class Stream>
asio::awaitable<Result<void>> handshake(Stream& stream, const Address& to,
                                        const Deadline& deadline) {
  const std::string context = "TLS handshake with " + to.host + " failed";
  // The stream is prepared for host `to` before the handshake; a failure in either step gets the
  // "TLS handshake with ... failed" context.
  SSL* ssl = stream.native_handle();
  auto prepared = tls::prepare_client_stream(ssl, to);
  if (!prepared) co_return prepared.error().with_context(context);

  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (ec) co_return tls::handshake_error(ssl, ec, context, deadline);
  co_return Result<void>{};
}

// 1xx heads are interim and are followed by the real reply; 101 is excluded because it ends the
// HTTP exchange itself.
bool informational(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// A failure after the reply's head carries its status: the peer answered, and only its body
// could not be taken whole.
Error answered(Error error, unsigned status) {
  error.status = status;
  return error;
}

template <class Stream>
asio::awaitable<Result<ResponseHead>> exchange(Stream& stream, WireRequest& request,
                                               const std::string& peer, const Sink& sink,
                                               const HeadCheck& wanted, const Deadline& deadline) {
  auto [write_error, written] = co_await wire::async_write(stream, request, kTuple);
  if (write_error) co_return failure("error sending the request to " + peer, write_error, deadline);

  const std::string reading = "error reading the reply from " + peer;
  beast::flat_buffer buffer;
  std::optional<wire::response_parser<wire::buffer_body>> parser;
  // A Beast parser reads one message only, so each interim head gets a fresh parser; the shared
  // buffer keeps any bytes read past it.
  do {
    parser.emplace();
    parser->header_limit(kMaxHead);
    // No body limit here: send() enforces its cap in its sink, and a streaming sink sets its own.
    parser->body_limit(boost::none);
    // A reply to HEAD may announce a Content-Length but has no body, so the parser is told to stop
    // after the head.
    if (request.method() == wire::verb::head) parser->skip(true);
    auto [ec, read] = co_await wire::async_read_header(stream, buffer, *parser, kTuple);
    if (ec) co_return failure(reading, ec, deadline);
  } while (informational(parser->get().result_int()));

  ResponseHead head;
  head.status = parser->get().result_int();
  // Fields are copied in the order received, repeats included; ResponseHead::header() then returns
  // the first.
  for (const auto& field : parser->get()) {
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Its caller closes the connection, so whatever of the body is on its way is never read.
  if (wanted && !wanted(head)) co_return head;

  // One buffer is reused for every read; the sink must consume or copy each piece before the next
  // read overwrites it.
  std::string piece(kPieceSize, '\0');
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    body.data = piece.data();
    body.size = piece.size();
    auto [ec, read] = co_await wire::async_read(stream, buffer, *parser, kTuple);
    // need_buffer only means the piece filled up before the body ended, so reading goes on after
    // the sink takes it.
    if (ec && ec != wire::error::need_buffer) {
      co_return answered(failure(reading, ec, deadline), head.status);
    }
    // body.size counts the space left after the read. Example: with a 16384-byte piece and 10384
    // left, filled is 6000.
    const std::size_t filled = piece.size() - parser->get().body().size;
    if (filled != 0) {
      auto accepted = co_await sink(std::string_view(piece.data(), filled));
      // Body failures keep the head's status through answered(), so callers can tell the
      // destination did reply.
      if (!accepted) co_return answered(accepted.error(), head.status);
    }
  }
  co_return head;
}

void close(beast::tcp_stream& stream) {
  // No TLS close_notify: the exchange is over and a silent peer must not hold us up.
  error_code ignored;
  // Errors are ignored: the socket may already be broken, and the exchange's result is settled.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// Without `wanted`, every body is read.
asio::awaitable<Result<ResponseHead>> run(Request request, Sink sink, HeadCheck wanted = {}) {
  // An empty deadline means no time-out for any step.
  Deadline deadline;
  if (request.timeout) deadline = Clock::now() + *request.timeout;

  auto destination = net::parse_target(request.url, urls::scheme::http, urls::scheme::https);
  if (!destination) co_return destination.error();
  std::optional<Proxy> proxy;
  // The proxy is chosen per request from the current environment, by scheme and destination host.
  if (auto proxy_url = ProxySettings::from_environment().proxy_for(
          destination->secure ? "https" : "http", destination->address.host)) {
    auto parsed = parse_proxy(std::move(*proxy_url));
    if (!parsed) co_return parsed.error();
    proxy = std::move(*parsed);
  }
  auto message = build_request(request, *destination, proxy);
  if (!message) co_return message.error();

  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  // With a proxy, the TCP connection goes to the proxy; otherwise it goes to the destination.
  const Address& first_hop = proxy ? proxy->address : destination->address;
  auto connected = co_await connect(stream, first_hop, proxy ? "proxy " : "", deadline);
  if (!connected) co_return connected.error();

  const std::string peer = destination->address.authority();
  if (!destination->secure) {
    auto head = co_await exchange(stream, *message, peer, sink, wanted, deadline);
    // Runs whether the exchange succeeded or failed.
    close(stream);
    co_return head;
  }

  if (proxy) {
    auto tunnel = co_await open_tunnel(stream, *proxy, destination->address, deadline);
    if (!tunnel) co_return tunnel.error();
  }
  auto context = tls::client_context();
  if (!context) co_return context.error();
  // The TLS stream borrows `stream` by reference, so closing `stream` below also ends the TLS
  // session.
  asio::ssl::stream<beast::tcp_stream&> secure(stream, **context);
  auto secured = co_await handshake(secure, destination->address, deadline);
  if (!secured) co_return secured.error();
  auto head = co_await exchange(secure, *message, peer, sink, wanted, deadline);
  close(stream);
  co_return head;
}

// ASCII-only case folding, which is all header names need.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// Linear search; the first matching header wins and later repeats are ignored.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<unsigned> reply_status(const Error& failure) {
  // A Proxy-kind error's status belongs to the proxy's CONNECT reply, not to the destination.
  if (failure.kind == ErrorKind::Proxy) return std::nullopt;
  return failure.status;
}

Client::Client() = default;

asio::awaitable<Result<Response>> Client::send(Request request) const {
  Response response;
  auto head = co_await run(
      std::move(request), [&response](std::string_view piece) -> asio::awaitable<Result<void>> {
        // The size is checked before appending, so the body never exceeds kMaxBody; the error then
        // gains the head's status in exchange().
        if (response.body.size() + piece.size() > kMaxBody) {
          co_return Result<void>(
              make_error(ErrorKind::Http,
                         "reply body larger than " + std::to_string(kMaxBody >> 20) + " MiB"));
        }
        response.body.append(piece);
        co_return Result<void>{};
      });
  if (!head) co_return head.error();
  // Fills the ResponseHead part of the response, keeping the collected body.
  static_cast<ResponseHead&>(response) = std::move(*head);
  co_return response;
}

asio::awaitable<Result<ResponseHead>> Client::send_streaming(Request request, Sink sink,
                                                             HeadCheck wanted) const {
  // Passes through unchanged; without `wanted`, run() reads every body.
  co_return co_await run(std::move(request), std::move(sink), std::move(wanted));
}

}  // namespace brannix::platform::http
