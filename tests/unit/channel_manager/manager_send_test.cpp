// Sending on a program's channel, on a multi-threaded pool: which channel gets the frames, how a
// batch is cut into flushes and paced, what a failure leaves in the position file, and which
// lock each operation keeps while it writes.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel_manager/manager.hpp"
#include "channel_manager/send_harness.hpp"
#include "parts/log_capture.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"

namespace brannix::channel_manager::manager {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::ChannelPool;
using testing_support::Clock;
using testing_support::eventually;
using testing_support::kLinePosition;
using testing_support::kLineTime;
using testing_support::kWriteError;
using testing_support::LogCapture;
using testing_support::stored_position;
using testing_support::TestChannel;

const std::string kProgram = "prog-1";
// The pause after each chunk of a batch, kept short so the tests stay quick; the tests check for
// gaps of at least this much.
constexpr auto kChunkPause = 20ms;

// Pauses with only the chunk pause changed; every other field keeps its default.
Pauses short_pauses() {
  Pauses pauses;
  pauses.chunk = kChunkPause;
  return pauses;
}

// Both operations, called as their callers do: under the manager lock.
asio::awaitable<ChannelResult<>> send_line(SharedChannelManager manager, std::string program_id,
                                           std::string line, std::string time) {
  // `locked` stays alive across the co_await, so the manager lock is released only after the
  // operation's result is back.
  auto locked = co_await manager->lock();
  co_return co_await locked->send_program_log(std::move(program_id), std::move(line),
                                              std::move(time));
}

asio::awaitable<ChannelResult<>> send_batch(SharedChannelManager manager, std::string program_id,
                                            std::vector<std::string> frames, std::string time) {
  auto locked = co_await manager->lock();
  co_return co_await locked->send_program_batch_logs(std::move(program_id), std::move(frames),
                                                     std::move(time));
}

// Takes the lock as soon as it is free and gives how many writes had happened by then.
template <class T>
asio::awaitable<std::size_t> writes_when_locked(
    std::shared_ptr<platform::AsyncMutex<T>> mutex,
    std::shared_ptr<testing_support::RecordingConnection> connection) {
  // The count is read right after the lock is taken. 0 means the lock was free while a held write
  // waited; 1 means the lock was taken only after that write finished.
  auto guard = co_await mutex->lock();
  co_return connection->writes().size();
}

// Frames named frame-0, frame-1 and so on, so that what was sent can be checked against the input
// in order.
std::vector<std::string> numbered_frames(std::size_t count) {
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < count; ++i) frames.push_back("frame-" + std::to_string(i));
  return frames;
}

// The number of frames each recorded write carried; a failed write is not recorded, as the failure
// cases below expect.
std::vector<std::size_t> flush_sizes(const testing_support::RecordingConnection& connection) {
  std::vector<std::size_t> sizes;
  for (const auto& flush : connection.writes()) sizes.push_back(flush.frames.size());
  return sizes;
}

// Names each generated test after its case.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

class ManagerSend : public testing::Test {
 protected:
  // The program's log channel, carrying its id.
  TestChannel add_program_channel() {
    return pool_.add_channel("program-log-channel-" + kProgram, kProgram);
  }

  // Declared first: tasks may still log while the pool winds down.
  LogCapture log_;
  ChannelPool pool_{short_pauses()};
};

template <class Case>
class ManagerSendWith : public ManagerSend, public testing::WithParamInterface<Case> {};

// --- batches ---

struct BatchCase {
  // `frames` is the batch size, `failing_write` is the index of the write that fails (none if
  // every write succeeds), and `flushes` gives the frame counts of the writes that succeed.
  const char* name;
  std::size_t frames;
  std::optional<std::size_t> failing_write;
  std::vector<std::size_t> flushes;
};

void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.name; }

using BatchChunks = ManagerSendWith<BatchCase>;

