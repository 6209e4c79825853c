// Log shipping's sends through the shared channel manager, on a multi-threaded pool: when they
// send at all, what a failure logs, and how long each keeps the manager from its other users.

#include "parts/cc/program_logs/program_logs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel_manager/send_harness.hpp"
#include "parts/cc/program_logs/tail_logs.hpp"
#include "parts/log_capture.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/watch.hpp"

namespace brannix::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using manager::ChannelProviderErr;
using manager::ChannelProviderErrKind;
using manager::ChannelResult;
using manager::SharedChannelManager;
using testing_support::ChannelPool;
using testing_support::eventually;
using testing_support::kLinePosition;
using testing_support::kWriteError;
using testing_support::LogCapture;
using testing_support::TestChannel;

const std::string kLine = testing_support::kLineTime + " Deployed";

// A pause no wait of a test outlasts: a send that took it would never be seen to end, so no
// test has to tell a pause from a slow machine by the clock.
constexpr manager::Pauses kEndlessPause{.log_send = std::chrono::hours(1)};

// A tail task's call: its batch and id outlive the send.
asio::awaitable<void> ship_batch(std::string program_id, std::vector<std::string> batch,
                                 SharedChannelManager channel_manager) {
  co_await send_batch_logs(program_id, batch, channel_manager);
}

// A line sent for its effect alone.
asio::awaitable<void> ship_line(std::string program_id, std::string line,
                                SharedChannelManager channel_manager) {
  static_cast<void>(
      co_await send_log(std::move(program_id), std::move(line), std::move(channel_manager)));
}

// The "body" of a program-log frame.
std::optional<std::string> body_of(const std::string& frame) {
  auto outer = platform::json::parse_value(frame);
  if (!outer || !outer->is_object()) return std::nullopt;
  const auto* payload = outer->get_object().if_contains("payload");
  if (payload == nullptr || !payload->is_string()) return std::nullopt;
  auto inner_text = platform::base64_decode(payload->get_string());
  if (!inner_text) return std::nullopt;
  auto inner = platform::json::parse_value(*inner_text);
  if (!inner || !inner->is_object()) return std::nullopt;
  const auto* body = inner->get_object().if_contains("body");
  if (body == nullptr || !body->is_string()) return std::nullopt;
  return std::string(body->get_string());
}

template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

class ProgramLogs : public testing::Test {
 protected:
  explicit ProgramLogs(manager::Pauses pauses = {})
      : pool_(pauses),
        first_(pool_.add_channel("program-log-channel-prog-1", "prog-1")),
        second_(pool_.add_channel("program-log-channel-prog-2", "prog-2")) {}

  // The manager lock is free right now.
  [[nodiscard]] bool manager_free() const { return pool_.manager()->try_lock().has_value(); }

  // Declared first: tasks may still log while the pool winds down.
  LogCapture log_;
  ChannelPool pool_;
  TestChannel first_;
  TestChannel second_;
};

// Sends that must not pause, or that are looked at during their pause.
class ProgramLogsEndlessPause : public ProgramLogs {
 protected:
  ProgramLogsEndlessPause() : ProgramLogs(kEndlessPause) {}
};

template <class Case>
class ProgramLogsWith : public ProgramLogsEndlessPause, public testing::WithParamInterface<Case> {};

TEST_F(ProgramLogs, ALineIsSentAndTheManagerStaysHeldThroughThePause) {
  auto line = pool_.start(send_log("prog-1", kLine, pool_.manager()));
  ASSERT_TRUE(eventually([&] { return !first_.connection->writes().empty(); }));
  // Another program's batch queues behind the line's pause.
  auto batch = pool_.start(ship_batch("prog-2", {"frame-0"}, pool_.manager()));

  const auto line_done = line.outcome();
  ASSERT_TRUE(line_done);
  EXPECT_TRUE(line_done->value) << line_done->value.error().debug();
  const auto writes = first_.connection->writes();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes.front().frames.size(), 1u);
  EXPECT_EQ(body_of(writes.front().frames.front()), "Deployed");
  EXPECT_GE(line_done->at - writes.front().time, kSendPause);

  const auto batch_done = batch.outcome();
  ASSERT_TRUE(batch_done);
  const auto batch_writes = second_.connection->writes();
  ASSERT_EQ(batch_writes.size(), 1u);
  EXPECT_EQ(batch_writes.front().frames, std::vector<std::string>{"frame-0"});
  EXPECT_GE(batch_writes.front().time - writes.front().time, kSendPause);
  EXPECT_GE(batch_done->at - batch_writes.front().time, kSendPause);
}

TEST_F(ProgramLogs, TheChannelNameAdmitsTheSendAndTheProgramIdPicksTheChannel) {
  pool_.add_channel("program-log-channel-prog-3", "prog-4");
  const auto carrier = pool_.add_channel("logs-of-three", "prog-3");
  auto line = pool_.start(send_log("prog-3", kLine, pool_.manager()));
  const auto done = line.outcome();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->value) << done->value.error().debug();
  ASSERT_EQ(carrier.connection->frames().size(), 1u);
  EXPECT_EQ(body_of(carrier.connection->frames().front()), "Deployed");
}

