// A tail task stopped by its signal while its send waits on a stalled channel: the send is
// abandoned where it waits and the channel manager goes straight to the next in line. A real
// Engine and channel cannot hold a send still on purpose, so the send here is a batch on a
// recording connection whose writes are held.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <memory>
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

}  // namespace
}  // namespace brannix::parts::cc::program_logs
