#include "parts/cc/wireguard/wireguard.hpp"

#include <optional>
#include <regex>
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
  const std::string interface_name = interface;
  std::vector<std::string> args{std::string("wg-quick"), std::move(action), std::move(interface)};
  auto ran = co_await platform::run_process(std::string("sudo"), std::move(args), kCaptured);
  if (!ran) co_return ran.error().message;
  if (ran->success()) co_return std::nullopt;
  co_return hide_configuration_values(platform::utf8_lossy(ran->stderr_text), interface_name);
}

}  // namespace

std::string hide_configuration_values(std::string_view text, std::string_view interface) {
  // Tried in this order at each place: wg's `quoted' input, a key's value, a bare key (44
  // Base64 characters; longer runs too).
  static const std::regex kValue(
      "`([^'\\n]*)'"
      "|([A-Za-z]*key[ \\t]*=[ \\t]*)[^ \\t\\n]+"
      "|[A-Za-z0-9+/=]{44,}",
      std::regex::ECMAScript | std::regex::icase);
  // wg-quick names the interface's file by the interface.
  const std::string own_file = "/etc/wireguard/" + std::string(interface) + ".conf";
  std::string hidden;
  auto rest = text.begin();
  using Iterator = std::regex_iterator<std::string_view::const_iterator>;
  for (Iterator found(text.begin(), text.end(), kValue), end; found != end; ++found) {
    const auto& match = *found;
    hidden.append(rest, match[0].first);
    rest = match[0].second;
    if (match[1].matched) {
      const std::string quoted = match[1].str();
      hidden += quoted == interface || quoted == own_file ? match[0].str() : "`<hidden>'";
    } else if (match[2].matched) {
      hidden += match[2].str() + "<hidden>";
    } else {
      hidden += "<hidden>";
    }
  }
  hidden.append(rest, text.end());
  return hidden;
}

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
