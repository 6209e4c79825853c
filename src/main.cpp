// The agent's entry point: the command line, the run time and the main task.

#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "parts/cc/cc.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/endpoints.hpp"
#include "parts/errors.hpp"
#include "parts/shared_cells.hpp"
#include "platform/async_mutex.hpp"
#include "platform/blocking.hpp"
#include "platform/log.hpp"
#include "platform/task.hpp"
#include "platform/thread_stacks.hpp"
#include "web_server/web_server.hpp"

namespace {

using brannix::parts::ConnectionMode;
namespace log = brannix::platform::log;
namespace constants = brannix::parts::constants;

[[noreturn]] void async_main(boost::asio::io_context& runtime,
                             boost::asio::io_context& channel_runtime) {
  auto connection_mode =
      std::make_shared<brannix::platform::AsyncMutex<ConnectionMode>>(ConnectionMode::Autonomous);
  auto program_logs_up_to_date = std::make_shared<brannix::platform::AsyncMutex<bool>>(true);

  log::install(constants::LOG_FILTER_LEVEL());

  // The build's cloud addresses and the device's fixed directories; every part below is handed
  // these rather than reading them itself.
  const brannix::parts::Endpoints endpoints;

  // Creating the Engine client contacts nothing; an engine that is not running shows later.
  brannix::parts::deploy::DockerManager docker_manager(endpoints.log_positions_directory);

  brannix::parts::cc::CommandControl command_control(endpoints);

  // The main thread waits here until initialize and the cache pre-warm have both run to their
  // end on the pool. The pre-warm's result is of no interest.
  auto initialize_and_prewarm = [&]() -> boost::asio::awaitable<brannix::platform::Result<void>> {
    auto initialized =
        co_await command_control.initialize(runtime.get_executor(), channel_runtime.get_executor(),
                                            connection_mode, program_logs_up_to_date);
    (void)co_await docker_manager.prewarm_local_docker_cache();
    co_return initialized;
  };
  auto initialized = boost::asio::co_spawn(boost::asio::make_strand(runtime),
                                           initialize_and_prewarm(), boost::asio::use_future)
                         .get();
  if (!initialized) brannix::parts::errors::fatal_error(initialized.error().message);

  log::info("brannix", "Agent version {}", constants::AGENT_VERSION);

  // The local web server runs whatever the connection mode; its task ends only if it cannot
  // listen, and the agent runs on without it.
  auto web_server =
      std::make_shared<const brannix::web_server::WebServer>(brannix::web_server::WebServer{
          .addr = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 80),
          .connection_mode = connection_mode,
      });
  brannix::platform::spawn(runtime.get_executor(), "web server",
                           brannix::web_server::WebServer::start(web_server));

  // From here on every piece of work runs on the pool's threads; this thread only waits, and
  // without waking (no handler is installed, so pause never returns).
  for (;;) pause();
}

// Runs `context` on a thread of its own for the life of the process; a handler's exception is
// logged and the thread goes on. `name` (at most 15 characters) tells the thread apart in top
// and /proc/<pid>/task.
void start_worker(std::vector<std::thread>& workers, boost::asio::io_context& context,
                  const char* name) {
  workers.emplace_back([&context, name] {
    pthread_setname_np(pthread_self(), name);
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        log::error("brannix", "A run-time worker caught: {}", e.what());
      }
    }
  });
}

[[noreturn]] void start_main_runtime() {
  // Before any thread exists, so every one of them gets the small stack.
  if (int failed = brannix::platform::use_agent_thread_stacks()) {
    std::fprintf(stderr, "Thread stacks keep their default size: error %d\n", failed);
  }
  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  // The program-log channels' tasks and connections: they wake every few milliseconds for the
  // life of the process, and on one thread of their own those wake-ups never hand work from
  // one pool thread to another.
  boost::asio::io_context channel_runtime(1);
  auto channel_work = boost::asio::make_work_guard(channel_runtime);
  std::vector<std::thread> workers;
  try {
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    // The blocking pool's threads start from this one, not from a worker, whose name they
    // would take.
    (void)brannix::platform::blocking_pool();
    for (unsigned i = 0; i < count; ++i) start_worker(workers, runtime, "kvn-worker");
    start_worker(workers, channel_runtime, "kvn-channels");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to build the run time: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  async_main(runtime, channel_runtime);
}

void get_version() {
  std::fwrite(constants::AGENT_VERSION.data(), 1, constants::AGENT_VERSION.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed connection or pipe must come back as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Remote management agent for the Korvane service", "Korvane Agent"};
  // A first word that is no command starts the agent.
  app.allow_extras();
  auto* start = app.add_subcommand("start", "Starts the agent");
  start->alias("s");
  auto* version = app.add_subcommand("version", "Returns the current version");
  version->alias("v");

  // Only the first word chooses what happens; every later word is accepted and ignored. The
  // parser never sees them, because it would take a later command word or "--help" as a
  // choice of its own ("start version" would print the version).
  int chosen_words = std::min(argc, 2);
  try {
    app.parse(chosen_words, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (version->parsed()) {
    get_version();
    return 0;
  }
  start_main_runtime();
}