// --- sends that never reach a channel ---

struct SkippedCase {
  const char* name;
  bool batch;  // send_batch_logs; otherwise send_log
  std::string program_id;
  std::string line;
};

void PrintTo(const SkippedCase& c, std::ostream* out) { *out << c.name; }

using Skipped = ProgramLogsWith<SkippedCase>;

TEST_P(Skipped, ReturnsAtOnceWithNothingSentOrLogged) {
  const auto& c = GetParam();
  // Carries the program, but under a name that is not its log channel's.
  const auto unnamed = pool_.add_channel("logs-of-three", "prog-3");

  // Ending at all shows that there was no pause.
  bool succeeded = true;
  if (c.batch) {
    auto sent = pool_.start(ship_batch(c.program_id, {"frame-0"}, pool_.manager()));
    ASSERT_TRUE(sent.outcome());
  } else {
    auto sent = pool_.start(send_log(c.program_id, c.line, pool_.manager()));
    const auto done = sent.outcome();
    ASSERT_TRUE(done);
    succeeded = done->value.has_value();
  }
  EXPECT_TRUE(manager_free());
  EXPECT_TRUE(succeeded);
  for (const auto& channel : {first_, second_, unnamed}) {
    EXPECT_TRUE(channel.connection->writes().empty());
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    NoChannel, Skipped,
    testing::Values(SkippedCase{"line_without_a_space", false, "prog-1", "2024-05-01T10:00:30Z"},
                    SkippedCase{"line_for_a_program_without_channel", false, "prog-9", kLine},
                    SkippedCase{"line_for_a_channel_under_another_name", false, "prog-3", kLine},
                    SkippedCase{"batch_for_a_program_without_channel", true, "prog-9", ""},
                    SkippedCase{"batch_for_a_channel_under_another_name", true, "prog-3", ""}),
    case_name<SkippedCase>);

// --- failures ---

struct BatchOutcomeCase {
  const char* name;
  bool write_fails;
};

void PrintTo(const BatchOutcomeCase& c, std::ostream* out) { *out << c.name; }

using BatchOutcome = ProgramLogsWith<BatchOutcomeCase>;

TEST_P(BatchOutcome, TheManagerIsFreeDuringThePauseAfterTheBatch) {
  const auto& c = GetParam();
  if (c.write_fails) first_.connection->fail_write(0);
  // The signal ends the batch in its pause once the test has seen enough.
  auto stop = std::make_shared<platform::Watch<bool>>(false);
  auto batch = pool_.start(
      tail_task(ship_batch("prog-1", {"frame-0", "frame-1"}, pool_.manager()), stop->subscribe()));

  const std::string failure =
      "Failed to send batch logs for program_id: prog-1, Error: CannotSendMsgErr(\"" + kWriteError +
      "\")";
  ASSERT_TRUE(eventually(
      [&] { return c.write_fails ? log_.saw(failure) : !first_.connection->writes().empty(); }));
  ASSERT_TRUE(eventually([&] { return manager_free(); }));
  // Another program's line goes out while the batch still pauses.
  auto line =
      pool_.start(tail_task(ship_line("prog-2", kLine, pool_.manager()), stop->subscribe()));
  ASSERT_TRUE(eventually([&] { return !second_.connection->writes().empty(); }));
  EXPECT_FALSE(batch.finished());
  stop->send(true);
  ASSERT_TRUE(batch.outcome());
  ASSERT_TRUE(line.outcome());

  EXPECT_EQ(log_.saw(failure), c.write_fails) << testing::PrintToString(log_.messages());
  EXPECT_EQ(first_.connection->frames().size(), c.write_fails ? 0u : 2u);
  // A batch has no line time, so a failure leaves no position behind.
  if (c.write_fails) {
    EXPECT_TRUE(log_.saw("Failed to parse log timestamp: "));
    EXPECT_EQ(pool_.position_file("prog-1"), std::string(testing_support::kEmptyPositionFile));
  } else {
    EXPECT_EQ(pool_.position_file("prog-1"), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, BatchOutcome,
                         testing::Values(BatchOutcomeCase{"sent", false},
                                         BatchOutcomeCase{"failed", true}),
                         case_name<BatchOutcomeCase>);

TEST_F(ProgramLogsEndlessPause, AFailedLineIsLoggedAndReturnedWithoutAPause) {
  first_.connection->fail_write(0);
  auto line = pool_.start(send_log("prog-1", kLine, pool_.manager()));
  const auto done = line.outcome();
  ASSERT_TRUE(done);
  EXPECT_TRUE(manager_free());

  ASSERT_FALSE(done->value);
  EXPECT_EQ(done->value.error(),
            (ChannelProviderErr{ChannelProviderErrKind::CannotSendMsgErr, kWriteError}));
  EXPECT_TRUE(log_.saw("Failed to send log: " + kLine + " to channel: prog-1, Error: " +
                       "CannotSendMsgErr(\"" + kWriteError + "\")"))
      << testing::PrintToString(log_.messages());
  EXPECT_EQ(pool_.position_file("prog-1"),
            testing_support::stored_position("prog-1", kLinePosition));
}

}  // namespace
}  // namespace brannix::parts::cc::program_logs
