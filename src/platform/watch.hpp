#pragma once
// A watch channel holding one value that only the latest send matters for; with bool it is the
// stop signal of a group of tasks. The sender and every Receiver share one
// std::shared_ptr<Watch>; receivers wait for a change with `co_await receiver.changed()`.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace brannix::platform {

template <class T>
class Watch : public std::enable_shared_from_this<Watch<T>> {
 public:
  // Counts sends; a waiter compares versions, not values, so sending an equal value still wakes.
  using Version = std::uint64_t;

  class Receiver;

  Watch() requires std::default_initializable<T>
  = default;
  explicit Watch(T initial) : value_(std::move(initial)) {}

  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Stores the value, even when nobody listens, and wakes every waiter. The answer says whether
  // any Receiver still exists, i.e. whether somebody can still act on the value; bare
  // wait_changed callers do not count.
  bool send(T value) {
    std::vector<Waiter> woken;
    Version now = 0;
    bool listened = false;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      now = ++version_;
      woken.swap(waiters_);
      listened = receivers_ > 0;
    }
    for (Waiter& waiter : woken) complete(std::move(waiter), now);
    return listened;
  }

  [[nodiscard]] T value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  [[nodiscard]] Version version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // Completes with the version current at wake-up once it differs from `since`, at once (still
  // posted) if it already does. The completion is posted to the handler's associated executor.
  template <BOOST_ASIO_COMPLETION_TOKEN_FOR(void(Version)) Token = boost::asio::deferred_t>
  auto wait_changed(Version since, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(Version)>(
        [this](auto handler, Version seen) {
          auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                              boost::asio::execution::outstanding_work.tracked);
          enqueue(Waiter{std::move(executor), std::move(handler)}, seen);
        },
        token, since);
  }

  // A receiver that has seen the current value. Needs the watch to be owned by a shared_ptr.
  [[nodiscard]] Receiver subscribe() { return Receiver(this->shared_from_this()); }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  // Pending wait_changed operations; meant for tests and diagnostics.
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    // Kept apart from the type-erased handler: the erased handler's own executor cannot be
    // required to be non-blocking, which posting needs.
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(Version)> handler;
  };

  void enqueue(Waiter waiter, Version since) {
    Version now = 0;
    {
      std::lock_guard lock(mutex_);
      if (version_ == since) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      now = version_;
    }
    complete(std::move(waiter), now);
  }

  static void complete(Waiter waiter, Version now) {
    boost::asio::post(waiter.executor, [handler = std::move(waiter.handler), now]() mutable {
      std::move(handler)(now);
    });
  }

  // Version and value read together, so a receiver never pairs a value with a later version.
  std::pair<Version, T> snapshot() const {
    std::lock_guard lock(mutex_);
    return {version_, value_};
  }

  void attach() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }

  void detach() noexcept {
    std::lock_guard lock(mutex_);
    --receivers_;
  }

  mutable std::mutex mutex_;
  T value_{};
  Version version_ = 0;
  std::size_t receivers_ = 0;
  std::vector<Waiter> waiters_;
};

// One listener's view: remembers the last version it has seen, so a change sent while the task
// was busy elsewhere is not missed. A receiver belongs to one task; the watch itself is shared.
template <class T>
class Watch<T>::Receiver {
 public:
  // Starts out having seen the watch's current version.
  explicit Receiver(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {
    if (watch_) {
      watch_->attach();
      seen_ = watch_->version();
    }
  }

  Receiver(const Receiver& other) : watch_(other.watch_), seen_(other.seen_) {
    if (watch_) watch_->attach();
  }
  Receiver(Receiver&& other) noexcept
      : watch_(std::move(other.watch_)), seen_(std::exchange(other.seen_, 0)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(watch_, other.watch_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (watch_) watch_->detach();
  }

  // The latest value, without marking it seen.
  [[nodiscard]] T value() const { return watch_->value(); }

  // The latest value, marked seen.
  T mark_seen() {
    auto [version, value] = watch_->snapshot();
    seen_ = version;
    return std::move(value);
  }

  [[nodiscard]] bool has_changed() const { return watch_->version() != seen_; }
  [[nodiscard]] Version seen_version() const noexcept { return seen_; }

  // Completes once a version newer than the last seen one exists (posted, even if it already
  // does) and marks as seen the version current on resumption, so sends that pile up before the
  // task runs again count as one change; a value read afterwards is never older than that.
  template <BOOST_ASIO_COMPLETION_TOKEN_FOR(void()) Token = boost::asio::deferred_t>
  auto changed(Token&& token = {}) {
    return boost::asio::async_compose<Token, void()>(
        [this, started = false](auto& self, Version /*woken_at*/ = 0) mutable {
          if (!started) {
            started = true;
            watch_->wait_changed(seen_, std::move(self));
            return;
          }
          seen_ = watch_->version();
          self.complete();
        },
        token);
  }

 private:
  std::shared_ptr<Watch> watch_;
  Version seen_ = 0;
};

}  // namespace brannix::platform
