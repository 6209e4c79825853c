#pragma once
// The device's local web server: the interface's files from the embedded tree, the app list
// ("/apps") and whether the agent is online ("/state"), over HTTP/1.x and, for a client that
// opens with the HTTP/2 preface, HTTP/2 with prior knowledge on the same listener.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "parts/shared_cells.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "web_server/apps.hpp"
#include "web_server/file_tree.hpp"

namespace brannix::web_server {

// What one connection may cost the device. The defaults are the agent's; tests shrink them.
struct ServerSettings {
  // Connections served at once; further clients wait in the listen backlog until one ends.
  std::size_t max_connections = 32;
  // A request's header (HTTP/1.x: request line and fields; HTTP/2: the decoded field list).
  std::size_t max_header_bytes = 8 * 1024;
  // A connection's first request header must be complete this long after the accept, a later
  // one this long after its first byte.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // A kept-alive connection may wait this long for its next request, and a response may take
  // this long to be written.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // After answering a request that announced a body, the body's bytes are discarded for at most
  // this long before the connection closes, so the client reads the answer before the reset.
  std::chrono::milliseconds linger{std::chrono::seconds(2)};
  // HTTP/2: streams open at once on one connection, and each stream's receive window.
  std::uint32_t max_concurrent_streams = 16;
  std::uint32_t stream_window = 16 * 1024;
};

// One answer: a status, at most one header of ours ("Content-Type") and a body.
struct Response {
  unsigned status = 200;
  std::optional<std::string_view> content_type;
  // The body, unless it is an embedded file's bytes. Never changed once made, so one app list
  // goes out to every request that shared its listing, on every connection, without a copy.
  std::shared_ptr<const std::string> text;
  std::optional<std::string_view> file;

  [[nodiscard]] std::string_view body() const {
    if (file) return *file;
    return text ? std::string_view(*text) : std::string_view();
  }
};

// The path that routing looks at: the target's path without its query; "/" for an absolute
// target without one; empty for the authority form (host and port alone).
std::string request_path(std::string_view target);

// The "Content-Type" of an embedded file, by the text after the last "." of the request path.
std::string_view content_type_for(std::string_view path);

struct WebServer {
  boost::asio::ip::tcp::endpoint addr;
  parts::SharedConnectionMode connection_mode;
  ServerSettings settings{};
  // The files it serves: the agent's own unless a test hands it another tree.
  const FileTree* tree = &built_in_tree();
  // The "/apps" listing that concurrent requests share.
  std::shared_ptr<SharedAppList> app_list = std::make_shared<SharedAppList>();

  // Binds `addr` and serves connections until accepting fails. A bind that fails is logged at
  // Error and ends the task; the rest of the agent runs on.
  static boost::asio::awaitable<void> start(std::shared_ptr<const WebServer> server);

  // The two halves of start, for callers that need the bound address first (a port of 0).
  [[nodiscard]] platform::Result<boost::asio::ip::tcp::acceptor> bind(
      const platform::Executor& executor) const;
  static boost::asio::awaitable<void> serve(std::shared_ptr<const WebServer> server,
                                            boost::asio::ip::tcp::acceptor acceptor);

  // The answer to a request for `target`, whatever its method, headers and body; never fails.
  boost::asio::awaitable<Response> handle_request(std::string target,
                                                  parts::SharedConnectionMode mode) const;
};

}  // namespace brannix::web_server