// Chunks hold 100 frames: 250 frames give 100, 100 and 50, 101 frames give 100 and 1, and an empty
// batch writes nothing. A failing write stops the batch, so with failing_write 1 only the first
// chunk of 100 is recorded, and with 0 nothing is.
TEST_P(BatchChunks, FramesGoOutInPacedChunksUpToTheFirstFailure) {
  const auto& c = GetParam();
  const auto channel = add_program_channel();
  if (c.failing_write) channel.connection->fail_write(*c.failing_write);
  const auto frames = numbered_frames(c.frames);

  auto started = pool_.start(send_batch(pool_.manager(), kProgram, frames, kLineTime));
  const auto done = started.outcome();
  ASSERT_TRUE(done);

  EXPECT_EQ(flush_sizes(*channel.connection), c.flushes);
  const auto sent = channel.connection->frames();
  // What went out must be a prefix of the input, in order; the cast gives the iterator a signed
  // offset.
  ASSERT_LE(sent.size(), frames.size());
  EXPECT_EQ(sent, std::vector<std::string>(frames.begin(),
                                           frames.begin() + static_cast<long>(sent.size())));
  const auto writes = channel.connection->writes();
  // Consecutive writes must be at least one chunk pause apart.
  for (std::size_t i = 1; i < writes.size(); ++i) {
    EXPECT_GE(writes[i].time - writes[i - 1].time, kChunkPause) << "flush " << i;
  }
  // The count in this line is the size of the whole batch, and it is logged whether or not a chunk
  // failed.
  EXPECT_TRUE(log_.saw("Sent " + std::to_string(c.frames) + " logs for batching."))
      << testing::PrintToString(log_.messages());

  // A failure leaves the program's position file holding the line's position; a success writes no
  // file.
  if (c.failing_write) {
    ASSERT_FALSE(done->value);
    EXPECT_EQ(done->value.error(),
              (ChannelProviderErr{ChannelProviderErrKind::CannotSendMsgErr, kWriteError}));
    EXPECT_EQ(pool_.position_file(kProgram), stored_position(kProgram, kLinePosition));
  } else {
    EXPECT_TRUE(done->value) << done->value.error().debug();
    EXPECT_EQ(pool_.position_file(kProgram), std::nullopt);
    // The last chunk is followed by its pause as well.
    if (!writes.empty()) {
      EXPECT_GE(done->at - writes.back().time, kChunkPause);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, BatchChunks,
    testing::Values(BatchCase{"two_full_chunks_and_a_rest", 250, std::nullopt, {100, 100, 50}},
                    BatchCase{"exactly_one_chunk", 100, std::nullopt, {100}},
                    BatchCase{"one_past_a_chunk", 101, std::nullopt, {100, 1}},
                    BatchCase{"empty", 0, std::nullopt, {}},
                    BatchCase{"second_chunk_fails", 250, 1, {100}},
                    BatchCase{"first_chunk_fails", 250, 0, {}}),
    case_name<BatchCase>);

// --- which channel, for either operation ---

struct OperationCase {
  // `send` runs one of the two operations, so each ChannelChoice test covers both the single line
  // and the batch.
  const char* name;
  std::function<asio::awaitable<ChannelResult<>>(SharedChannelManager, std::string program_id)>
      send;
};

void PrintTo(const OperationCase& c, std::ostream* out) { *out << c.name; }

class ChannelChoice : public ManagerSendWith<OperationCase> {
 protected:
  // Two channels of the program under other names, and two whose ids only look alike.
  ChannelChoice() {
    // Channels a and b carry the program's exact id; c differs only in case and d only by a
    // trailing space, so only an exact id match counts.
    for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
             {"a", kProgram}, {"b", kProgram}, {"c", "Prog-1"}, {"d", kProgram + " "}}) {
      channels_.emplace_back(name, pool_.add_channel(name, id));
    }
  }

  // The program's channel that comes first in the map, and the other one.
  [[nodiscard]] std::pair<TestChannel, TestChannel> first_and_second() const {
    // Which of a and b comes first depends on the map's order, so it is read from the pool rather
    // than assumed; an empty pair results if neither is in the map.
    for (const auto& name : pool_.names_in_map_order()) {
      if (name == "a") return {channel("a"), channel("b")};
      if (name == "b") return {channel("b"), channel("a")};
    }
    return {};
  }

  // Looks a channel up by the name given in the constructor; an unknown name gives a default
  // TestChannel.
  [[nodiscard]] TestChannel channel(const std::string& name) const {
    for (const auto& [n, c] : channels_) {
      if (n == name) return c;
    }
    return {};
  }

  std::vector<std::pair<std::string, TestChannel>> channels_;
};

// Exactly one frame reaches the first matching channel, while the other match and both look-alikes
// get nothing.
TEST_P(ChannelChoice, OnlyTheFirstChannelOfTheProgramReceives) {
  const auto [first, second] = first_and_second();
  auto started = pool_.start(GetParam().send(pool_.manager(), kProgram));
  const auto done = started.outcome();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->value) << done->value.error().debug();
  EXPECT_EQ(first.connection->frames().size(), 1u);
  EXPECT_TRUE(second.connection->writes().empty());
  EXPECT_TRUE(channel("c").connection->writes().empty());
  EXPECT_TRUE(channel("d").connection->writes().empty());
  EXPECT_EQ(pool_.position_file(kProgram), std::nullopt);
}

