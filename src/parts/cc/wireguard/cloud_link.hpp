#pragma once
// The WireGuard refresh's two calls to the agent API: the local-state report (the routing table)
// and the request for the interface's latest configuration. Each builds its own HTTP client and
// reads the configuration file for its headers; every outcome is logged here. Nothing of the
// configuration text is ever logged: it holds the interface's private key.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace brannix::parts::cc::wireguard {

struct CloudLinkGetWireguardConfigResponse {
  // The whole wg-quick file of the interface, in standard Base64.
  std::string wireguardConfigFile;
};

// The configuration reply's body under the record rules. An error never quotes the body.
platform::Result<CloudLinkGetWireguardConfigResponse> read_wireguard_config_response(
    std::string_view body);

// Gathers the routing table and POSTs it to "/agent/authenticated/local-state" at
// `api_base_url`. False only when the table could not be gathered (nothing was sent); a report
// the cloud refused or never got is logged and counts as done.
boost::asio::awaitable<bool> api_req_push_local_state_to_cloud(std::string api_base_url);

// GET "/agent/authenticated/cloud-link/config" at `api_base_url`. A failure is already logged.
boost::asio::awaitable<platform::Result<CloudLinkGetWireguardConfigResponse>>
api_req_get_wireguard_config(std::string api_base_url);

}  // namespace brannix::parts::cc::wireguard

namespace brannix::platform::json {

template <>
struct Record<parts::cc::wireguard::CloudLinkGetWireguardConfigResponse> {
  using T = parts::cc::wireguard::CloudLinkGetWireguardConfigResponse;
  static constexpr std::string_view name = "CloudLinkGetWireguardConfigResponse";
  static constexpr auto fields =
      std::make_tuple(field("wireguardConfigFile", &T::wireguardConfigFile));
};

}  // namespace brannix::platform::json
