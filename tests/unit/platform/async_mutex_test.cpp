/*
 * Tests AsyncMutex<T>, a lock that owns a value of T and gives access to it through a Guard.
 * try_lock returns an optional Guard that is empty while the lock is held. lock takes a completion
 * token: a coroutine, use_awaitable, or a callback bound to an executor that receives an error
 * code and a Guard. waiting counts queued waiters. The tests check arrival-order service with the
 * lock passed straight to the oldest waiter on release, completion through the waiter's executor,
 * cancellation before and after the grant, and that a Guard releases exactly once.
 */
#include "platform/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace brannix::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing_support::eventually;

// An io_context run by several threads for the length of a test.
class ThreadPool {
 public:
  // Every thread runs the same context; the work guard keeps run from returning while nothing is
  // queued.
  explicit ThreadPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~ThreadPool() {
    // Dropping the work guard lets each run return once no work is left; the threads are joined
    // only after that, or after the forced stop.
    work_.reset();
    // A failed test may leave tasks queued forever; do not hang on them.
    if (!eventually([this] { return context_.stopped(); }, 2s)) context_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  // Declared after context_, which its initializer uses, so the context exists before it and
  // outlives it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
  std::vector<std::thread> threads_;
};

// The guard's scope closes before finished is counted, so once every task is counted, none of them
// still holds the lock.
asio::awaitable<void> record_turn(AsyncMutex<std::vector<int>>& mutex, int id,
                                  std::atomic<int>& finished) {
  {
    auto guard = co_await mutex.lock();
    guard->push_back(id);
  }
  ++finished;
}

TEST(AsyncMutexTest, ServesWaitersInArrivalOrderAcrossThreads) {
  constexpr int kLockers = 40;
  AsyncMutex<std::vector<int>> mutex;
  std::atomic<int> finished{0};
  ThreadPool pool(4);

  // Held by the test so that every locker queues instead of taking the lock at once.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  for (int id = 0; id < kLockers; ++id) {
    asio::co_spawn(asio::make_strand(pool.context()), record_turn(mutex, id, finished),
                   asio::detached);
    // Arrival order is fixed by letting each locker queue before the next one starts.
    const auto queued = static_cast<std::size_t>(id) + 1;
    // After locker 2 is spawned the test waits for three waiters, so locker 3 can only queue
    // behind it.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == queued; })) << "locker " << id;
  }
  // Releasing hands the lock to locker 0, and each guard that ends passes it to the next, giving
  // the vector 0 to 39.
  held.reset();

  ASSERT_TRUE(eventually([&] { return finished == kLockers; }));
  auto result = mutex.try_lock();
  ASSERT_TRUE(result);
  std::vector<int> arrival(kLockers);
  std::iota(arrival.begin(), arrival.end(), 0);
  // The first * opens the optional, the second the guard.
  EXPECT_EQ(**result, arrival);
}

// Each round reads the counter, suspends, then writes the value read plus one. Without exclusion,
// two tasks could read the same value and one increment would be lost.
asio::awaitable<void> add_many(AsyncMutex<long>& counter, int times, std::atomic<int>& finished) {
  for (int n = 0; n < times; ++n) {
    auto guard = co_await counter.lock(asio::use_awaitable);
    const long before = *guard;
    // Suspending mid-update gives other tasks, on other threads, the chance to interleave here
    // if the lock did not exclude them.
    co_await asio::post(asio::use_awaitable);
    *guard = before + 1;
  }
  ++finished;
}

TEST(AsyncMutexTest, ExcludesTasksRunningOnManyThreads) {
  constexpr int kTasks = 16;
  constexpr int kTimes = 200;
  AsyncMutex<long> counter(0);
  std::atomic<int> finished{0};
  ThreadPool pool(4);

  for (int task = 0; task < kTasks; ++task) {
    asio::co_spawn(asio::make_strand(pool.context()), add_many(counter, kTimes, finished),
                   asio::detached);
  }

  ASSERT_TRUE(eventually([&] { return finished == kTasks; }));
  auto result = counter.try_lock();
  ASSERT_TRUE(result);
  // 16 tasks times 200 increments gives 3200 only if no increment was lost.
  EXPECT_EQ(**result, long{kTasks} * kTimes);
}