TEST_P(ChannelChoice, AFailedSendTriesNoOtherChannel) {
  const auto [first, second] = first_and_second();
  // The first channel's writes fail. The send still reports the write error without turning to the
  // second channel, and the position is stored.
  first.connection->fail_write(0, /*for_good=*/true);
  auto started = pool_.start(GetParam().send(pool_.manager(), kProgram));
  const auto done = started.outcome();
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->value);
  EXPECT_EQ(done->value.error(),
            (ChannelProviderErr{ChannelProviderErrKind::CannotSendMsgErr, kWriteError}));
  EXPECT_TRUE(second.connection->writes().empty());
  EXPECT_EQ(pool_.position_file(kProgram), stored_position(kProgram, kLinePosition));
  // The failed channel stays: only the keep-alive task removes channels.
  EXPECT_EQ(pool_.names_in_map_order().size(), 4u);
}

// The error carries the program id, and a position is stored for that program even though nothing
// was sent.
TEST_P(ChannelChoice, NoChannelOfTheProgramMovesItsPosition) {
  const std::string absent = "prog-9";
  // Its name does not make a channel the program's; only the granted id does.
  pool_.add_channel("program-log-channel-" + absent, "prog-8");
  auto started = pool_.start(GetParam().send(pool_.manager(), absent));
  const auto done = started.outcome();
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->value);
  EXPECT_EQ(done->value.error(),
            (ChannelProviderErr{ChannelProviderErrKind::NoChannelFound, absent}));
  EXPECT_EQ(pool_.position_file(absent), stored_position(absent, kLinePosition));
  for (const auto& [name, c] : channels_) EXPECT_TRUE(c.connection->writes().empty()) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ChannelChoice,
    testing::Values(OperationCase{"single_line",
                                  [](SharedChannelManager manager, std::string program_id) {
                                    return send_line(std::move(manager), std::move(program_id),
                                                     "Deployed", kLineTime);
                                  }},
                    OperationCase{"batch",
                                  [](SharedChannelManager manager, std::string program_id) {
                                    return send_batch(std::move(manager), std::move(program_id),
                                                      {"frame-0"}, kLineTime);
                                  }}),
    case_name<OperationCase>);

// --- a single line ---

TEST_F(ManagerSend, ALineGoesOutAsItsPayloadInOneFrame) {
  // The line goes out as one frame: a JSON object whose only key is a base64 `payload`. The
  // payload decodes to a JSON object holding the line as `body` and `createdAt` as an integer, not
  // as the time string passed in.
  const auto channel = add_program_channel();
  auto started = pool_.start(send_line(pool_.manager(), kProgram, "Deployed\n", kLineTime));
  const auto done = started.outcome();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->value) << done->value.error().debug();

  ASSERT_EQ(flush_sizes(*channel.connection), std::vector<std::size_t>{1});
  auto frame = platform::json::parse_value(channel.connection->frames().front());
  ASSERT_TRUE(frame) << frame.error().message;
  ASSERT_TRUE(frame->is_object() && frame->get_object().size() == 1);
  const auto* payload = frame->get_object().if_contains("payload");
  ASSERT_TRUE(payload != nullptr && payload->is_string());
  auto inner = platform::base64_decode(payload->get_string());
  ASSERT_TRUE(inner) << inner.error().message;
  EXPECT_EQ(*inner, R"({"body":"Deployed\n","createdAt":1714557630000000000})");

  // The log line quotes the line as given, trailing newline included.
  EXPECT_TRUE(log_.saw("sent PROGRAM_LOG: Deployed\n with the timestamp: " + kLineTime));
  EXPECT_EQ(pool_.position_file(kProgram), std::nullopt);
}

// `time` is the timestamp passed with the line, `write_fails` says whether the first write fails,
// and `error` is the expected error text.
struct LineFailureCase {
  const char* name;
  std::string time;
  bool write_fails;
  std::string error;
  // What the position file holds afterwards.
  std::optional<std::string> position;
};

void PrintTo(const LineFailureCase& c, std::ostream* out) { *out << c.name; }

using LineFailure = ManagerSendWith<LineFailureCase>;

