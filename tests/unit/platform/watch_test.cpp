/*
 * Exercises Watch, a versioned value: send stores the value, raises the version by one, wakes
 * parked waits and reports whether any receiver still exists. Receivers from subscribe remember
 * the version they last saw; changed parks until the current version differs from it, and
 * mark_seen catches up and returns the value. Most tests drive a single io_context by hand through
 * run_ready, so the effect of each send or cancellation can be checked between calls. One test
 * runs four threads with one strand per receiver to show a single send waking them all.
 */
#include "platform/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace brannix::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Version = Watch<int>::Version;

using testing_support::eventually;

// Runs whatever is ready, again and again across the test (poll alone stops once out of work).
void run_ready(asio::io_context& context) {
  // Once poll runs out of work it leaves the context stopped, and a later poll would then do
  // nothing until restart is called.
  context.restart();
  context.poll();
}

asio::awaitable<void> await_stop(Watch<bool>::Receiver receiver, std::atomic<int>& stopped) {
  co_await receiver.changed();
  // mark_seen returns the value it catches up to, so a stop is counted only when that value is
  // true.
  if (receiver.mark_seen()) ++stopped;
}

TEST(WatchTest, SendWakesEveryWaitingReceiver) {
  constexpr int kReceivers = 3;
  auto stop = std::make_shared<Watch<bool>>(false);
  std::atomic<int> stopped{0};
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  // Four threads run one context and each receiver gets a strand of its own, so the wake-ups can
  // complete concurrently.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&context] { context.run(); });

  for (int i = 0; i < kReceivers; ++i) {
    asio::co_spawn(asio::make_strand(context), await_stop(stop->subscribe(), stopped),
                   asio::detached);
  }
  // All are parked before the send, so it is the wake-up that completes them.
  ASSERT_TRUE(eventually([&] { return stop->waiting() == kReceivers; }));
  EXPECT_TRUE(stop->send(true));
  EXPECT_TRUE(eventually([&] { return stopped == kReceivers; }));

  work.reset();
  // If the context has not wound down within 2 s after the work guard is gone, it is stopped so
  // the joins cannot hang.
  if (!eventually([&] { return context.stopped(); }, 2s)) context.stop();
  for (std::thread& thread : threads) thread.join();
}

TEST(WatchTest, WaitCompletesAtOnceWhenVersionAlreadyDiffers) {
  asio::io_context context;
  auto watch = std::make_shared<Watch<int>>(0);
  auto receiver = watch->subscribe();
  // The version goes from 0 to 1 while the receiver still holds 0, so both waits below find a
  // difference at once.
  watch->send(7);

  std::optional<Version> woke_at;
  // wait_changed takes the version the caller last saw and completes with the current one.
  watch->wait_changed(0, asio::bind_executor(context, [&](Version now) { woke_at = now; }));
  bool receiver_woke = false;
  receiver.changed(asio::bind_executor(context, [&] { receiver_woke = true; }));
  EXPECT_FALSE(woke_at) << "completions are posted, never run inside the call";
  EXPECT_EQ(watch->waiting(), 0u);

  run_ready(context);
  EXPECT_EQ(woke_at, Version{1});
  EXPECT_TRUE(receiver_woke);
  EXPECT_EQ(receiver.seen_version(), 1u);
  // The wake-up itself moved seen_version to 1, so has_changed is already false without a call to
  // mark_seen.
  EXPECT_FALSE(receiver.has_changed());
}

TEST(WatchTest, WaitOnCurrentVersionLastsUntilNextSend) {
  asio::io_context context;
  auto watch = std::make_shared<Watch<int>>(0);
  auto receiver = watch->subscribe();
  int wakeups = 0;
  auto count = asio::bind_executor(context, [&] { ++wakeups; });

  receiver.changed(count);
  run_ready(context);
  EXPECT_EQ(wakeups, 0);
  EXPECT_EQ(watch->waiting(), 1u);

  // Sends that pile up before the receiver resumes count as one change.
  watch->send(1);
  watch->send(2);
  run_ready(context);
  // Two sends give one wake-up, and the receiver sees version 2 directly.
  EXPECT_EQ(wakeups, 1);
  EXPECT_EQ(receiver.seen_version(), 2u);
  EXPECT_EQ(receiver.mark_seen(), 2);

  // After mark_seen the receiver holds the current version, so this wait stays parked until
  // send(3).
  receiver.changed(count);
  run_ready(context);
  EXPECT_EQ(wakeups, 1);
  watch->send(3);
  run_ready(context);
  EXPECT_EQ(wakeups, 2);
}

TEST(WatchTest, CancelledWaitLeavesAtOnceAndMissesNoLaterSend) {
  asio::io_context context;
  auto watch = std::make_shared<Watch<int>>(0);
  auto receiver = watch->subscribe();
  asio::cancellation_signal cancel;
  int wakeups = 0;
  int others = 0;

  receiver.changed(asio::bind_cancellation_slot(cancel.slot(),
                                                asio::bind_executor(context, [&] { ++wakeups; })));
  receiver.changed(asio::bind_executor(context, [&] { ++others; }));
  ASSERT_EQ(watch->waiting(), 2u);
  // Terminal cancellation takes the first wait out of the queue right away, while the second stays
  // parked.
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(watch->waiting(), 1u) << "the cancelled wait must leave the queue at once";
  run_ready(context);
  // The cancelled wait still completes through its executor, so its handler ran only during
  // run_ready.
  EXPECT_EQ(wakeups, 1);
  EXPECT_EQ(others, 0);

  watch->send(1);
  run_ready(context);
  EXPECT_EQ(wakeups, 1) << "a cancelled wait completes once only";
  EXPECT_EQ(others, 1);
}

TEST(WatchTest, SendReportsWhetherAnyReceiverIsLeft) {
  auto watch = std::make_shared<Watch<int>>(0);
  EXPECT_FALSE(watch->send(1));
  EXPECT_EQ(watch->value(), 1) << "the value is stored even when nobody listens";
  {
    auto first = watch->subscribe();
    EXPECT_TRUE(watch->send(2));
    {
      // A copy counts as a receiver of its own, while the moved-from copy no longer counts, which
      // is why the count is 2 and not 3.
      auto copy = first;
      auto moved = std::move(copy);
      EXPECT_EQ(watch->receiver_count(), 2u);
    }
    EXPECT_EQ(watch->receiver_count(), 1u);
    EXPECT_TRUE(watch->send(3));
  }
  EXPECT_EQ(watch->receiver_count(), 0u);
  // With no receiver left send returns false, yet it still stores the value and counts: four sends
  // give version 4.
  EXPECT_FALSE(watch->send(4));
  EXPECT_EQ(watch->version(), 4u);
}

}  // namespace
}  // namespace brannix::platform
