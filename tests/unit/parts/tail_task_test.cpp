// A tail task stopped by its signal while its send waits on a stalled channel: the send is
// abandoned where it waits and the channel manager goes straight to the next in line. A real
// Engine and channel cannot hold a send still on purpose, so the send here is a batch on a
// recording connection whose writes are held.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/send_harness.hpp"
#include "log_capture.hpp"
#include "parts/cc/program_logs/program_logs.hpp"
#include "parts/cc/program_logs/tail_logs.hpp"

namespace brannix::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using testing_support::ChannelPool;
using testing_support::eventually;
using testing_support::LogCapture;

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

}  // namespace
}  // namespace brannix::parts::cc::program_logs
