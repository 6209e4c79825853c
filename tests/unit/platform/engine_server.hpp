#pragma once
// A Docker Engine stand-in on a Unix socket of its own, for tests of the Engine client and of
// the code above it.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_servers.hpp"

namespace brannix::testing_support {

namespace engine_detail {
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using namespace std::chrono_literals;
}  // namespace engine_detail

// Bytes the server writes, then how long it waits before the next step; with `until`, the
// bytes wait until the test sets it.
struct Step {
  std::string bytes;
  std::chrono::milliseconds pause{0};
  const std::atomic<bool>* until = nullptr;
};
using Reply = std::vector<Step>;

// An Engine stand-in on a Unix socket of its own: records each request and plays the next
// scripted reply (the last one for any further connection), then closes the connection.
class EngineServer {
 public:
  explicit EngineServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvn-docker-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    acceptor_.emplace(
        context_, boost::asio::local::stream_protocol::endpoint((dir_ / "engine.sock").string()));
    boost::asio::co_spawn(context_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~EngineServer() {
    context_.stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  [[nodiscard]] std::string endpoint() const { return "unix://" + (dir_ / "engine.sock").string(); }
  [[nodiscard]] std::vector<std::string> requests() const { return recorder_.entries(); }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (std::size_t i = 0;; ++i) {
      auto [ec, socket] =
          co_await acceptor_->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(context_,
                            session(std::move(socket), replies_[std::min(i, replies_.size() - 1)]),
                            [](const std::exception_ptr&) {});
    }
  }

  boost::asio::awaitable<void> session(boost::asio::local::stream_protocol::socket socket,
                                       Reply reply) {
    recorder_.add(co_await read_request(socket));
    for (const auto& step : reply) {
      while (step.until != nullptr && !step.until->load()) {
        boost::asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(10));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      if (!step.bytes.empty()) {
        co_await boost::asio::async_write(socket, boost::asio::buffer(step.bytes),
                                          boost::asio::use_awaitable);
      }
      if (step.pause != std::chrono::milliseconds(0)) {
        boost::asio::steady_timer timer(socket.get_executor(), step.pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
  }

  std::vector<Reply> replies_;
  Recorder recorder_;
  std::filesystem::path dir_;
  boost::asio::io_context context_;
  std::optional<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::thread thread_;
};

inline Reply json_reply(std::string status, std::string body) {
  return {{"HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body}};
}

}  // namespace brannix::testing_support
