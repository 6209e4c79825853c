#pragma once
// The WireGuard cloud-link refresh: tell the cloud the routing table, fetch the interface's
// latest configuration, restart the interface with it and, when that worked, tell the cloud the
// relay changes are in place. Each refresh is a detached task of its own, started by the
// "wireguard:let-latest-config" command or by a change to online; it takes no lock and shares
// nothing, so refreshes may overlap. Its failures are logged and end only that refresh.

#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <string>

#include "parts/endpoints.hpp"

namespace brannix::parts::cc::wireguard {

// Logs that the command arrived and starts a refresh; returns at once.
boost::asio::awaitable<void> handle_request_to_get_latest_wireguard_config(Endpoints endpoints);

// Starts a refresh on a strand of its own of the caller's pool; returns at once. Nobody waits
// for it or learns its outcome.
boost::asio::awaitable<void> get_latest_wireguard_config(Endpoints endpoints);

// One refresh from start to end: the body of the task get_latest_wireguard_config starts.
boost::asio::awaitable<void> refresh_wireguard_config(Endpoints endpoints);

// Takes the interface down, waits the restart pause, writes the decoded `config_text` (standard
// Base64) to the configuration file, brings the interface up and enables forwarding. True only
// when the file was written and the interface came up.
boost::asio::awaitable<bool> update_wireguard_config(std::string config_text, Endpoints endpoints);

// From 05:00:00 to 05:03:00 (exclusive) of the device's local time no refresh runs.
bool in_quiet_window(const std::tm& local);

}  // namespace brannix::parts::cc::wireguard
