#pragma once
// Following the programs' container logs onto their channels. One program-logs task lives as
// long as the supervisor keeps it: it finds the device's programs that have a local container
// and starts one tail task per program, which follows that container's log from the stored
// position and hands the lines over in batches. Nothing here notices new programs or channels;
// the supervisor starts a fresh program-logs task for that.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "channel_manager/manager.hpp"
#include "platform/docker.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/watch.hpp"

namespace brannix::parts::cc::program_logs {

namespace manager = channel_manager::manager;

// A batch goes out once it holds this many frames, or a second after the last send.
inline constexpr std::size_t kBatchFrames = 100;
inline constexpr std::chrono::seconds kBatchPeriod{1};

// The names of the local containers, stopped ones too, without their leading slashes: a program
// is followed only when one of them is its id. The Docker manager of deployments lists them,
// and command and control hands its listing down here.
using LocalContainers =
    std::function<boost::asio::awaitable<platform::Result<std::set<std::string>>>()>;

struct LogShipping {
  // The agent API, for the device's programs.
  std::string api_base_url;
  std::string log_positions_directory;
  // The tail tasks' own Engine connection: the Engine's fixed socket, not $DOCKER_HOST.
  platform::docker::Settings docker;
  // Before a follow resumes from a stored position.
  std::chrono::milliseconds backtrack_wait{6000};
  // Before a follow without a stored position is asked for again after a broken stream.
  std::chrono::milliseconds retry_wait{1000};
  // The cloud's list of the device's programs, as long as the grant request may take.
  std::chrono::milliseconds device_programs_timeout{30000};
  LocalContainers local_containers;
};

// The fixed socket with the build's API version, the agent's own directories, and the listing
// of the local containers.
LogShipping log_shipping(std::string api_base_url, std::string log_positions_directory,
                         LocalContainers local_containers);

// The body of a program-logs task. Tail tasks are spawned on strands of `pool`, each with its
// own copy of `shutdown`; this task returns once the signal turns true, also while it still
// waits for the device's programs, and does not wait for the tail tasks.
boost::asio::awaitable<void> start_program_logs(platform::Executor pool, LogShipping shipping,
                                                manager::SharedChannelManager channel_manager,
                                                platform::Watch<bool>::Receiver shutdown);

// The body of a tail task: `follow` (tail_logs in the agent) raced against the next change of
// the signal, which abandons it wherever it waits.
boost::asio::awaitable<void> tail_task(boost::asio::awaitable<void> follow,
                                       platform::Watch<bool>::Receiver shutdown);

// Follows the program's container log for as long as it is awaited; returns early only when the
// container cannot be followed (no client, not running).
boost::asio::awaitable<void> tail_logs(std::string program_id, LogShipping shipping,
                                       manager::SharedChannelManager channel_manager);

}  // namespace brannix::parts::cc::program_logs
