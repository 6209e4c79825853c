#pragma once
// The device's routing table as the local-state report carries it, read from `ip --json route
// list`. Any failure (the tool missing or failing, output that is not a route list) is one
// failure to the caller, which then sends no report.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace brannix::parts::api::get_local_state {

// One route as the ip tool prints it; its other keys ("protocol", "scope", ...) are skipped.
struct RouteFromIpTools {
  std::string dst;
  std::optional<std::string> gateway;
  std::string dev;
};

struct LocalStateRouteEntry {
  std::string destination;
  std::optional<std::string> gateway;  // written as null when the route has none
  std::string device;
};

struct LocalState {
  std::vector<LocalStateRouteEntry> localRouteTable;
};

// The routing table from the ip tool's JSON output.
platform::Result<LocalState> local_state_from_routes(std::string_view ip_output);

boost::asio::awaitable<platform::Result<LocalState>> get_local_state();

}  // namespace brannix::parts::api::get_local_state

namespace brannix::platform::json {

template <>
struct Record<parts::api::get_local_state::RouteFromIpTools> {
  using T = parts::api::get_local_state::RouteFromIpTools;
  static constexpr std::string_view name = "RouteFromIpTools";
  static constexpr auto fields =
      std::make_tuple(field("dst", &T::dst), field("gateway", &T::gateway), field("dev", &T::dev));
};

template <>
struct Record<parts::api::get_local_state::LocalStateRouteEntry> {
  using T = parts::api::get_local_state::LocalStateRouteEntry;
  static constexpr std::string_view name = "LocalStateRouteEntry";
  static constexpr auto fields =
      std::make_tuple(field("destination", &T::destination), field("gateway", &T::gateway),
                      field("device", &T::device));
};

template <>
struct Record<parts::api::get_local_state::LocalState> {
  using T = parts::api::get_local_state::LocalState;
  static constexpr std::string_view name = "LocalState";
  static constexpr auto fields = std::make_tuple(field("localRouteTable", &T::localRouteTable));
};

}  // namespace brannix::platform::json
