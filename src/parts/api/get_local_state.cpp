/*
 * Builds the local-state report's route table from the output of `ip --json route list`, renaming
 * each route's dst, gateway and dev to destination, gateway and device. get_local_state checks the
 * run's outcome and that the output is UTF-8, then passes the text to local_state_from_routes.
 * local_state_from_routes can also be given captured output directly.
 */
#include "parts/api/get_local_state.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brannix::parts::api::get_local_state {

platform::Result<LocalState> local_state_from_routes(std::string_view ip_output) {
  auto routes = platform::json::parse<std::vector<RouteFromIpTools>>(ip_output);
  if (!routes) return routes.error();
  LocalState state;
  // One entry per parsed route, in the tool's order.
  state.localRouteTable.reserve(routes->size());
  for (auto& route : *routes) {
    state.localRouteTable.push_back(
        {std::move(route.dst), std::move(route.gateway), std::move(route.dev)});
  }
  return state;
}

boost::asio::awaitable<platform::Result<LocalState>> get_local_state() {
  std::vector<std::string> args{std::string("--json"), std::string("route"), std::string("list")};
  auto output = co_await platform::run_process(std::string("ip"), std::move(args));
  if (!output) co_return output.error();
  // A run that did not succeed is reported with this fixed message; the tool's output is not
  // included.
  if (!output->success()) {
    co_return platform::make_error(platform::ErrorKind::Process,
                                   "ip --json route list did not succeed");
  }
  // Checked before parsing, so the JSON parser only ever sees UTF-8 text.
  if (!platform::is_valid_utf8(output->stdout_text)) {
    co_return platform::make_error(platform::ErrorKind::InvalidData,
                                   "ip printed text that is not UTF-8");
  }
  co_return local_state_from_routes(output->stdout_text);
}

}  // namespace brannix::parts::api::get_local_state
