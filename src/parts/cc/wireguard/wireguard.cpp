#include "parts/cc/wireguard/wireguard.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "parts/errors.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brannix::parts::cc::wireguard {

namespace {

constexpr std::string_view kTarget = "brannix::parts::cc::wireguard";

using platform::ProcessOptions;
// The check alone keeps the agent's standard input; the sudo commands read the null device.
// Standard output of wg-quick is captured only to drain it: nothing looks at it.
constexpr ProcessOptions kCheck{
    .stdin_mode = ProcessOptions::Stdin::Inherit, .capture_stdout = false, .capture_stderr = false};
constexpr ProcessOptions kCaptured{
    .stdin_mode = ProcessOptions::Stdin::Null, .capture_stdout = true, .capture_stderr = true};
constexpr ProcessOptions kDiscarded{
    .stdin_mode = ProcessOptions::Stdin::Null, .capture_stdout = false, .capture_stderr = false};

// Runs "sudo wg-quick <action> <interface>". None when it succeeded; otherwise what its log line
// shows: the error's text when it could not be run, else its standard error as it was written.
boost::asio::awaitable<std::optional<std::string>> wg_quick(std::string action,
                                                            std::string interface) {
  // Strings built ahead of the co_await: g++ 12 rejects a literal handed to a by-value string
  // parameter of an awaited call ("array used as initializer").
  std::vector<std::string> args{std::string("wg-quick"), std::move(action), std::move(interface)};
  auto ran = co_await platform::run_process(std::string("sudo"), std::move(args), kCaptured);
  if (!ran) co_return ran.error().message;
  if (ran->success()) co_return std::nullopt;
  co_return platform::utf8_lossy(ran->stderr_text);
}

}  // namespace

boost::asio::awaitable<bool> bring_down_wireguard_interface(std::string interface) {
  std::vector<std::string> check_args{std::string("link"), std::string("show"), interface};
  auto check = co_await platform::run_process(std::string("ip"), std::move(check_args), kCheck);
  if (!check) {
    platform::log::error(kTarget, "{}. Checked for interface {}",
                         errors::coded(errors::ErrorCode::WireguardInterfaceCheck), interface);
  }
  if (!check || !check->success()) {
    platform::log::info(kTarget, "Could not find interface {} to bring down.", interface);
    co_return false;
  }
  auto failure = co_await wg_quick("down", std::move(interface));
  if (failure) {
    platform::log::error(kTarget, "{}. {}", errors::coded(errors::ErrorCode::WireguardDown),
                         *failure);
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> bring_up_wireguard_interface(std::string interface) {
  auto failure = co_await wg_quick("up", std::move(interface));
  if (failure) {
    platform::log::error(kTarget, "{}. {}", errors::coded(errors::ErrorCode::WireguardUp),
                         *failure);
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> enable_packet_forwarding() {
  std::vector<std::string> args{std::string("sysctl"), std::string("net.ipv4.ip_forward=1")};
  auto ran = co_await platform::run_process(std::string("sudo"), std::move(args), kDiscarded);
  if (ran && ran->success()) {
    platform::log::info(kTarget, "Kernel packet forwarding enabled");
  } else {
    platform::log::error(kTarget, "Could not enable kernel packet forwarding (second layer)");
  }
}

}  // namespace brannix::parts::cc::wireguard
