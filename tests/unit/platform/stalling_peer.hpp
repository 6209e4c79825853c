#pragma once
// A WebSocket peer on 127.0.0.1 that reads only while the test lets it. Its receive buffer is
// small, so a client that writes more than the kernel buffers between the two hold while the
// peer does not read finds the TCP window closed, as with a peer that is stuck or gone. It
// records the frames it read, in order, and whether the connection has ended; it answers pings
// only while it reads. One connection at a time, each from the start in the current setting.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brannix::testing_support {

class StallingPeer {
 public:
  explicit StallingPeer(bool reading = false) : reading_(reading) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    // Before listening, so that every accepted socket starts with it and never grows it.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer));
    acceptor_.bind(local);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(context_, accept_loop(), [](const std::exception_ptr&) {});
    thread_ = std::thread([this] { context_.run(); });
  }
  ~StallingPeer() {
    context_.stop();
    thread_.join();
  }
  StallingPeer(const StallingPeer&) = delete;
  StallingPeer& operator=(const StallingPeer&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

  void set_reading(bool reading) { reading_ = reading; }

  // The text and binary frames read so far, in order.
  [[nodiscard]] std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Bytes that arrived and wait, unread, while the peer does not read.
  [[nodiscard]] std::size_t unread() const { return unread_; }
  [[nodiscard]] bool ended() const { return ended_; }

  // Four frames of their own letters, together far more than the kernel buffers between a
  // client and a peer that does not read.
  [[nodiscard]] static std::vector<std::string> overflowing_batch() {
    std::vector<std::string> batch;
    for (char letter : {'a', 'b', 'c', 'd'}) batch.emplace_back(4 << 20, letter);
    return batch;
  }

 private:
  static constexpr int kReceiveBuffer = 64 * 1024;

  boost::asio::awaitable<void> accept_loop() {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ended_ = false;
      unread_ = 0;
      co_await serve(std::move(socket));
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    beast::websocket::stream<asio::ip::tcp::socket> stream(std::move(socket));
    stream.read_message_max(0);
    auto [accept_error] = co_await stream.async_accept(tuple);
    if (accept_error) co_return;
    asio::steady_timer pause(context_);
    beast::flat_buffer buffer;
    for (;;) {
      while (!reading_) {
        boost::system::error_code ignored;
        unread_ = stream.next_layer().available(ignored);
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(tuple);
      }
      auto [ec, size] = co_await stream.async_read(buffer, tuple);
      if (ec) break;
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(beast::buffers_to_string(buffer.data()));
      }
      buffer.consume(buffer.size());
    }
    ended_ = true;
  }

  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_{context_};
  unsigned short port_ = 0;
  std::atomic<bool> reading_;
  std::atomic<std::size_t> unread_{0};
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

}  // namespace brannix::testing_support
