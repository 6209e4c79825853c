#pragma once
// A stand-in for a channel's WebSocket connection that records every write as the peer would
// see it: each call is one flush, holding the frames it carried. A test queues the frames the
// peer sends, makes a chosen write or ping fail, and can hold writes back until it lets them
// go, to see who waits meanwhile. Any thread may use it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/websocket.hpp"

namespace brannix::testing_support {

class RecordingConnection final : public platform::websocket::Connection {
 public:
  using Clock = std::chrono::steady_clock;

  struct Flush {
    std::vector<std::string> frames;
    Clock::time_point time;
  };

  // --- what the test sets up ---

  // The peer sends this frame; the next read takes it.
  void queue(platform::websocket::Frame frame) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(frame));
  }
  // The `index`-th write call from now on (0: the next) fails; so does every later one when
  // `for_good`.
  void fail_write(std::size_t index, bool for_good = false) {
    std::lock_guard lock(mutex_);
    fail_write_at_ = writes_.size() + failed_writes_ + index;
    fail_for_good_ = for_good;
  }
  void fail_pings(bool fail) {
    std::lock_guard lock(mutex_);
    fail_pings_ = fail;
  }
  // While held, every write and ping waits (asynchronously) before it is recorded.
  void hold_writes(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }

  // --- what the test reads ---

  [[nodiscard]] std::vector<Flush> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  [[nodiscard]] std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> all;
    for (const auto& flush : writes_)
      all.insert(all.end(), flush.frames.begin(), flush.frames.end());
    return all;
  }
  [[nodiscard]] int pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
  }
  [[nodiscard]] int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  [[nodiscard]] bool dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  // Writes and pings waiting for hold_writes(false).
  [[nodiscard]] int waiting_writes() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  // --- the connection ---

  boost::asio::awaitable<platform::Result<void>> send_text(std::string text) override {
    std::vector<std::string> texts;
    texts.push_back(std::move(text));
    co_return co_await send_texts(std::move(texts));
  }

  boost::asio::awaitable<platform::Result<void>> send_texts(
      std::vector<std::string> texts) override {
    co_await wait_while_held();
    std::lock_guard lock(mutex_);
    if (dropped_) co_return closed();
    const std::size_t index = writes_.size() + failed_writes_;
    if (fail_write_at_ &&
        (index == *fail_write_at_ || (fail_for_good_ && index > *fail_write_at_))) {
      ++failed_writes_;
      // A failed write may have sent part of its frames; the stand-in sends none of them.
      co_return platform::make_error(platform::ErrorKind::ConnectionReset,
                                     "error sending to channel: Connection reset by peer");
    }
    writes_.push_back(Flush{std::move(texts), Clock::now()});
    co_return platform::Result<void>{};
  }

  boost::asio::awaitable<platform::Result<void>> ping() override {
    co_await wait_while_held();
    std::lock_guard lock(mutex_);
    if (dropped_) co_return closed();
    if (fail_pings_) {
      co_return platform::make_error(platform::ErrorKind::ConnectionReset,
                                     "error sending a ping to channel: Broken pipe");
    }
    ++pings_;
    co_return platform::Result<void>{};
  }

  // Takes a queued frame at once, or waits the whole time-out for nothing.
  boost::asio::awaitable<platform::Result<std::optional<platform::websocket::Frame>>> read(
      std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(mutex_);
      ++reads_;
      if (!incoming_.empty()) {
        auto frame = std::move(incoming_.front());
        incoming_.pop_front();
        co_return std::optional(std::move(frame));
      }
      if (dropped_) co_return closed();
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return std::optional<platform::websocket::Frame>();
  }

  void drop() override {
    std::lock_guard lock(mutex_);
    dropped_ = true;
  }

 private:
  static platform::Error closed() {
    return platform::make_error(platform::ErrorKind::ConnectionClosed,
                                "the connection to channel was dropped");
  }

  boost::asio::awaitable<void> wait_while_held() {
    bool counted = false;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!hold_) {
          if (counted) --waiting_;
          co_return;
        }
        if (!counted) ++waiting_;
        counted = true;
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  mutable std::mutex mutex_;
  std::deque<platform::websocket::Frame> incoming_;
  std::vector<Flush> writes_;
  std::size_t failed_writes_ = 0;
  std::optional<std::size_t> fail_write_at_;
  bool fail_for_good_ = false;
  bool fail_pings_ = false;
  bool hold_ = false;
  bool dropped_ = false;
  int pings_ = 0;
  int reads_ = 0;
  int waiting_ = 0;
};

}  // namespace brannix::testing_support
