#pragma once
// What the listener hands each connection it serves: the connection's place among those served
// at once, and, for a client that opened with the HTTP/2 preface, the HTTP/2 side.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <utility>

#include "web_server/web_server.hpp"

namespace brannix::web_server {

// Holds one token per connection being served; its capacity is the cap.
using SlotChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A taken token, given back when the last owner of the connection lets go of it.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<SlotChannel> slots) : slots_(std::move(slots)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (slots_) slots_->try_receive([](boost::system::error_code) {});
  }

 private:
  std::shared_ptr<SlotChannel> slots_;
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
