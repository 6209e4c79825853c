/*
 * Ships container logs in batches. start_program_logs lists the local containers, asks the agent
 * API for the device's programs, and spawns a tail_task for each program whose id names a local
 * container. It then waits for the shutdown signal. Each tail task races a Follow against that
 * signal. Follow reads the stored log position and opens a following Engine log stream from a
 * minute before it. It drops lines not after the stored time and turns each remaining line into a
 * payload frame. It advances the stored position per line and sends the batch once it is full or a
 * period old. A broken stream makes Follow reload the position and open the stream again.
 */
#include "parts/cc/program_logs/tail_logs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "parts/api/api.hpp"
#include "parts/cc/program_logs/program_logs.hpp"
#include "parts/constants.hpp"
#include "parts/log_store/log_positions.hpp"
#include "parts/log_store/payload.hpp"
#include "platform/interval.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace brannix::parts::cc::program_logs {

namespace {

namespace asio = boost::asio;
namespace docker = platform::docker;
using Clock = std::chrono::steady_clock;
using log_store::advance_log_position;
using log_store::create_payload;
using log_store::is_log_after_last_timestamp;
using log_store::LogPositions;
using log_store::parse_signed;

// Stored positions are microseconds; dividing by this gives the seconds that the Engine's `since`
// takes.
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// A restart asks the Engine for this much more than the stored position, which itself lags its
// line by a minute; the filter below drops what was shipped before.
constexpr std::int64_t kBacktrackSeconds = 60;

// True only if the inspect result is an object whose "State" object holds a boolean "Running" that
// is true; any other shape counts as not running.
bool running(const boost::json::value& inspected) {
  const auto* object = inspected.if_object();
  if (object == nullptr) return false;
  const auto* state = object->if_contains("State");
  if (state == nullptr || !state->is_object()) return false;
  const auto* flag = state->get_object().if_contains("Running");
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

// A status failure reports only its message; any other error reports the full debug text.
std::string describe(const platform::Error& error) {
  if (docker::status_failure(error)) return error.message;
  return docker::debug_text(error);
}

// One follow of the log, from the latest stored position; every broken stream starts another.
class Follow {
 public:
  // `shipping` is held by reference, so the LogShipping passed in must outlive this Follow;
  // tail_logs keeps it in its own frame.
  Follow(std::string program_id, const LogShipping& shipping,
         manager::SharedChannelManager channel_manager)
      : program_id_(std::move(program_id)),
        shipping_(shipping),
        channel_manager_(std::move(channel_manager)),
        docker_(shipping.docker) {}

  // The container is inspected once. One that is not running at this point is never followed, even
  // if it starts later; past this check, run ends only when its awaiting is abandoned.
  asio::awaitable<void> run() {
    auto inspected = co_await docker_.inspect_container(program_id_);
    if (!inspected || !running(*inspected)) co_return;
    bool retry = false;
    for (;;) {
      co_await follow(retry);
      retry = true;
    }
  }

 private:
  // Returns when the stream breaks; after the log's end it only sends what is left.
  asio::awaitable<void> follow(bool retry) {
    // A missing or unreadable positions file falls back to empty positions, so no stored time
    // applies and `since` stays 0 (the whole log).
    auto loaded = co_await LogPositions::async_load(program_id_, shipping_.log_positions_directory);
    const LogPositions positions = loaded ? std::move(*loaded) : LogPositions::create();
    stored_ = positions.get_timestamp(program_id_);
    std::int64_t since = 0;
    if (stored_) {
      // For example, a stored 90,000,000 µs gives 90 s and `since` becomes 30. A value that does
      // not parse counts as 0 and gives -60.
      const std::int64_t seconds = parse_signed(*stored_).value_or(0) / kMicrosPerSecond;
      platform::log::debug(kLogTarget,
                           "Backtracking logs for program_id: {} with the position timestamp: {}",
                           program_id_, seconds);
      co_await platform::sleep_for(shipping_.backtrack_wait);
      since = seconds - kBacktrackSeconds;
    } else if (retry) {
      // Without a stored position nothing else spaces out the attempts against an Engine that
      // keeps failing.
      co_await platform::sleep_for(shipping_.retry_wait);
    }

    docker::LogOptions options{.follow = true,
                               .include_stdout = true,
                               .include_stderr = true,
                               .timestamps = true,
                               .since = since,
                               .until = 0,
                               .tail = ""};
    // The batch and the send clock start fresh for each stream.
    auto reader = co_await docker_.logs(program_id_, std::move(options));
    batch_.clear();
    last_send_ = Clock::now();
    if (!reader) {
      platform::log::debug(kLogTarget, "Error fetching logs: {}", describe(reader.error()));
      co_return;
    }

    for (;;) {
      // The wait is at most one batch period, so a Quiet event lets a partial batch go out about a
      // second after the last line.
      auto event = co_await reader->next(kBatchPeriod);
      if (!event) {
        platform::log::debug(kLogTarget, "Error fetching logs: {}", describe(event.error()));
        co_return;
      }
      switch (event->kind) {
        case docker::LogEvent::Kind::Quiet:
          if (!batch_.empty()) co_await send();
          break;
        case docker::LogEvent::Kind::End:
          // drain never returns, so after End the follow ends only when the race abandons it.
          co_await drain();
          break;
        case docker::LogEvent::Kind::Item:
          co_await take(event->item);
          break;
      }
    }
  }

  // Nothing comes any more; a batch left over still goes out within the period.
  asio::awaitable<void> drain() {
    for (;;) {
      co_await platform::sleep_for(kBatchPeriod);
      if (!batch_.empty()) co_await send();
    }
  }

  asio::awaitable<void> take(const docker::LogItem& item) {
    // Only stdout and stderr items are shipped; any other stream is skipped.
    if (item.stream != docker::LogStream::StdOut && item.stream != docker::LogStream::StdErr) {
      co_return;
    }
    // With timestamps on, the first space separates the Engine's time from the line's text; a line
    // without a space is dropped.
    std::string text = platform::utf8_lossy(item.bytes);
    const auto space = text.find(' ');
    if (space == std::string::npos) co_return;
    std::string time = text.substr(0, space);
    // The comparison is with the position read at this follow's start, which filters out the
    // backtracked minute already shipped.
    if (stored_ && !is_log_after_last_timestamp(time, *stored_)) co_return;

    platform::log::debug(kLogTarget, "Sent for batching: {}", text);
    auto payload = create_payload(text.substr(space + 1), time);
    if (!payload) {
      platform::log::debug(kLogTarget, "Skipped a log line whose time cannot be read: {}", text);
      co_return;
    }
    batch_.push_back(platform::json::to_text(*payload));
    // The position advances per line before its batch is sent.
    co_await advance_log_position(program_id_, time, shipping_.log_positions_directory);
    // For example, the 100th frame sends at once, and so does any frame arriving a second or more
    // after the last send.
    if (batch_.size() >= kBatchFrames || Clock::now() - last_send_ >= kBatchPeriod) {
      co_await send();
    }
  }

  asio::awaitable<void> send() {
    co_await send_batch_logs(program_id_, batch_, channel_manager_);
    batch_.clear();
    last_send_ = Clock::now();
  }

  std::string program_id_;
  const LogShipping& shipping_;
  manager::SharedChannelManager channel_manager_;
  // The tail task's own client, built from the shipping's Engine settings.
  docker::Client docker_;
  // The position read at the latest (re)start.
  std::optional<std::string> stored_;
  std::vector<std::string> batch_;
  Clock::time_point last_send_;
};

// Returns once the signal turns true.
asio::awaitable<void> wait_for_shutdown(platform::Watch<bool>::Receiver& shutdown) {
  for (;;) {
    // Looped because a change to false does not count as shutdown.
    co_await shutdown.changed(asio::use_awaitable);
    if (shutdown.value()) {
      platform::log::debug(kLogTarget, "Shutdown signal received for program logs, exiting.");
      co_return;
    }
  }
}

}  // namespace

// The Engine's fixed socket with a 120 s timeout and the build's API version.
LogShipping log_shipping(std::string api_base_url, std::string log_positions_directory,
                         LocalContainers local_containers) {
  return LogShipping{
      .api_base_url = std::move(api_base_url),
      .log_positions_directory = std::move(log_positions_directory),
      .docker = docker::Settings{.endpoint = "unix:///var/run/docker.sock",
                                 .timeout = std::chrono::seconds(120),
                                 .api_version = std::string(constants::DOCKER_API_VERSION)},
      .local_containers = std::move(local_containers)};
}

asio::awaitable<void> tail_logs(std::string program_id, LogShipping shipping,
                                manager::SharedChannelManager channel_manager) {
  // `shipping` lives in this frame for as long as Follow refers to it.
  Follow follow(std::move(program_id), shipping, std::move(channel_manager));
  co_await follow.run();
}

asio::awaitable<void> tail_task(asio::awaitable<void> follow,
                                platform::Watch<bool>::Receiver shutdown) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever side finishes first ends the race and abandons the other. Any change of the signal
  // ends the task, but the line is logged only when the new value is true.
  const auto first = co_await (std::move(follow) || shutdown.changed(asio::use_awaitable));
  if (first.index() == 1 && shutdown.value()) {
    platform::log::debug(kLogTarget, "Cancellation signal received for program logs.");
  }
}

