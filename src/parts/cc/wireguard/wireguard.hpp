#pragma once
// The WireGuard interface's system commands: the existence check and wg-quick's bring-down,
// wg-quick's bring-up, and the kernel's IPv4 forwarding, each a child program awaited on a
// thread of its own (platform/process.hpp) so no run-time worker waits on it. They keep no state
// and hold no lock; every failure is logged here and reported to the caller as false, never
// retried.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace brannix::parts::cc::wireguard {

// The WireGuard interface of the cloud link.
inline constexpr std::string_view WIREGUARD_INTERFACE = "korvane0";

// wg-quick's standard error made fit for a log line: wg-quick echoes the commands and hooks it
// runs and wg quotes the configuration line it rejects, so every value a configuration line can
// carry becomes "<hidden>": a quoted input (but `interface` and its own file, which the agent
// named), the value of any "...Key = value" pair, and any Base64 run as long as a key. The rest
// of each line stays.
std::string hide_configuration_values(std::string_view text, std::string_view interface);

// True only when `interface` exists and "sudo wg-quick down" took it down.
boost::asio::awaitable<bool> bring_down_wireguard_interface(std::string interface);

// True when "sudo wg-quick up" brought `interface` up.
boost::asio::awaitable<bool> bring_up_wireguard_interface(std::string interface);

// "sudo sysctl net.ipv4.ip_forward=1"; the outcome is only logged.
boost::asio::awaitable<void> enable_packet_forwarding();

}  // namespace brannix::parts::cc::wireguard
