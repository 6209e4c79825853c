// A tail task stopped by its signal while its send waits on a stalled channel: the send is
// abandoned where it waits and the channel manager goes straight to the next in line. A real
// Engine cannot hold a send still on purpose, so the send here is a batch: on a recording
// connection whose writes are held, or on a real connection to a peer that stops reading.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel_manager/send_harness.hpp"
#include "parts/cc/program_logs/program_logs.hpp"
#include "parts/cc/program_logs/tail_logs.hpp"
#include "parts/log_capture.hpp"
#include "platform/stalling_peer.hpp"
#include "platform/websocket.hpp"

namespace brannix::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using testing_support::ChannelPool;
using testing_support::eventually;
using testing_support::LogCapture;
using testing_support::StallingPeer;
using namespace std::chrono_literals;

asio::awaitable<void> ship_batch(std::string program_id, std::vector<std::string> batch,
                                 manager::SharedChannelManager channel_manager) {
  co_await send_batch_logs(program_id, batch, channel_manager);
}

constexpr std::string_view kCancelled = "Cancellation signal received for program logs.";

TEST(TailTask, TheSignalAbandonsASendAndTheNextSenderGetsTheManager) {
  struct Case {
    const char* name;
    bool signal;
    bool logged;
  } cases[] = {{"the signal turns true", true, true},
               // A change to false still ends the task, without the line.
               {"the signal is sent false", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ChannelPool pool{manager::Pauses{}};
    const auto stalled = pool.add_channel("program-log-channel-prog-1", "prog-1");
    const auto other = pool.add_channel("program-log-channel-prog-2", "prog-2");
    stalled.connection->hold_writes(true);
    auto signal = std::make_shared<platform::Watch<bool>>(false);

    auto task = pool.start(
        tail_task(ship_batch("prog-1", {"frame-1"}, pool.manager()), signal->subscribe()));
    ASSERT_TRUE(eventually([&] { return stalled.connection->waiting_writes() == 1; }));
    auto next = pool.start(ship_batch("prog-2", {"frame-2"}, pool.manager()));

    signal->send(c.signal);
    ASSERT_TRUE(task.outcome());
    ASSERT_TRUE(eventually([&] { return other.connection->frames().size() == 1; }));
    EXPECT_TRUE(stalled.connection->frames().empty());
    ASSERT_TRUE(next.outcome());
    const auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kCancelled), c.logged ? 1 : 0);
  }
}

// Stopped while its send still waits for a lock that another holder keeps (the keep-alive pass
// holds the map through its pauses, for example): the task ends there without reaching into the
// lock it never got, and the lock goes on to the next in line once its holder lets it go.
TEST(TailTask, TheSignalEndsASendThatWaitsForALock) {
  enum class Held { Manager, Map, Channel };
  struct Case {
    const char* name;
    Held held;
  } cases[] = {{"the channel manager", Held::Manager},
               {"the channel map", Held::Map},
               {"the program's channel", Held::Channel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPool pool{manager::Pauses{}};
    const auto channel = pool.add_channel("program-log-channel-prog-1", "prog-1");
    auto signal = std::make_shared<platform::Watch<bool>>(false);
    std::optional<platform::AsyncMutex<manager::ChannelManager>::Guard> manager;
    std::optional<platform::AsyncMutex<manager::ChannelMap>::Guard> map;
    std::optional<platform::AsyncMutex<channel_manager::sockets::Socket>::Guard> socket;
    auto waiters = [&] {
      switch (c.held) {
        case Held::Manager:
          return pool.manager()->waiting();
        case Held::Map:
          return pool.channels()->waiting();
        case Held::Channel:
          return channel.socket->waiting();
      }
      return std::size_t{0};
    };
    switch (c.held) {
      case Held::Manager:
        manager = pool.manager()->try_lock();
        ASSERT_TRUE(manager);
        break;
      case Held::Map:
        map = pool.channels()->try_lock();
        ASSERT_TRUE(map);
        break;
      case Held::Channel:
        socket = channel.socket->try_lock();
        ASSERT_TRUE(socket);
        break;
    }

    auto task = pool.start(
        tail_task(ship_batch("prog-1", {"frame-1"}, pool.manager()), signal->subscribe()));
    ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
    signal->send(true);
    ASSERT_TRUE(task.outcome());
    manager.reset();
    map.reset();
    socket.reset();

    ASSERT_TRUE(pool.start(ship_batch("prog-1", {"frame-2"}, pool.manager())).outcome());
    ASSERT_EQ(channel.connection->frames().size(), 1U);
    EXPECT_EQ(channel.connection->frames()[0], "frame-2");
  }
}

// A stop never tears a frame: the frame in flight finishes once the peer reads again, and the
// rest of the batch stays unsent; a peer that never reads again ends the write at its time-out.
// Either way the task ends and the manager goes on to the next in line.
TEST(TailTask, TheSignalStopsASendStalledOnARealConnection) {
  struct Case {
    const char* name;
    bool reads_again;
  } cases[] = {{"the peer reads again", true}, {"the peer never reads again", false}};
  const auto batch = StallingPeer::overflowing_batch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingPeer peer;
    ChannelPool pool{manager::Pauses{}};
    auto connected =
        pool.start(platform::websocket::Connection::connect(peer.url(), 30s, 1s)).outcome();
    ASSERT_TRUE(connected && connected->value);
    const auto connection = *connected->value;
    pool.add_channel("program-log-channel-prog-1", "prog-1", connection);
    const auto other = pool.add_channel("program-log-channel-prog-2", "prog-2");
    auto signal = std::make_shared<platform::Watch<bool>>(false);

    auto task =
        pool.start(tail_task(ship_batch("prog-1", batch, pool.manager()), signal->subscribe()));
    // The batch's first frame is on its way, and the peer holds it up.
    ASSERT_TRUE(eventually([&] { return peer.unread() > 0; }));
    auto next = pool.start(ship_batch("prog-2", {"frame-2"}, pool.manager()));
    signal->send(true);
    if (c.reads_again) {
      // The stop reaches the write before the peer reads again.
      std::this_thread::sleep_for(100ms);
      peer.set_reading(true);
    }
    ASSERT_TRUE(task.outcome());
    ASSERT_TRUE(next.outcome());
    EXPECT_EQ(other.connection->frames().size(), 1U);

    if (c.reads_again) {
      // Whole frames went, in order, and not the whole batch; the channel still works.
      ASSERT_TRUE(pool.start(ship_batch("prog-1", {"after"}, pool.manager())).outcome());
      ASSERT_TRUE(eventually([&] {
        const auto frames = peer.frames();
        return !frames.empty() && frames.back() == "after";
      }));
      const auto frames = peer.frames();
      ASSERT_GE(frames.size(), 2U);
      EXPECT_LT(frames.size() - 1, batch.size());
      for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        EXPECT_TRUE(frames[i] == batch[i]) << "frame " << i << " is not whole";
      }
    }
    // The reader keeps the pool busy until its connection ends.
    connection->drop();
  }
}

}  // namespace
}  // namespace brannix::parts::cc::program_logs
