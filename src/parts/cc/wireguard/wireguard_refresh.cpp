#include "parts/cc/wireguard/wireguard_refresh.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "parts/api/api.hpp"
#include "parts/cc/wireguard/cloud_link.hpp"
#include "parts/cc/wireguard/wireguard.hpp"
#include "platform/atomic_file.hpp"
#include "platform/base64.hpp"
#include "platform/blocking.hpp"
#include "platform/interval.hpp"
#include "platform/log.hpp"
#include "platform/task.hpp"

namespace brannix::parts::cc::wireguard {

namespace {

// The refresh logs as part of command and control, which starts it.
constexpr std::string_view kTarget = "brannix::parts::cc";
// The file holds the interface's private key: only its owner may read it.
constexpr mode_t kNewConfigMode = 0600;

std::tm local_time_now() {
  const std::time_t now = std::time(nullptr);
  // localtime_r need not look at the zone again once it has one: a TZ or /etc/localtime changed
  // while the agent runs counts only after tzset.
  ::tzset();
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace

bool in_quiet_window(const std::tm& local) { return local.tm_hour == 5 && local.tm_min < 3; }

boost::asio::awaitable<void> handle_request_to_get_latest_wireguard_config(Endpoints endpoints) {
  platform::log::info(kTarget, "Responding to request to get latest Wireguard config.");
  co_await get_latest_wireguard_config(std::move(endpoints));
}

boost::asio::awaitable<void> get_latest_wireguard_config(Endpoints endpoints) {
  platform::spawn(platform::pool_of(co_await boost::asio::this_coro::executor), "WireGuard refresh",
                  refresh_wireguard_config(std::move(endpoints)));
}

boost::asio::awaitable<void> refresh_wireguard_config(Endpoints endpoints) {
  // Looked at once: a refresh that starts just before the window runs to its end.
  if (in_quiet_window(local_time_now())) co_return;
  platform::log::info(kTarget, "Initiating request to get latest Wireguard config.");
  // Built now, with the configuration as it is at the start, for the relay notice at the end.
  const api::AgentApi agent_api(endpoints.api_base_url);

  if (!co_await api_req_push_local_state_to_cloud(endpoints.api_base_url)) co_return;
  auto latest = co_await api_req_get_wireguard_config(endpoints.api_base_url);
  if (!latest) co_return;
  if (!co_await update_wireguard_config(std::move(latest->wireguardConfigFile),
                                        std::move(endpoints))) {
    co_return;
  }
  (void)co_await agent_api.notify_relay_changes_completed();
}

boost::asio::awaitable<bool> update_wireguard_config(std::string config_text, Endpoints endpoints) {
  const std::string interface(WIREGUARD_INTERFACE);
  platform::log::info(kTarget, "Bringing down interface {}", interface);
  (void)co_await bring_down_wireguard_interface(interface);
  co_await platform::sleep_for(endpoints.wireguard_restart_pause);

  // The cause of a failed update is not shown: a decoding error quotes the text it met. The new
  // file goes in whole or not at all: a full file system, or another refresh writing at the
  // same time, leaves a complete file for the bring-up.
  bool written = false;
  auto decoded = platform::base64_decode(config_text);
  if (decoded) {
    const std::string& path = endpoints.wireguard_config_path;
    const std::string& content = *decoded;
    auto write = co_await platform::run_blocking(
        [&path, &content] { return platform::replace_file(path, content, kNewConfigMode); });
    written = write.has_value();
  }
  if (written) {
    platform::log::info(kTarget, "Wireguard interface configuration file updated successfully");
  } else {
    platform::log::error(kTarget, "Could not update local Wireguard interface configuration file");
  }

  platform::log::info(kTarget, "Bringing up interface {}", interface);
  const bool up = co_await bring_up_wireguard_interface(interface);
  platform::log::info(kTarget, "Ensuring packet forwarding is enabled");
  co_await enable_packet_forwarding();

  if (written && up) {
    platform::log::info(kTarget, "Wireguard interface restarted successfully");
    co_return true;
  }
  platform::log::error(kTarget, "Could not restart the local Wireguard interface");
  co_return false;
}

}  // namespace brannix::parts::cc::wireguard
