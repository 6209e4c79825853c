#include "web_server/web_server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <span>
#include <utility>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "web_server/apps.hpp"
#include "web_server/connection.hpp"

namespace brannix::web_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "brannix::web_server";
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Response answer(unsigned status, std::string text) {
  return Response{.status = status,
                  .content_type = {},
                  .text = std::make_shared<const std::string>(std::move(text)),
                  .file = {}};
}

// Reads until the first bytes tell the protocol: true for the HTTP/2 preface. Empty when the
// connection ended or timed out first.
asio::awaitable<std::optional<bool>> opens_with_preface(beast::tcp_stream& stream,
                                                        beast::flat_buffer& buffer) {
  for (;;) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto compared = std::min(seen.size(), kPreface.size());
    if (seen.substr(0, compared) != kPreface.substr(0, compared)) co_return false;
    if (compared == kPreface.size()) co_return true;
    auto [error, read] = co_await stream.async_read_some(
        buffer.prepare(kPreface.size() - seen.size()), asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    buffer.commit(read);
  }
}

// After the answer to a request that announced a body: the body is not read, only discarded
// in small pieces for a short while, so closing does not reset the connection under an answer
// the client has not read yet.
asio::awaitable<void> close_after_body(beast::tcp_stream& stream,
                                       std::chrono::milliseconds linger) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(linger);
  std::array<char, 4096> scrap{};
  for (;;) {
    auto [error, read] =
        co_await stream.async_read_some(asio::buffer(scrap), asio::as_tuple(asio::use_awaitable));
    if (error) break;
  }
  stream.close();
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, const Response& response,
                                     unsigned version, bool head, bool keep_alive,
                                     std::chrono::milliseconds timeout) {
  http::response<http::span_body<const char>> message(static_cast<http::status>(response.status),
                                                      version);
  if (response.content_type) message.set(http::field::content_type, *response.content_type);
  const auto body = response.body();
  if (!head) message.body() = std::span<const char>(body.data(), body.size());
  message.keep_alive(keep_alive);
  message.content_length(body.size());
  stream.expires_after(timeout);
  auto [error, written] =
      co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// HTTP/1.x: one request at a time; a request's header is read, never its body. The connection
// is idle only while it waits for the first byte of a request after the first one.
asio::awaitable<void> serve_http1(std::shared_ptr<const WebServer> server,
                                  beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  ConnectionSlot& slot) {
  const auto& settings = server->settings;
  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer.size() == 0) {
        slot.idle();
        stream.expires_after(settings.idle_timeout);
        auto [error, read] = co_await stream.async_read_some(buffer.prepare(1024),
                                                             asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        buffer.commit(read);
      }
      // Closed to make room meanwhile: the request is left to the client to send again.
      if (!slot.busy()) co_return;
      stream.expires_after(settings.header_timeout);
    }
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(settings.max_header_bytes));
    // The body is never read, so no announced length is too long.
    parser.body_limit(boost::none);
    auto [error, read] = co_await http::async_read_header(stream, buffer, parser,
                                                          asio::as_tuple(asio::use_awaitable));
    if (error) {
      // A header over the limit, or one that is no HTTP, is refused; a time-out or a client
      // that went away ends the connection without a word.
      const bool too_large =
          error == http::error::header_limit || error == http::error::buffer_overflow;
      const bool malformed =
          error.category() == http::make_error_code(http::error::bad_target).category() &&
          error != http::error::end_of_stream && error != http::error::partial_message;
      if (too_large || malformed) {
        const auto refusal = answer(too_large ? 431 : 400, "");
        (void)co_await write_response(stream, refusal, 11, false, false, settings.idle_timeout);
        co_await close_after_body(stream, settings.linger);
      }
      co_return;
    }
    const auto& request = parser.get();
    const bool announces_body = !parser.is_done();
    const bool keep_alive = request.keep_alive() && !announces_body;
    const auto response =
        co_await server->handle_request(std::string(request.target()), server->connection_mode);
    const bool written = co_await write_response(stream, response, request.version(),
                                                 request.method() == http::verb::head, keep_alive,
                                                 settings.idle_timeout);
    if (!written) co_return;
    if (!keep_alive) {
      co_await close_after_body(stream, settings.linger);
      co_return;
    }
  }
}