asio::awaitable<void> start_program_logs(platform::Executor pool, LogShipping shipping,
                                         manager::SharedChannelManager channel_manager,
                                         platform::Watch<bool>::Receiver shutdown) {
  platform::log::info(
      kLogTarget, "Starting fetching and sending program logs for any active program channels.");
  // The local containers are listed before the cloud is asked, and a failed listing ends the task
  // with no tail started.
  std::set<std::string> containers;
  {
    auto listed = co_await shipping.local_containers();
    if (!listed) {
      platform::log::error(kLogTarget,
                           "Could not list the local containers, so didn't start program "
                           "logging: {}",
                           describe(listed.error()));
      co_return;
    }
    containers = std::move(*listed);
  }

  using namespace asio::experimental::awaitable_operators;
  const api::AgentApi agent_api(shipping.api_base_url);
  // Index 0 means the programs arrived before any shutdown.
  auto asked = co_await (agent_api.get_device_programs(shipping.device_programs_timeout) ||
                         wait_for_shutdown(shutdown));
  // A shutdown while the cloud has not answered yet ends the task as one after its start.
  if (asked.index() == 0) {
    const auto& programs = std::get<0>(asked);
    if (!programs) {
      platform::log::error(kLogTarget,
                           "Could not get remote state, so didn't start program logging.");
      co_return;
    }
    for (const auto& program : *programs) {
      if (!containers.contains(program.id)) continue;
      // Tail tasks are not awaited; each gets its own copy of the receiver and ends on the next
      // change of the signal.
      platform::spawn(pool, "tail task of " + program.id,
                      tail_task(tail_logs(program.id, shipping, channel_manager), shutdown));
    }
    co_await wait_for_shutdown(shutdown);
  }
  platform::log::info(kLogTarget, "Stopped fetching and sending program logs.");
}

}  // namespace brannix::parts::cc::program_logs
