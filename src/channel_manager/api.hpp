#pragma once
// The client that asks the cloud's agent API which program-log channels the agent may open.
// Unlike every other user of the configuration, it reads the agent's identity once, when it is
// built, and keeps it for the life of the process.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/api_response.hpp"
#include "channel_manager/manager.hpp"
#include "parts/config.hpp"
#include "platform/http.hpp"

namespace brannix::channel_manager::api {

class ChannelApiClient final : public manager::ChannelApiProvider {
 public:
  // Reads the agent id and secret from `config`, which it then drops; a missing key ends the
  // process. `base_url` is the agent API's HTTPS base, without a trailing slash. `timeout`
  // bounds each grant request; only tests choose another.
  ChannelApiClient(parts::config::AgentConfig config, std::string base_url,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // GET <base>/agent/authenticated/web-socket-channels, bounded by the time-out, no retry. Every
  // failure is logged at Debug and gives none.
  boost::asio::awaitable<std::optional<std::vector<api_response::ChannelGrant>>>
  get_channel_grants() override;

 private:
  platform::http::Client client_;
  std::string base_url_;
  std::string agent_id_;
  std::string agent_secret_;
  std::chrono::milliseconds timeout_;
};

}  // namespace brannix::channel_manager::api