// Both cases fail, yet the log still says the line was sent, and no write is recorded.
TEST_P(LineFailure, IsLoggedAsSentAndMovesThePositionToTheLine) {
  const auto& c = GetParam();
  const auto channel = add_program_channel();
  if (c.write_fails) channel.connection->fail_write(0);

  auto started = pool_.start(send_line(pool_.manager(), kProgram, "Deployed", c.time));
  const auto done = started.outcome();
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->value);
  EXPECT_EQ(done->value.error(),
            (ChannelProviderErr{ChannelProviderErrKind::CannotSendMsgErr, c.error}));
  EXPECT_TRUE(channel.connection->writes().empty());
  EXPECT_TRUE(log_.saw("sent PROGRAM_LOG: Deployed with the timestamp: " + c.time))
      << testing::PrintToString(log_.messages());
  EXPECT_EQ(pool_.position_file(kProgram), c.position);
}

// A write failure stores the line's position, while a time that does not parse leaves the file
// holding kEmptyPositionFile.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineFailure,
    testing::Values(LineFailureCase{"write_fails", kLineTime, true, kWriteError,
                                    stored_position(kProgram, kLinePosition)},
                    // No frame can be built, and no position belongs to such a line.
                    LineFailureCase{"time_is_not_rfc3339", "yesterday", false,
                                    "Failed to parse timestamp",
                                    std::string(testing_support::kEmptyPositionFile)}),
    case_name<LineFailureCase>);

// --- which lock a send keeps ---

TEST_F(ManagerSend, ALineKeepsTheMapThroughItsWrite) {
  const auto channel = add_program_channel();
  // hold_writes parks every write until it is released, so the test can act while a write is in
  // progress.
  channel.connection->hold_writes(true);
  auto line = pool_.start(send_line(pool_.manager(), kProgram, "Deployed", kLineTime));
  // Waits until the line's one write is parked.
  ASSERT_TRUE(eventually([&] { return channel.connection->waiting_writes() == 1; }));

  // A second task asks for the map lock; it must queue behind the line and must not finish while
  // the write is parked.
  auto map_user = pool_.start(writes_when_locked(pool_.channels(), channel.connection));
  ASSERT_TRUE(eventually([&] { return pool_.channels()->waiting() == 1; }));
  EXPECT_FALSE(map_user.finished());

  channel.connection->hold_writes(false);
  const auto map_done = map_user.outcome();
  ASSERT_TRUE(map_done);
  // It got the lock only after the write completed, which shows that the line held the map through
  // its write.
  EXPECT_EQ(map_done->value, 1u);
  const auto line_done = line.outcome();
  ASSERT_TRUE(line_done);
  EXPECT_TRUE(line_done->value) << line_done->value.error().debug();
}

TEST_F(ManagerSend, ABatchKeepsItsChannelButNotTheMap) {
  const auto channel = add_program_channel();
  channel.connection->hold_writes(true);
  auto batch = pool_.start(send_batch(pool_.manager(), kProgram, {"frame-0"}, kLineTime));
  ASSERT_TRUE(eventually([&] { return channel.connection->waiting_writes() == 1; }));

  // The map is free while the write waits.
  auto map_user = pool_.start(writes_when_locked(pool_.channels(), channel.connection));
  const auto map_done = map_user.outcome();
  ASSERT_TRUE(map_done);
  // The map lock was granted while the batch's write was still parked, hence 0: a batch does not
  // hold the map while it writes.
  EXPECT_EQ(map_done->value, 0u);

  // The channel is not, and stays held through the pause after the chunk.
  auto channel_user = pool_.start(writes_when_locked(channel.socket, channel.connection));
  // The channel's own lock now has a waiter, which must stay blocked while the write is parked.
  ASSERT_TRUE(eventually([&] { return channel.socket->waiting() == 1; }));
  EXPECT_FALSE(channel_user.finished());
  channel.connection->hold_writes(false);

  const auto channel_done = channel_user.outcome();
  ASSERT_TRUE(channel_done);
  EXPECT_EQ(channel_done->value, 1u);
  const auto writes = channel.connection->writes();
  ASSERT_EQ(writes.size(), 1u);
  // The waiter got the channel at least a full chunk pause after the write, so the batch kept the
  // channel through that pause.
  EXPECT_GE(channel_done->at - writes.front().time, kChunkPause);
  const auto batch_done = batch.outcome();
  ASSERT_TRUE(batch_done);
  EXPECT_TRUE(batch_done->value) << batch_done->value.error().debug();
}

}  // namespace
}  // namespace brannix::channel_manager::manager
