#pragma once
// A channel manager on a multi-threaded pool like the agent's run time, with recording
// connections put straight into its channel map and the position files in a directory of the
// test's own. Tasks are started on strands of the pool, and the test waits for their outcome,
// and the time it came, with a deadline.

#include <stdlib.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "channel_manager/manager.hpp"
#include "channel_manager/recording_connection.hpp"
#include "channel_manager/sockets.hpp"
#include "support/eventually.hpp"

namespace brannix::testing_support {

using Clock = std::chrono::steady_clock;

using namespace std::chrono_literals;

// A line time, and the position a failed send stores for it: one minute earlier.
inline const std::string kLineTime = "2024-05-01T10:00:30Z";
inline constexpr auto kLinePosition = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 9h +
                                      59min + 30s + std::chrono::microseconds{0};
// What a RecordingConnection answers for a write it fails.
inline const std::string kWriteError = "error sending to channel: Connection reset by peer";

// What a started task gave, and when it ended.
template <class T>
struct Outcome {
  T value;
  Clock::time_point at;
};
template <>
struct Outcome<void> {
  Clock::time_point at;
};

template <class T>
class Started {
 public:
  explicit Started(std::future<Outcome<T>> future) : future_(std::move(future)) {}

  [[nodiscard]] bool finished() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // None when the task has not ended within the deadline.
  [[nodiscard]] std::optional<Outcome<T>> outcome() {
    if (future_.wait_for(patience()) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  std::future<Outcome<T>> future_;
};

// Grants nothing; the tests fill the map themselves.
class NoGrants final : public channel_manager::manager::ChannelApiProvider {
 public:
  boost::asio::awaitable<std::optional<std::vector<channel_manager::api_response::ChannelGrant>>>
  get_channel_grants() override {
    co_return std::vector<channel_manager::api_response::ChannelGrant>{};
  }
};

struct TestChannel {
  std::shared_ptr<RecordingConnection> connection;
  channel_manager::manager::SharedSocket socket;
};

class ChannelPool {
 public:
  explicit ChannelPool(channel_manager::manager::Pauses pauses) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvn-sends-XXXXXX").string();
    work_ = ::mkdtemp(pattern.data());
    manager_ = std::make_shared<platform::AsyncMutex<channel_manager::manager::ChannelManager>>(
        channel_manager::manager::ChannelManager(pool_->get_executor(),
                                                 std::make_shared<NoGrants>(),
                                                 positions_directory(), {}, pauses));
    channels_ = (*manager_->try_lock())->channels();
    for (int i = 0; i < 4; ++i) threads_.emplace_back([pool = pool_] { pool->run(); });
  }

  ~ChannelPool() {
    work_guard_.reset();
    // A failed test may leave a task waiting for ever; do not hang on it.
    if (!eventually([this] { return pool_->stopped(); }, std::chrono::seconds(5))) pool_->stop();
    threads_.clear();
    std::filesystem::remove_all(work_);
  }

  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  [[nodiscard]] const channel_manager::manager::SharedChannelManager& manager() const {
    return manager_;
  }
  [[nodiscard]] const channel_manager::manager::SharedChannels& channels() const {
    return channels_;
  }

  // Stores a channel under `name`, as a granted one would be; only while nobody holds the map.
  TestChannel add_channel(const std::string& name, const std::string& program_id) {
    TestChannel channel{std::make_shared<RecordingConnection>(), nullptr};
    channel.socket = add_channel(name, program_id, channel.connection);
    return channel;
  }
  // The same over a connection of the test's own, a real one for instance.
  channel_manager::manager::SharedSocket add_channel(
      const std::string& name, const std::string& program_id,
      std::shared_ptr<platform::websocket::Connection> connection) {
    auto socket = std::make_shared<platform::AsyncMutex<channel_manager::sockets::Socket>>(
        channel_manager::sockets::Socket(program_id, std::move(connection)));
    auto map = channels_->try_lock();
    if (!map) throw std::logic_error("the channel map is held");
    (**map)[name] = socket;
    return socket;
  }

  // The channel names in the map's own order.
  [[nodiscard]] std::vector<std::string> names_in_map_order() const {
    std::vector<std::string> names;
    auto map = channels_->try_lock();
    if (!map) throw std::logic_error("the channel map is held");
    for (const auto& entry : **map) names.push_back(entry.first);
    return names;
  }

  // Runs `task` on a strand of its own.
  template <class T>
  Started<T> start(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<Outcome<T>>>();
    auto future = promise->get_future();
    auto strand = boost::asio::make_strand(pool_->get_executor());
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(strand, std::move(task), [promise](const std::exception_ptr& failure) {
        if (failure) {
          promise->set_exception(failure);
        } else {
          promise->set_value(Outcome<void>{Clock::now()});
        }
      });
    } else {
      boost::asio::co_spawn(strand, std::move(task),
                            [promise](const std::exception_ptr& failure, T value) {
                              if (failure) {
                                promise->set_exception(failure);
                              } else {
                                promise->set_value(Outcome<T>{std::move(value), Clock::now()});
                              }
                            });
    }
    return Started<T>(std::move(future));
  }

  [[nodiscard]] std::string positions_directory() const {
    return (work_ / "log_positions").string();
  }

  // The program's position file as it is, or none when there is no such file.
  [[nodiscard]] std::optional<std::string> position_file(const std::string& program_id) const {
    std::ifstream file(std::filesystem::path(positions_directory()) / (program_id + ".json"));
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  // A blocking-pool thread may still post to the pool after it has stopped: the pool is kept,
  // never destroyed (see run_to_end.hpp).
  static boost::asio::io_context* new_pool() {
    static auto* pools = new std::vector<boost::asio::io_context*>;
    pools->push_back(new boost::asio::io_context(4));
    return pools->back();
  }

  boost::asio::io_context* pool_ = new_pool();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard_ =
      boost::asio::make_work_guard(*pool_);
  std::filesystem::path work_;
  channel_manager::manager::SharedChannelManager manager_;
  channel_manager::manager::SharedChannels channels_;
  std::vector<std::jthread> threads_;
};

// What the first look at a program's position leaves when nothing is stored for it.
inline constexpr std::string_view kEmptyPositionFile =
    R"({"last_position":{},"refresh_tailing":false})";

// A position file holding one program's position at `instant`.
inline std::string stored_position(const std::string& program_id,
                                   std::chrono::sys_time<std::chrono::microseconds> instant) {
  return R"({"last_position":{")" + program_id + R"(":{"timestamp":")" +
         std::to_string(instant.time_since_epoch().count()) + R"("}},"refresh_tailing":false})";
}

}  // namespace brannix::testing_support