TEST(AsyncMutexTest, ReleaseHandsLockToOldestWaiterWithoutBarging) {
  asio::io_context context;
  AsyncMutex<std::vector<std::string>> mutex;
  auto record = [&context](std::string name) {
    return asio::bind_executor(context, [name](boost::system::error_code,
                                               AsyncMutex<std::vector<std::string>>::Guard guard) {
      guard->push_back(name);
    });
  };

  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  // The callback is bound to a context that is not running, so the waiter's completion can only be
  // queued, not run.
  mutex.lock(record("waiter"));
  ASSERT_EQ(mutex.waiting(), 1u);
  held.reset();

  // The waiter owns the lock now but has not run: its completion is posted, not invoked here.
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_FALSE(mutex.try_lock());
  // The latecomer must queue behind the granted waiter rather than take the lock in the gap.
  mutex.lock(record("latecomer"));
  EXPECT_EQ(mutex.waiting(), 1u);

  // Running the context lets the waiter push its name; its guard ends with the callback and passes
  // the lock to the latecomer.
  context.run();
  auto result = mutex.try_lock();
  ASSERT_TRUE(result);
  EXPECT_EQ(**result, (std::vector<std::string>{"waiter", "latecomer"}));
}

TEST(AsyncMutexTest, CompletesCoroutinesAndCallbacksThroughTheirExecutor) {
  asio::io_context context;
  // Shared so that each coroutine can hold the mutex by copying the pointer into its capture.
  auto cell = std::make_shared<AsyncMutex<std::string>>("a");
  bool callback_ran = false;

  cell->lock(asio::bind_executor(
      context, [&](boost::system::error_code, AsyncMutex<std::string>::Guard guard) {
        *guard += "b";
        callback_ran = true;
      }));
  EXPECT_FALSE(callback_ran) << "a free lock must still complete through the executor";
  // Both coroutines start only when the context runs; the expected abcd needs the callback first
  // and the coroutines in spawn order.
  asio::co_spawn(
      context,
      [cell]() -> asio::awaitable<void> {
        auto guard = co_await cell->lock();
        guard->append("c");
      },
      asio::detached);
  asio::co_spawn(
      context,
      [cell]() -> asio::awaitable<void> {
        auto guard = co_await cell->lock(asio::use_awaitable);
        *guard += "d";
      },
      asio::detached);

  context.run();
  EXPECT_TRUE(callback_ran);
  auto result = cell->try_lock();
  ASSERT_TRUE(result);
  EXPECT_EQ(**result, "abcd");
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueueAtOnceAndOthersKeepTheirTurns) {
  using Mutex = AsyncMutex<std::vector<std::string>>;
  asio::io_context context;
  Mutex mutex;
  std::vector<std::string> completions;
  auto record = [&](std::string name) {
    return asio::bind_executor(
        context, [&completions, name](boost::system::error_code failed, Mutex::Guard guard) {
          // A cancelled waiter's guard is never used: only granted waiters touch the vector.
          if (failed == asio::error::operation_aborted) {
            completions.push_back(name + " aborted");
            return;
          }
          completions.push_back(name + " locked");
          guard->push_back(name);
        });
  };

  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  asio::cancellation_signal cancel_middle;
  mutex.lock(record("first"));
  mutex.lock(asio::bind_cancellation_slot(cancel_middle.slot(), record("middle")));
  mutex.lock(record("last"));
  ASSERT_EQ(mutex.waiting(), 3u);

  // Only the middle waiter is cancelled; first and last keep their places, so the later grant goes
  // to first, then to last.
  cancel_middle.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(mutex.waiting(), 2u) << "a cancelled waiter must leave the queue at once";
  // poll, not run: the queued waiters keep the context's work going.
  context.poll();
  context.restart();
  EXPECT_EQ(completions, std::vector<std::string>{"middle aborted"})
      << "the cancelled waiter completes while the lock is still held";

  // Release passes the lock to first, whose guard ends in its callback and passes it on to last.
  held.reset();
  context.run();
  EXPECT_EQ(completions,
            (std::vector<std::string>{"middle aborted", "first locked", "last locked"}));
  auto result = mutex.try_lock();
  ASSERT_TRUE(result);
  EXPECT_EQ(**result, (std::vector<std::string>{"first", "last"}));
}

