#pragma once
// A watch channel holding one value that only the latest send matters for; with bool it is the
// stop signal of a group of tasks. The sender and every Receiver share one
// std::shared_ptr<Watch>; receivers wait for a change with `co_await receiver.changed()`.

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/pending.hpp"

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
    std::list<Waiter> woken;
    Version now = 0;
    bool listened = false;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      now = ++version_;
      woken.swap(waiters_);
      listened = receivers_ > 0;
    }
    for (Waiter& waiter : woken) detail::complete(std::move(waiter), now);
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
  // A wait cancelled through its cancellation slot leaves at once, completing with `since`.
  template <BOOST_ASIO_COMPLETION_TOKEN_FOR(void(Version)) Token = boost::asio::deferred_t>
  auto wait_changed(Version since, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(Version)>(
        [this](auto handler, Version seen) {
          enqueue(detail::make_pending<void(Version)>(
                      std::move(handler), next_id_++,
                      [this, seen](std::uint64_t id) { cancel(id, seen); }),
                  seen);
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
  using Waiter = detail::Pending<void(Version)>;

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
    detail::complete(std::move(waiter), now);
  }

  void cancel(std::uint64_t id, Version since) {
    std::optional<Waiter> waiter = [&] {
      std::lock_guard lock(mutex_);
      return detail::take(waiters_, id);
    }();
    if (waiter) detail::complete(std::move(*waiter), since);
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
  // A list, so a cancelled waiter leaves from the middle without moving the others.
  std::list<Waiter> waiters_;
  std::atomic<Version> next_id_{0};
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
  // Cancelled (e.g. the losing side of `||`), it completes at once and marks nothing seen.
  template <BOOST_ASIO_COMPLETION_TOKEN_FOR(void()) Token = boost::asio::deferred_t>
  auto changed(Token&& token = {}) {
    return boost::asio::async_compose<Token, void()>(
        [this, started = false](auto& self, Version /*woken_at*/ = 0) mutable {
          if (!started) {
            started = true;
            watch_->wait_changed(seen_, std::move(self));
            return;
          }
          if (self.cancelled() == boost::asio::cancellation_type::none) seen_ = watch_->version();
          self.complete();
        },
        token);
  }

 private:
  std::shared_ptr<Watch> watch_;
  Version seen_ = 0;
};

}  // namespace brannix::platform
