#pragma once
// What the listener hands each connection it serves: the connection's place among those served
// at once, and, for a client that opened with the HTTP/2 preface, the HTTP/2 side.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/task.hpp"
#include "platform/watch.hpp"
#include "web_server/web_server.hpp"

namespace brannix::web_server {

// The connections being served, at most `cap` at once. Each is busy or idle: busy from its
// accept until its first request has been answered, and then whenever a request is in
// progress (HTTP/1.x: from the first byte of the next request; HTTP/2: while a stream is
// open); idle in between. At the cap, a new client is let in by closing the connection that
// has been idle the longest. A busy one is never closed for that: while all are busy, the new
// client waits until one ends or turns idle.
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  explicit Connections(std::size_t cap) : cap_(cap) {}

  // Completes once a connection more can be served: at once below the cap, else once the
  // connection idle the longest has been told to close and has ended, or another ended.
  boost::asio::awaitable<void> make_room();

 private:
  friend class ConnectionSlot;

  enum class State : std::uint8_t { Busy, Idle, Closing };

  struct Tenant {
    State state = State::Busy;
    std::chrono::steady_clock::time_point idle_since;
    // How the connection ends itself; called on `strand`, the connection's own.
    platform::Executor strand;
    std::function<void()> close;
  };

  void leave(const std::shared_ptr<Tenant>& tenant);
  void close(const std::shared_ptr<Tenant>& tenant);

  const std::size_t cap_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Tenant>> tenants_;
  // Sent whenever a connection ends or turns idle, so make_room looks again.
  platform::Watch<bool> changes_;
};

// One connection's place among those served, given back when the last owner of the connection
// lets go of it. A slot of no Connections (the fuzz targets') is never closed to make room.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<Connections> connections);
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // How the connection is closed to make room: `close` runs on `strand`, the connection's own,
  // and never once the slot has been given back.
  void closes_by(platform::Executor strand, std::function<void()> close);

  // Between two requests: the connection may be closed to make room.
  void idle();

  // A request begins; false when the connection was chosen to make room first, and then the
  // request is not served.
  [[nodiscard]] bool busy();

 private:
  std::shared_ptr<Connections> connections_;
  std::shared_ptr<Connections::Tenant> tenant_;
};

// Serves one accepted connection, HTTP/1.x or HTTP/2 by its first bytes, until it ends; the
// slot is given back when it has. The listener spawns one per accept; the fuzz targets hand it
// one end of a socket pair.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<const WebServer> server,
                                              boost::asio::ip::tcp::socket socket,
                                              ConnectionSlot slot);

// Serves an HTTP/2 connection whose first bytes (the preface at least) are in `received`. The
// slot is given back once the connection and every request it started have ended.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<const WebServer> server,
                                         boost::beast::tcp_stream stream,
                                         boost::beast::flat_buffer received, ConnectionSlot slot);

}  // namespace brannix::web_server