TEST(AsyncMutexTest, CancellationAfterTheGrantDeliversTheGuard) {
  using Mutex = AsyncMutex<int>;
  asio::io_context context;
  Mutex mutex(0);
  asio::cancellation_signal cancel;
  bool locked = false;

  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  mutex.lock(asio::bind_cancellation_slot(
      cancel.slot(),
      asio::bind_executor(context, [&](boost::system::error_code failed, Mutex::Guard guard) {
        // locked is true only for a success code with a guard that owns the lock.
        locked = !failed && guard.owns_lock();
      })));
  held.reset();
  // Granted but not yet run: cancelling now must neither lose the lock nor complete twice.
  cancel.emit(asio::cancellation_type::terminal);
  context.run();
  EXPECT_TRUE(locked);
  EXPECT_TRUE(mutex.try_lock()) << "the delivered guard was dropped, so the lock is free";
}

// A coroutine cancelled while it queues cannot reach through a guard that holds nothing: lock()
// unwinds it with operation_aborted, lock_unless_cancelled() hands it no guard. Neither leaves
// the mutex locked for the lockers after it.
TEST(AsyncMutexTest, CancelledLockerUnwindsOrGetsNoGuardByTheFormItAsked) {
  using Mutex = AsyncMutex<int>;
  asio::io_context context;
  Mutex mutex(0);
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  asio::cancellation_signal cancel_lock;
  bool went_on_with_nothing = false;
  std::optional<std::exception_ptr> lock_end;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // A cancelled lock() throws here, so the next line runs only for a granted lock.
        auto guard = co_await mutex.lock();
        went_on_with_nothing = !guard.owns_lock();
        if (guard) ++*guard;
      },
      asio::bind_cancellation_slot(cancel_lock.slot(),
                                   [&](std::exception_ptr failure) { lock_end = failure; }));

  asio::cancellation_signal cancel_named;
  std::optional<bool> named_granted;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // Gives an empty optional when cancelled instead of throwing.
        auto guard = co_await mutex.lock_unless_cancelled();
        named_granted = guard.has_value();
        if (guard) ++**guard;
      },
      asio::bind_cancellation_slot(cancel_named.slot(), asio::detached));

  // poll, not run: the queued lockers keep the context's work going.
  context.poll();
  ASSERT_EQ(mutex.waiting(), 2u);
  // The coroutines see the cancellations on their own executor, at the next poll.
  cancel_lock.emit(asio::cancellation_type::terminal);
  cancel_named.emit(asio::cancellation_type::terminal);
  context.restart();
  context.poll();
  EXPECT_EQ(mutex.waiting(), 0u);

  ASSERT_TRUE(lock_end.has_value()) << "the cancelled lock() did not end its coroutine";
  EXPECT_FALSE(went_on_with_nothing);
  ASSERT_TRUE(*lock_end) << "the cancelled lock() ended its coroutine without an exception";
  // Rethrowing is the way to inspect the stored exception and check its error code.
  try {
    std::rethrow_exception(*lock_end);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted) << e.what();
  } catch (...) {
    ADD_FAILURE() << "not a system_error";
  }
  EXPECT_EQ(named_granted, false);

  // No one is waiting now, so the release leaves the lock free for the coroutine below.
  held.reset();
  bool later_locked = false;
  // Takes the lock twice in turn, once in each form, raising the value from 0 to 2.
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        {
          auto guard = co_await mutex.lock();
          ++*guard;
        }
        auto guard = co_await mutex.lock_unless_cancelled();
        if (!guard) co_return;
        ++**guard;
        later_locked = true;
      },
      asio::detached);
  context.restart();
  context.run();
  EXPECT_TRUE(later_locked);
  auto result = mutex.try_lock();
  ASSERT_TRUE(result) << "a cancelled locker left the mutex locked";
  EXPECT_EQ(**result, 2) << "only the later lockers changed the value";
}

