/*
 * Reports program states to the cloud. It lists the local containers through a Docker manager and
 * fetches the device's programs from the agent API. Each remote program is paired with its
 * container's state and creation time, or marked "not-deployed" when it has no container, and the
 * list is posted. Every failure is logged and the function returns, so the caller learns nothing.
 */
#include "parts/cc/program_state.hpp"

#include "parts/api/api.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/errors.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace brannix::parts::cc::program_state {

namespace {
constexpr std::string_view kTarget = "brannix::parts::cc::program_state";
}

boost::asio::awaitable<void> send_local_program_state_to_cloud(Endpoints endpoints) {
  deploy::DockerManager manager(endpoints.log_positions_directory);
  auto local = co_await manager.list_containers();
  if (!local) {
    platform::log::error(kTarget, "Could not list the local containers: {}", local.error().message);
    co_return;
  }
  api::AgentApi agent_api(endpoints.api_base_url);
  auto remote = co_await agent_api.get_device_programs();
  if (!remote) {
    platform::log::error(kTarget,
                         "Could not get remote state, so didn't check local program state.");
    co_return;
  }
  std::vector<ProgramOverview> programs;
  for (const auto& program : *remote) {
    // The local listing is looked up by program id.
    auto found = local->find(program.id);
    if (found != local->end()) {
      programs.push_back({program.id, program.name, found->second.state, found->second.created});
    } else {
      // A program with no local container is reported with no creation time.
      programs.push_back({program.id, program.name, "not-deployed", std::nullopt});
    }
  }
  // When the device has no programs, nothing is posted.
  if (programs.empty()) co_return;
  (void)co_await push_local_programs_state_to_cloud(std::move(endpoints.api_base_url),
                                                    std::move(programs));
}

boost::asio::awaitable<platform::Result<void>> push_local_programs_state_to_cloud(
    std::string api_base_url, std::vector<ProgramOverview> programs) {
  std::string body = platform::json::to_text(
      platform::json::to_value(ProgramOverviewResponse{std::move(programs)}));
  platform::http::Client client;
  // A default-built config supplies the standard headers.
  config::AgentConfig config;
  platform::http::Request request;
  request.method = "POST";
  request.url = api::api_url(api_base_url, "/agent/authenticated/programs/report-status");
  request.headers = api::standard_headers(config);
  request.body = std::move(body);
  auto response = co_await client.send(std::move(request));
  // A transport failure is returned as it is, and only status 200 counts as success. Any other
  // status logs the coded error with the response body and returns a Status error, for example
  // "status 500".
  if (!response) co_return response.error();
  if (response->status == 200) co_return platform::Result<void>{};
  platform::log::error(kTarget, "{}. {}", errors::coded(errors::ErrorCode::LocalStateNotification),
                       platform::utf8_lossy(response->body));
  co_return platform::make_error(platform::ErrorKind::Status,
                                 "status " + std::to_string(response->status));
}

}  // namespace brannix::parts::cc::program_state
