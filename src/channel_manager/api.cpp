#include "channel_manager/api.hpp"

#include <utility>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace brannix::channel_manager::api {

namespace {

constexpr std::string_view kTarget = "brannix::channel_manager::api";
constexpr std::string_view kGrantsPath = "/agent/authenticated/web-socket-channels";
// A refusal's body goes into a log line: a cloud that answers with megabytes must not make a
// line of megabytes.
constexpr std::size_t kShownBodyBytes = 1024;

}  // namespace

// The members are built in declaration order: the HTTP client, the base, then the id before
// the secret, so a configuration lacking both reports the id. The configuration goes with the
// constructor's argument.
ChannelApiClient::ChannelApiClient(parts::config::AgentConfig config, std::string base_url,
                                   std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)),
      agent_id_(config.get_agent_id()),
      agent_secret_(config.get_agent_secret()),
      timeout_(timeout) {}

boost::asio::awaitable<std::optional<std::vector<api_response::ChannelGrant>>>
ChannelApiClient::get_channel_grants() {
  platform::http::Request request;
  request.method = "GET";
  request.url = base_url_ + std::string(kGrantsPath);
  // Unlike the agent API's other calls, this one spells the identity header "Agent-ID" and,
  // having no body, sends no Content-Type.
  request.headers = {
      {"Accept", "application/json"}, {"Agent-ID", agent_id_}, {"Agent-Secret", agent_secret_}};
  request.timeout = timeout_;

  auto response = co_await client_.send(std::move(request));
  // A reply whose body cannot be read whole is judged by the status of its head.
  const auto status =
      response ? std::optional(response->status) : platform::http::reply_status(response.error());
  if (!status) {
    platform::log::debug(kTarget, "Failed to send request: {}", response.error().message);
    co_return std::nullopt;
  }
  if (*status < 200 || *status > 299) {
    // A body that cannot be read counts as empty.
    const std::string body =
        response
            ? platform::decode_text(response->body, response->header("Content-Type").value_or(""))
            : std::string();
    platform::log::debug(kTarget,
                         "Get channel grants API call failed with status: Response body: {}",
                         platform::excerpt(body, kShownBodyBytes));
    co_return std::nullopt;
  }
  if (!response) {
    platform::log::debug(kTarget, "Failed to deserialize response: {}", response.error().message);
    co_return std::nullopt;
  }
  auto grants = platform::json::parse<std::vector<api_response::ChannelGrant>>(response->body);
  if (!grants) {
    platform::log::debug(kTarget, "Failed to deserialize response: {}", grants.error().message);
    co_return std::nullopt;
  }
  co_return std::move(*grants);
}

}  // namespace brannix::channel_manager::api
