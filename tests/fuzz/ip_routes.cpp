// The routing table from `ip --json route list`, as the local-state report reads it.

#include "parts/api/get_local_state.hpp"
#include "records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  namespace routes = parts::api::get_local_state;
  const auto output = fuzz::text_of(data, size);
  auto state = routes::local_state_from_routes(output);
  auto listed = platform::json::parse<std::vector<routes::RouteFromIpTools>>(output);
  FUZZ_CHECK(state.has_value() == listed.has_value());
  if (!state) return 0;
  // One entry per route, in order, each with the route's own destination, gateway and device.
  FUZZ_CHECK(state->localRouteTable.size() == listed->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const auto& entry = state->localRouteTable[i];
    const auto& route = (*listed)[i];
    FUZZ_CHECK(entry.destination == route.dst && entry.gateway == route.gateway &&
               entry.device == route.dev);
  }
  fuzz::check_round_trip(*state);
  return 0;
}
