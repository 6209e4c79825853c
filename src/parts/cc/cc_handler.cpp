/*
 * Authenticates against the cloud and runs two periodic tasks over the shared connection mode.
 * authenticate_to_cloud builds a new AgentApi on each call and keeps only the command-and-control
 * channel and token from the authorization. The online-state checker ticks every
 * c2c_reconnect_time seconds. A failed authentication sets the mode to Autonomous. A success sets
 * it to Online, after fetching the latest WireGuard config when the mode was Autonomous. The
 * program-state reporter reads the mode every 5 seconds and sends a program-state report only
 * while it is Online.
 */
#include "parts/cc/cc_handler.hpp"

#include <boost/asio/this_coro.hpp>

#include "parts/api/api.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/wireguard/wireguard_refresh.hpp"
#include "platform/interval.hpp"
#include "platform/log.hpp"

namespace brannix::parts::cc::cc_handler {

namespace {
constexpr std::string_view kTarget = "brannix::parts::cc::cc_handler";
}

boost::asio::awaitable<platform::Result<ApiSocketCreds>> authenticate_to_cloud(
    std::string api_base_url) {
  api::AgentApi agent_api(std::move(api_base_url));
  auto response = co_await agent_api.authorize();
  if (!response) co_return response.error();
  co_return ApiSocketCreds{std::move(response->commandAndControlChannel.channel),
                           std::move(response->commandAndControlChannel.token)};
}

boost::asio::awaitable<void> periodically_check_online_state(
    cc_global::SharedConnectionMode connection_mode, Endpoints endpoints) {
  using cc_global::ConnectionMode;
  platform::Interval interval(co_await boost::asio::this_coro::executor,
                              std::chrono::seconds(c2c_reconnect_time));
  for (;;) {
    co_await interval.tick();
    auto authenticated = co_await authenticate_to_cloud(endpoints.api_base_url);
    if (!authenticated) {
      // The mode is written as Autonomous on every failure, but the message is logged only on the
      // step from Online to Autonomous.
      auto mode = co_await connection_mode->lock();
      if (*mode == ConnectionMode::Online) {
        platform::log::info(kTarget, "Transitioning from online mode to autonomous mode.");
      }
      *mode = ConnectionMode::Autonomous;
      continue;
    }
    // The mode is read under a short lock that is released before the WireGuard refresh. The
    // Online write below takes the lock again.
    ConnectionMode was = ConnectionMode::Autonomous;
    {
      auto mode = co_await connection_mode->lock();
      was = *mode;
    }
    if (was == ConnectionMode::Autonomous) {
      platform::log::info(kTarget, "Transitioning from autonomous mode to online mode.");
      // Started before the mode is written; it runs on its own and this pass does not wait.
      co_await wireguard::get_latest_wireguard_config(endpoints);
    }
    auto mode = co_await connection_mode->lock();
    *mode = ConnectionMode::Online;
  }
}

boost::asio::awaitable<void> send_program_state_to_cloud(
    cc_global::SharedConnectionMode connection_mode, Endpoints endpoints) {
  platform::Interval interval(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
  for (;;) {
    co_await interval.tick();
    cc_global::ConnectionMode mode;
    {
      // The mode is copied out and the lock released before reporting, so a slow report does not
      // hold up the mode's other users.
      auto guard = co_await connection_mode->lock();
      mode = *guard;
    }
    if (mode == cc_global::ConnectionMode::Online) {
      co_await handle_request_program_overview_message(endpoints);
    }
  }
}

}  // namespace brannix::parts::cc::cc_handler
