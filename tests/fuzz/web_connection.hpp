#pragma once
// One connection to the web server per input, as a client makes it: the connection code the
// listener runs serves one end of a socket pair on a small io_context, and the other end sends
// the input, shuts its sending side and reads until the server closes. Nothing leaves the
// process: "/apps" asks an Engine socket that does not exist, and logs go to a sink here.

#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "parts/shared_cells.hpp"
#include "platform/log.hpp"
#include "platform/task.hpp"
#include "web_server/connection.hpp"
#include "web_server/web_server.hpp"

namespace brannix::fuzz {

namespace web_detail {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

// Set once a task ends with an exception: the server must never let one out.
inline bool& task_failed() {
  static bool failed = false;
  return failed;
}

inline void prepare_once() {
  static const bool prepared = [] {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("DOCKER_HOST", "unix:///nonexistent/korvane-fuzz/docker.sock", 1);
    platform::log::install(platform::log::Level::Info);
    platform::log::set_sink_for_tests([](std::string_view line) {
      if (line.find("Task ") != std::string_view::npos &&
          line.find(" failed") != std::string_view::npos) {
        task_failed() = true;
      }
    });
    return true;
  }();
  (void)prepared;
}

inline asio::awaitable<void> send_all(Local::socket& client, std::string_view bytes) {
  co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()),
                             asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  client.shutdown(Local::socket::shutdown_send, ignored);
}

inline asio::awaitable<void> receive_all(Local::socket& client, std::string& received) {
  char chunk[4096];
  for (;;) {
    auto [error, read] =
        co_await client.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    received.append(chunk, read);
    if (error) co_return;
  }
}

}  // namespace web_detail

// What the server sent back to a client that sent `request`, once the server closed. The time
// limits are long: a client's end of input must end the connection, never a timer, so a server
// that misses it shows as a time-out of the fuzzer.
inline std::string converse(std::string_view request) {
  namespace asio = boost::asio;
  using web_detail::Local;
  web_detail::prepare_once();

  web_server::ServerSettings settings;
  settings.max_concurrent_streams = 4;
  settings.header_timeout = std::chrono::seconds(60);
  settings.idle_timeout = std::chrono::seconds(60);
  settings.linger = std::chrono::seconds(60);
  auto server = std::make_shared<const web_server::WebServer>(web_server::WebServer{
      .addr = {},
      .connection_mode = std::make_shared<platform::AsyncMutex<parts::ConnectionMode>>(
          parts::ConnectionMode::Online),
      .settings = settings,
      .tree = &web_server::built_in_tree(),
  });

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  asio::io_context context(1);
  // The server's socket type is TCP's; over a socket pair its reads, writes, shutdowns and
  // closes are the same calls.
  asio::ip::tcp::socket served(context, asio::ip::tcp::v4(), fds[0]);
  Local::socket client(context, Local(), fds[1]);

  platform::spawn(
      context.get_executor(), "fuzzed connection",
      web_server::serve_connection(server, std::move(served), web_server::ConnectionSlot(nullptr)));
  std::string received;
  platform::spawn(context.get_executor(), "fuzz client send",
                  web_detail::send_all(client, request));
  platform::spawn(context.get_executor(), "fuzz client receive",
                  web_detail::receive_all(client, received));
  context.run();
  FUZZ_CHECK(!web_detail::task_failed());
  return received;
}

// The statuses the server answers with.
inline bool is_known_status(unsigned status) {
  return status == 200 || status == 400 || status == 404 || status == 431 || status == 500;
}

}  // namespace brannix::fuzz
