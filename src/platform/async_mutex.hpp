#pragma once
// A first-come-first-served asynchronous mutex that owns the value it protects. Tasks take it with
// `auto guard = co_await cell->lock();` and reach the value only through the guard, so shared
// state cannot be touched without holding the lock; shared cells are std::shared_ptr<AsyncMutex>.

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/pending.hpp"

namespace brannix::platform {

template <class T>
class AsyncMutex {
 public:
  // Ownership of the lock. Moving it moves the ownership; the lock is released when the owning
  // guard is destroyed or reset, on whatever thread that happens.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        reset();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { reset(); }

    // Only valid while the guard owns the lock.
    T& operator*() const noexcept { return mutex_->value_; }
    T* operator->() const noexcept { return &mutex_->value_; }

    [[nodiscard]] bool owns_lock() const noexcept { return mutex_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

    // Releases early, e.g. before a slow step that does not need the value. Harmless when the
    // guard owns nothing.
    void reset() noexcept {
      if (AsyncMutex* mutex = std::exchange(mutex_, nullptr)) mutex->release();
    }
    void unlock() noexcept { reset(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}

    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() requires std::default_initializable<T>
  = default;
  explicit AsyncMutex(T initial) : value_(std::move(initial)) {}

  using Signature = void(boost::system::error_code, Guard);

  // Guards and queued lockers point into the mutex, so it stays where it was built.
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with a Guard, in arrival order: the place in the queue is taken when the operation
  // is initiated (for the default deferred token, when it is co_awaited). The completion is always
  // posted to the handler's associated executor, even when the lock is free: a locker never
  // resumes inside lock() or inside another task's unlock, on that task's thread and stack. A
  // plain callback should be bound to an executor; otherwise it runs on the system executor.
  //
  // A locker cancelled through its cancellation slot while queued (e.g. the losing side of
  // `co_await (mutex.lock() || signal)`) leaves the queue at once and completes with
  // operation_aborted, which a co_await throws, so a cancelled coroutine unwinds there like at
  // any other cancelled operation. If the lock was granted first, the guard is delivered as
  // usual; a caller that no longer wants it drops it, which passes the lock on.
  template <BOOST_ASIO_COMPLETION_TOKEN_FOR(Signature) Token = boost::asio::deferred_t>
  auto lock(Token&& token = {}) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler) {
          enqueue(detail::make_pending<Signature>(std::move(handler), next_id_++,
                                                  [this](std::uint64_t id) { cancel(id); }));
        },
        token);
  }

  // As lock(), for a caller that goes on when it is cancelled while queued: it completes with
  // no guard then, instead of with an error.
  template <BOOST_ASIO_COMPLETION_TOKEN_FOR(void(std::optional<Guard>))
                Token = boost::asio::deferred_t>
  auto lock_unless_cancelled(Token&& token = {}) {
    return lock(boost::asio::deferred)(
        boost::asio::deferred([](boost::system::error_code failed, Guard guard) {
          std::optional<Guard> granted;
          if (!failed) granted.emplace(std::move(guard));
          return boost::asio::deferred.values(std::move(granted));
        }))(std::forward<Token>(token));
  }

  // Takes the lock only if it is free and nobody is queued, never jumping the queue.
  [[nodiscard]] std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // How many lockers are queued behind the current owner; meant for tests and diagnostics, since
  // the answer may be stale as soon as it is returned.
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  using Waiter = detail::Pending<Signature>;

  // Deciding between "free" and "queued" and taking the place in the queue are one step; two
  // lockers can therefore never swap places between looking at the lock and queueing.
  void enqueue(Waiter waiter) {
    {
      std::lock_guard lock(mutex_);
      if (locked_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      locked_ = true;
    }
    grant(std::move(waiter));
  }

  // The lock never becomes free while somebody queues: it passes straight to the oldest waiter,
  // so a locker arriving before that waiter has resumed finds it taken and queues behind it.
  void release() noexcept {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Move-constructed, never move-assigned: Boost 1.81's any_completion_handler move assignment
    // wraps the handler in itself without end.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    grant(std::move(next));
  }

  // The guard travels inside the posted completion: should the executor drop it unrun (e.g. at
  // shutdown), the guard's destruction passes the lock on instead of leaving it held forever.
  void grant(Waiter waiter) {
    detail::complete(std::move(waiter), boost::system::error_code(), Guard(this));
  }

  void cancel(std::uint64_t id) {
    std::optional<Waiter> waiter = [&] {
      std::lock_guard lock(mutex_);
      return detail::take(waiters_, id);
    }();
    if (waiter) {
      detail::complete(std::move(*waiter),
                       boost::system::error_code(boost::asio::error::operation_aborted), Guard());
    }
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  // A list, so a cancelled waiter leaves from the middle without moving the others.
  std::list<Waiter> waiters_;
  std::atomic<std::uint64_t> next_id_{0};
  T value_{};
};

}  // namespace brannix::platform
