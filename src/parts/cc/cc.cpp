/*
 * Sets up command and control. The constructor only loads the configuration. initialize starts the
 * online-state checker first. It then builds one channel manager behind an async mutex and
 * initializes it while holding that lock. After that it spawns the link worker, the program-logs
 * supervisor and the program-state reporter on pool, handing each its own copy of the shared
 * connection mode and program-logs flag. Log shipping gets a callback that lists local containers
 * through a new Docker manager on every call. A failed channel-manager initialization is only
 * logged, and startup goes on.
 */
#include "parts/cc/cc.hpp"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/cc_link.hpp"
#include "parts/cc/log_supervisor.hpp"
#include "parts/cc/program_logs/tail_logs.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "platform/log.hpp"

namespace brannix::parts::cc {

namespace {

constexpr std::string_view kTarget = "brannix::parts::cc";

// Log shipping's listing of the local containers: the Docker manager's, by name.
boost::asio::awaitable<platform::Result<std::set<std::string>>> local_containers(
    std::string log_positions_directory) {
  // A new DockerManager is built for each listing, rooted at the log-positions directory. A
  // listing error is passed on unchanged. Only each entry's name (its first) is kept, and the set
  // merges repeated names.
  const deploy::DockerManager docker(std::move(log_positions_directory));
  auto listed = co_await docker.list_containers();
  if (!listed) co_return listed.error();
  std::set<std::string> names;
  for (const auto& entry : *listed) names.insert(entry.first);
  co_return names;
}

}  // namespace

CommandControl::CommandControl(Endpoints endpoints) : endpoints_(std::move(endpoints)) {
  // The AgentConfig is built and thrown away only so that the configuration is loaded at
  // construction, before initialize starts any task.
  static_cast<void>(config::AgentConfig());
}

boost::asio::awaitable<platform::Result<void>> CommandControl::initialize(
    platform::Executor pool, platform::Executor channel_pool,
    cc_global::SharedConnectionMode connection_mode,
    cc_global::SharedFlag program_logs_up_to_date) {
  platform::log::info(kTarget, "Parameter 'c2c_reconnect_time' set to {} seconds",
                      cc_handler::c2c_reconnect_time);
  // Spawned before the channel manager exists, so the connection mode starts being kept up to date
  // at once.
  platform::spawn(pool, "online-state checker",
                  cc_handler::periodically_check_online_state(connection_mode, endpoints_));

  using channel_manager::manager::ChannelManager;
  using channel_manager::manager::SharedChannelManager;
  // The provider gets its own AgentConfig and the API base URL. The manager is moved into an
  // AsyncMutex so that every task shares this one instance through SharedChannelManager.
  auto provider = std::make_shared<channel_manager::api::ChannelApiClient>(config::AgentConfig(),
                                                                           endpoints_.api_base_url);
  SharedChannelManager shared_manager =
      std::make_shared<platform::AsyncMutex<ChannelManager>>(ChannelManager(
          std::move(channel_pool), std::move(provider), endpoints_.log_positions_directory));
  {
    // initialize runs under the manager's lock. The block's end releases it before any task that
    // shares the manager is spawned.
    auto manager = co_await shared_manager->lock();
    auto initialized = co_await manager->initialize(program_logs_up_to_date);
    if (initialized) {
      platform::log::info(kTarget, "Channel manager initialized successfully.");
    } else {
      platform::log::error(kTarget, "Failed to initialize channel manager: {}",
                           initialized.error().debug());
    }
  }
  platform::spawn(pool, "command-and-control worker",
                  cc_handler::start_vorn_worker_loop(pool, connection_mode, program_logs_up_to_date,
                                                     shared_manager, endpoints_));
  // The listing callback captures its own copy of the directory, so it does not depend on this
  // coroutine's frame. Each call yields a new awaitable.
  auto shipping = program_logs::log_shipping(
      endpoints_.api_base_url, endpoints_.log_positions_directory,
      [directory = endpoints_.log_positions_directory] { return local_containers(directory); });
  // The supervisor calls this with the manager and shutdown receiver it chooses. pool and shipping
  // are captured by copy.
  cc_handler::ProgramLogsTask program_logs_task =
      [pool, shipping](SharedChannelManager manager, platform::Watch<bool>::Receiver shutdown) {
        return program_logs::start_program_logs(pool, shipping, std::move(manager),
                                                std::move(shutdown));
      };
  platform::spawn(pool, "program-logs supervisor",
                  cc_handler::send_program_logs(pool, connection_mode, shared_manager,
                                                std::move(program_logs_up_to_date),
                                                std::move(program_logs_task)));
  platform::spawn(pool, "program-state reporter",
                  cc_handler::send_program_state_to_cloud(connection_mode, endpoints_));
  // Always success, since every failure above was only logged.
  co_return platform::Result<void>{};
}

}  // namespace brannix::parts::cc
