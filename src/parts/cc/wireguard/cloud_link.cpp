/*
 * Implements the refresh's two agent API calls over HTTP with authenticated requests. The
 * local-state push gathers the routing table, sends it as JSON and returns false only when
 * gathering failed; a send failure or a non-200 reply is only logged. The configuration fetch
 * turns a transport failure, a non-200 status or an unreadable body into an error, logging each
 * before returning it. Both build their own HTTP client and read the agent configuration when
 * called.
 */
#include "parts/cc/wireguard/cloud_link.hpp"

#include <utility>

#include "parts/api/api.hpp"
#include "parts/api/get_local_state.hpp"
#include "parts/config.hpp"
#include "parts/errors.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace brannix::parts::cc::wireguard {

namespace {
constexpr std::string_view kTarget = "brannix::parts::cc::wireguard";
}

platform::Result<CloudLinkGetWireguardConfigResponse> read_wireguard_config_response(
    std::string_view body) {
  using Response = CloudLinkGetWireguardConfigResponse;
  auto read = platform::json::parse<Response>(body);
  if (read) return read;
  // The reader names an unexpected string by its text, and a bare string in place of the record
  // may well be the configuration itself.
  auto value = platform::json::parse_value(body);
  // The replacement names only the expected record, as in "invalid type: string, expected struct
  // CloudLinkGetWireguardConfigResponse", so the body never reaches the error or the logs.
  if (value && value->is_string()) {
    return platform::make_error(platform::ErrorKind::Json,
                                "invalid type: string, expected struct " +
                                    std::string(platform::json::Record<Response>::name));
  }
  // Any other failure, such as malformed JSON or a missing field, passes on as the reader reported
  // it.
  return read.error();
}

boost::asio::awaitable<bool> api_req_push_local_state_to_cloud(std::string api_base_url) {
  auto state = co_await api::get_local_state::get_local_state();
  if (!state) {
    platform::log::error(kTarget, "Could not gather the local routing table: {}",
                         state.error().message);
    co_return false;
  }
  platform::http::Client client;
  // Building the configuration reads the file now; a missing or malformed file ends the process
  // from this task.
  const config::AgentConfig config;
  auto request =
      api::authenticated_request("POST", api_base_url, "/agent/authenticated/local-state", config);
  request.body = platform::json::to_text(platform::json::to_value(*state));

  const std::string refused = errors::coded(errors::ErrorCode::LocalStateNotification);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    platform::log::error(kTarget, "{}. Error: {}", refused, response.error().message);
  } else if (response->status != 200) {
    platform::log::error(kTarget, "{} Status code of {}.", refused, response->status);
  } else {
    platform::log::info(kTarget, "Informed cloud of local system state.");
  }
  // True even when the send failed or the cloud refused it, so the refresh still goes on to fetch
  // the configuration.
  co_return true;
}

boost::asio::awaitable<platform::Result<CloudLinkGetWireguardConfigResponse>>
api_req_get_wireguard_config(std::string api_base_url) {
  platform::http::Client client;
  const config::AgentConfig config;
  auto request = api::authenticated_request("GET", api_base_url,
                                            "/agent/authenticated/cloud-link/config", config);

  const std::string failed = errors::coded(errors::ErrorCode::WireguardConfigRequest);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    platform::log::error(kTarget, "{}. Error: {}", failed, response.error().message);
    co_return response.error();
  }
  if (response->status != 200) {
    platform::log::error(kTarget, "{}. Status code of {}.", failed, response->status);
    // The status code is kept both in the text and as a value: a 404 gives kind Status, "status
    // 404", 404.
    co_return platform::Error{platform::ErrorKind::Status,
                              "status " + std::to_string(response->status), response->status};
  }
  auto read = read_wireguard_config_response(response->body);
  if (!read) {
    platform::log::error(kTarget, "Could not read the latest Wireguard config: {}",
                         read.error().message);
  }
  // On failure the caller ends the refresh without touching the interface.
  co_return read;
}

}  // namespace brannix::parts::cc::wireguard
