// A test driver for the system tests: runs one of the agent's cloud calls from the command line,
// against whatever cloud the build's base address names, and prints its outcome on standard
// output. The calls run exactly as inside the agent, with the agent's logger on standard error.
//
//   brannix-driver programs
//   brannix-driver build-log <build id> <text> info|error
//   brannix-driver build-failed <build id>
//   brannix-driver build-completed <build id>
//   brannix-driver authorize
//   brannix-driver channel-batch <program id> <count> [<timestamp>]
//   brannix-driver channel-log <program id> <line> [<program id> <count>]
//
// The channel commands open the granted channels once (no keep-alive, no refresh) and send:
// channel-batch a batch of <count> prepared frames through log shipping's batch send, or, given
// a timestamp, through the manager's own batch send with that timestamp; channel-log one line
// through the banner's send, and, given a second program and a count, that program's batch as
// soon as the line's send holds the manager.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "parts/api/add_build_log.hpp"
#include "parts/api/api.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/program_logs/program_logs.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/endpoints.hpp"
#include "parts/log_store/payload.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/websocket.hpp"

namespace {

namespace api = brannix::parts::api;
namespace json = brannix::platform::json;

namespace manager = brannix::channel_manager::manager;
namespace program_logs = brannix::parts::cc::program_logs;
namespace log_store = brannix::parts::log_store;

void print(const std::string& text) { std::printf("%s\n", text.c_str()); }

// The granted channels, opened once.
boost::asio::awaitable<manager::SharedChannelManager> open_channels(
    const brannix::parts::Endpoints& endpoints) {
  auto provider = std::make_shared<brannix::channel_manager::api::ChannelApiClient>(
      brannix::parts::config::AgentConfig(), endpoints.api_base_url);
  auto channel_manager = std::make_shared<brannix::platform::AsyncMutex<manager::ChannelManager>>(
      manager::ChannelManager(co_await boost::asio::this_coro::executor, provider,
                              endpoints.log_positions_directory));
  auto flag = std::make_shared<brannix::platform::AsyncMutex<bool>>(true);
  auto guard = co_await channel_manager->lock();
  auto updated = co_await guard->update_managed_channels(flag);
  print(updated ? "channels open" : "channels: " + updated.error().debug());
  co_return channel_manager;
}

// Frames of the lines "line 1" to "line <count>", one nanosecond apart.
std::vector<std::string> numbered_frames(int count) {
  std::vector<std::string> frames;
  for (int i = 1; i <= count; ++i) {
    auto payload = log_store::create_payload("line " + std::to_string(i),
                                             fmt::format("2024-05-01T10:00:00.{:09}Z", i));
    frames.push_back(json::to_text(*payload));
  }
  return frames;
}

boost::asio::awaitable<int> run(std::vector<std::string> args) {
  // The agent's own: the build's addresses and the device's directories, but for the position
  // files, which a test may keep in a directory of its own.
  brannix::parts::Endpoints endpoints;
  if (const char* directory = std::getenv("DRIVER_LOG_POSITIONS_DIRECTORY")) {
    endpoints.log_positions_directory = directory;
  }
  const std::string& command = args.at(0);
  if (command == "programs") {
    api::AgentApi agent_api(endpoints.api_base_url);
    auto programs = co_await agent_api.get_device_programs();
    print(programs ? json::to_text(json::to_value(*programs)) : "none");
    co_return 0;
  }
  if (command == "authorize") {
    auto creds =
        co_await brannix::parts::cc::cc_handler::authenticate_to_cloud(endpoints.api_base_url);
    print(creds ? "ok" : "failed");
    co_return 0;
  }
  if (command == "build-log" && args.size() == 4) {
    auto sent = co_await api::add_build_log::add_log_to_build_deployment(
        endpoints.api_base_url, args[1], args[2], args[3] == "error");
    print(sent ? "ok" : "error: " + sent.error().message);
    co_return 0;
  }
  if (command == "build-failed" && args.size() == 2) {
    auto sent = co_await api::add_build_log::mark_build_deployment_as_failed(endpoints.api_base_url,
                                                                             args[1]);
    print(sent ? "ok" : "error: " + sent.error().message);
    co_return 0;
  }
  if (command == "build-completed" && args.size() == 2) {
    auto sent = co_await api::add_build_log::mark_build_deployment_as_completed(
        endpoints.api_base_url, args[1]);
    print(sent ? "ok" : "error: " + sent.error().message);
    co_return 0;
  }
  if (command == "list") {
    brannix::parts::deploy::DockerManager manager(endpoints.log_positions_directory);
    auto listed = co_await manager.list_containers();
    if (!listed) {
      print("error: " + listed.error().message);
      co_return 0;
    }
    boost::json::object out;
    for (const auto& [key, status] : *listed) {
      boost::json::object entry;
      entry["name"] = status.name;
      entry["state"] = status.state;
      entry["created"] = status.created ? boost::json::value(*status.created) : nullptr;
      out[key] = std::move(entry);
    }
    print(json::to_text(out));
    co_return 0;
  }
  if (command == "pull" && args.size() == 5) {
    brannix::parts::deploy::DockerManager manager(endpoints.log_positions_directory);
    auto pulled = co_await manager.pull_image(args[1], args[2], args[3], args[4]);
    print(pulled ? "ok" : "error");
    co_return 0;
  }
  if (command == "channel-batch" && (args.size() == 3 || args.size() == 4)) {
    auto channel_manager = co_await open_channels(endpoints);
    auto frames = numbered_frames(std::stoi(args[2]));
    if (args.size() == 3) {
      co_await program_logs::send_batch_logs(args[1], frames, channel_manager);
      print("sent");
      co_return 0;
    }
    auto guard = co_await channel_manager->lock();
    auto sent = co_await guard->send_program_batch_logs(args[1], std::move(frames), args[3]);
    print(sent ? "ok" : "error: " + sent.error().debug());
    co_return 0;
  }
  if (command == "channel-log" && (args.size() == 3 || args.size() == 5)) {
    auto channel_manager = co_await open_channels(endpoints);
    auto executor = co_await boost::asio::this_coro::executor;
    // Started at once; a use_awaitable spawn would only start when awaited.
    std::optional<manager::ChannelResult<>> logged;
    boost::asio::steady_timer done(executor, boost::asio::steady_timer::time_point::max());
    boost::asio::co_spawn(executor, program_logs::send_log(args[1], args[2], channel_manager),
                          [&logged, &done](const std::exception_ptr&, manager::ChannelResult<> r) {
                            logged = std::move(r);
                            done.cancel();
                          });
    if (args.size() == 5) {
      // Runs once the line's send has queued for the manager, so the batch queues behind it.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      auto batch = numbered_frames(std::stoi(args[4]));
      co_await program_logs::send_batch_logs(args[3], batch, channel_manager);
    }
    if (!logged) co_await done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto& sent = *logged;
    print(sent ? "ok" : "error: " + sent.error().debug());
    co_return 0;
  }
  if (command == "ws" && args.size() == 2) {
    auto link = co_await brannix::platform::websocket::Connection::connect(args[1]);
    if (!link) {
      print("error: " + link.error().message);
      co_return 1;
    }
    auto first = co_await (*link)->read(std::chrono::milliseconds(50));
    print(first && !*first ? "first none" : "first something");
    auto pinged = co_await (*link)->ping();
    print(pinged ? "pinged" : "ping error: " + pinged.error().message);
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                   std::chrono::milliseconds(500));
    co_await wait.async_wait(boost::asio::use_awaitable);
    for (int i = 0; i < 10; ++i) {
      auto frame = co_await (*link)->read(std::chrono::milliseconds(200));
      if (!frame) {
        print("read error: " + frame.error().message);
        break;
      }
      print(*frame ? "frame " + std::to_string(static_cast<int>((*frame)->kind)) : "none");
    }
    co_return 0;
  }
  std::fprintf(stderr, "unknown command\n");
  co_return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return 2;
  brannix::platform::log::install(brannix::parts::constants::LOG_FILTER_LEVEL());
  boost::asio::io_context context;
  // Ends the process as soon as the call is done: a connection's reader would keep run() going.
  boost::asio::co_spawn(context, run(std::vector<std::string>(argv + 1, argv + argc)),
                        [](const std::exception_ptr& failure, int status) {
                          std::fflush(stdout);
                          std::_Exit(failure ? 3 : status);
                        });
  context.run();
  return 3;
}