// A waiter racing the lock against a timer that another thread cancels, while the owner
// releases on a third thread: whichever wins, the lock reaches the next waiter.
TEST(AsyncMutexTest, CancellationRacingAReleaseNeverLosesTheLock) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kRounds = 300;
  ThreadPool pool(4);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto mutex = std::make_shared<AsyncMutex<int>>(0);
    auto racer_strand = asio::make_strand(pool.context());
    // The timer lasts an hour, so it can only end through the cancel posted below, which makes its
    // completion race the release.
    auto timer = std::make_shared<asio::steady_timer>(racer_strand, std::chrono::hours(1));
    std::atomic<bool> racer_done{false};
    std::atomic<bool> next_done{false};

    auto held = mutex->try_lock();
    ASSERT_TRUE(held);
    asio::co_spawn(
        racer_strand,
        [mutex, timer, &racer_done]() -> asio::awaitable<void> {
          // The || operator waits for whichever operation ends first and cancels the other; won's
          // index says which one won.
          auto won = co_await (mutex->lock(asio::use_awaitable) ||
                               timer->async_wait(asio::as_tuple(asio::use_awaitable)));
          if (won.index() == 0) {
            EXPECT_TRUE(std::get<0>(won).owns_lock());
          }
          racer_done = true;
        },
        asio::detached);
    ASSERT_TRUE(eventually([&] { return mutex->waiting() == 1; }));
    asio::co_spawn(
        asio::make_strand(pool.context()),
        [mutex, &next_done]() -> asio::awaitable<void> {
          auto guard = co_await mutex->lock();
          EXPECT_TRUE(guard.owns_lock());
          next_done = true;
        },
        asio::detached);
    ASSERT_TRUE(eventually([&] { return mutex->waiting() == 2; }));

    // The timer is cancelled on its own strand while the test thread releases, so the two may
    // happen in either order.
    asio::post(racer_strand, [timer] { timer->cancel(); });
    held.reset();

    ASSERT_TRUE(eventually([&] { return racer_done && next_done; }));
    // Once the second waiter's guard has ended, the lock must be free whichever side won the race.
    EXPECT_TRUE(eventually([&] { return mutex->try_lock().has_value(); }));
  }
}

TEST(AsyncMutexTest, GuardHoldsLockUntilScopeExit) {
  AsyncMutex<int> mutex(1);
  {
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, 1);
    **guard = 2;
    EXPECT_FALSE(mutex.try_lock());
  }
  auto again = mutex.try_lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 2);
}

// Each case ends the guard in one way, then checks that the lock is free and that the ended guard
// does not release a lock someone else has since taken.
TEST(AsyncMutexTest, GuardReleasesExactlyOnceWhateverWayItEnds) {
  using Guard = AsyncMutex<int>::Guard;
  const struct {
    const char* name;
    void (*end)(Guard& guard);
  } cases[] = {
      {"reset", [](Guard& guard) { guard.reset(); }},
      {"unlock", [](Guard& guard) { guard.unlock(); }},
      {"moved into a scope that ends", [](Guard& guard) { Guard other = std::move(guard); }},
      {"move-assigned away",
       [](Guard& guard) {
         Guard other;
         other = std::move(guard);
       }},
      {"overwritten by an empty guard", [](Guard& guard) { guard = Guard(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncMutex<int> mutex(0);
    std::optional<Guard> relocked;
    {
      auto taken = mutex.try_lock();
      ASSERT_TRUE(taken);
      // The guard moves out of the optional, leaving a moved-from guard behind.
      Guard guard = std::move(*taken);
      taken.reset();
      EXPECT_FALSE(mutex.try_lock()) << "an emptied optional must not release a moved guard";

      c.end(guard);
      EXPECT_FALSE(guard.owns_lock());
      // relocked outlives the inner scope, so any second release by the ended guard would free it
      // and show in the check below.
      relocked = mutex.try_lock();
      ASSERT_TRUE(relocked) << "the lock was not released";
    }
    // The ended guard went out of scope above; it must not have released the lock again.
    EXPECT_FALSE(mutex.try_lock());
  }
}

}  // namespace
}  // namespace brannix::platform