// Failures of one accept that leave the listener usable.
bool passing(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == asio::error::connection_reset || error == asio::error::interrupted ||
         error == asio::error::try_again;
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<const WebServer> server, tcp::socket socket,
                                       ConnectionSlot slot) {
  // Given back only after the stream it may close is gone.
  ConnectionSlot place = std::move(slot);
  beast::tcp_stream stream(std::move(socket));
  // Room for a whole header and what a read brings with it; more is refused as too large.
  beast::flat_buffer buffer(server->settings.max_header_bytes + 4096);
  stream.expires_after(server->settings.header_timeout);
  const auto http2 = co_await opens_with_preface(stream, buffer);
  if (!http2) co_return;
  if (*http2) {
    co_await serve_http2(std::move(server), std::move(stream), std::move(buffer), std::move(place));
  } else {
    const auto strand = co_await asio::this_coro::executor;
    place.closes_by(strand, [&stream] { stream.close(); });
    co_await serve_http1(std::move(server), stream, buffer, place);
  }
}

std::string request_path(std::string_view target) {
  const auto without = [](std::string_view text) {
    return text.substr(0, text.find_first_of("?#"));
  };
  if (target.starts_with('/') || target == "*") return std::string(without(target));
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const auto rest = target.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos || rest[path_start] != '/') return "/";
  return std::string(without(rest.substr(path_start)));
}

std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Entry, 7> kTypes = {{
      {"html", "text/html"},
      {"json", "application/json"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"css", "text/css"},
      {"png", "image/png"},
      {"js", "application/javascript"},
  }};
  for (const auto& entry : kTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

asio::awaitable<Response> WebServer::handle_request(std::string target,
                                                    parts::SharedConnectionMode mode) const {
  const auto path = request_path(target);
  if (path == "/") {
    const auto index = tree->find_file("index.html");
    if (!index) {
      platform::log::error(kTarget, "Error reading index.html");
      co_return answer(500, "Internal Server Error");
    }
    // Sent as text: bytes that are not UTF-8 would go out replaced.
    if (!platform::is_valid_utf8(*index)) co_return answer(200, platform::utf8_lossy(*index));
    co_return Response{.status = 200, .content_type = std::nullopt, .text = {}, .file = *index};
  }
  if (path == "/apps") {
    const auto executor = co_await asio::this_coro::executor;
    const auto pool = platform::pool_of(executor);
    auto apps = co_await app_list->get(pool);
    if (!apps) {
      // Every request that shared a failed listing logs it, as one of its own would have.
      platform::log::error(kTarget, "{}", apps.error().text);
      co_return answer(500, "Failed to fetch app info");
    }
    co_return Response{
        .status = 200, .content_type = "application/json", .text = std::move(*apps), .file = {}};
  }
  if (path == "/state") {
    // The guard is held until the answer is built.
    auto current = co_await mode->lock();
    co_return answer(200, *current == parts::ConnectionMode::Online ? R"({"state":"online"})"
                                                                    : R"({"state":"offline"})");
  }
  // One leading "/" goes; "//index.html" looks for "/index.html".
  const std::string_view name = path.starts_with('/') ? std::string_view(path).substr(1) : path;
  if (const auto file = tree->find_file(name)) {
    co_return Response{
        .status = 200, .content_type = content_type_for(path), .text = {}, .file = *file};
  }
  platform::log::error(kTarget, "File not found: {}", path);
  co_return answer(404, "Not Found");
}

platform::Result<tcp::acceptor> WebServer::bind(const platform::Executor& executor) const {
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(addr.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(addr, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return platform::make_error(platform::ErrorKind::Other, error.message());
  return acceptor;
}

asio::awaitable<void> WebServer::serve(std::shared_ptr<const WebServer> server,
                                       tcp::acceptor acceptor) {
  const auto executor = co_await asio::this_coro::executor;
  const auto pool = platform::pool_of(executor);
  auto connections = std::make_shared<Connections>(server->settings.max_connections);
  asio::steady_timer pause(executor);
  for (;;) {
    auto [error, socket] =
        co_await acceptor.async_accept(pool, asio::as_tuple(asio::use_awaitable));
    if (error && passing(error)) {
      // Out of descriptors or a client that left at once: try again shortly.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (error) {
      platform::log::error(kTarget, "Web server error: {}", error.message());
      co_return;
    }
    // Room is made for a client that is there, and only this one waits for it here; the ones
    // after it wait in the listen backlog. (A listener that turned readable is no proof of a
    // client: the reactor may report a readiness that an accept has used up.)
    co_await connections->make_room();
    platform::spawn(pool, "web server connection",
                    serve_connection(server, std::move(socket), ConnectionSlot(connections)));
  }
}

asio::awaitable<void> WebServer::start(std::shared_ptr<const WebServer> server) {
  auto acceptor = server->bind(co_await asio::this_coro::executor);
  if (!acceptor) {
    platform::log::error(kTarget, "Could not start the web server on {}:{}: {}",
                         server->addr.address().to_string(), server->addr.port(),
                         acceptor.error().message);
    co_return;
  }
  co_await serve(server, std::move(*acceptor));
}

}  // namespace brannix::web_server
