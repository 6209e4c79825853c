#pragma once
// The program-state report: the cloud's list of the device's programs joined with the local
// containers, posted to the agent API. Every pass builds its own clients and reports in full.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "parts/endpoints.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace brannix::parts::cc::program_state {

struct ProgramOverview {
  std::string id;
  std::string name;
  std::string state;  // the container's state, or "not-deployed"
  std::optional<std::int64_t> createdAt;
};

struct ProgramOverviewResponse {
  std::vector<ProgramOverview> programs;
};

// One pass; its failures are logged where they happen and go no further.
boost::asio::awaitable<void> send_local_program_state_to_cloud(Endpoints endpoints);

// Posts the report to the agent API at `api_base_url`.
boost::asio::awaitable<platform::Result<void>> push_local_programs_state_to_cloud(
    std::string api_base_url, std::vector<ProgramOverview> programs);

}  // namespace brannix::parts::cc::program_state

namespace brannix::platform::json {

template <>
struct Record<parts::cc::program_state::ProgramOverview> {
  using T = parts::cc::program_state::ProgramOverview;
  static constexpr std::string_view name = "ProgramOverview";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("state", &T::state),
                      field("createdAt", &T::createdAt));
};

template <>
struct Record<parts::cc::program_state::ProgramOverviewResponse> {
  using T = parts::cc::program_state::ProgramOverviewResponse;
  static constexpr std::string_view name = "ProgramOverviewResponse";
  static constexpr auto fields = std::make_tuple(field("programs", &T::programs));
};

}  // namespace brannix::platform::json
