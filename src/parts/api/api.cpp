/*
 * Talks to the cloud's agent API. The free helpers build URLs by plain concatenation and attach
 * the four standard headers. AgentApi holds a base URL, an HTTP client and a configuration; each
 * method builds a request, sends it through client_ and maps the reply. authorize is the odd one
 * out: it sends no identity headers and instead puts the identity and system facts in the body,
 * reading those facts on the blocking pool. authorize and the relay notice return a Result, the
 * program list returns an optional, and a 401 body is parsed as AuthorizeError.
 */
#include "parts/api/api.hpp"

#include "parts/api/machine.hpp"
#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "parts/system_info.hpp"
#include "platform/blocking.hpp"
#include "platform/cancellation.hpp"
#include "platform/log.hpp"

namespace brannix::parts::api {

namespace {

constexpr std::string_view kTarget = "brannix::parts::api";
// Sent as the architecture in every authentication body, whatever machine the agent is running on.
constexpr std::string_view kArchitecture = "armv7";
// Only authorize sets its own timeout; the relay notice sets none.
constexpr std::chrono::seconds kAuthenticationTimeout{30};

// The coded unknown-authentication text with an "Error: " prefix, shared by the authorize and
// program-list log lines.
std::string unknown_authentication_error() {
  return "Error: " + errors::coded(errors::ErrorCode::UnknownAuthenticationError);
}

}  // namespace

std::vector<platform::http::Header> standard_headers(const config::AgentConfig& config) {
  std::vector<platform::http::Header> headers;
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Accept", "application/json");
  headers.emplace_back("Agent-Id", config.get_agent_id());
  headers.emplace_back("Agent-Secret", config.get_agent_secret());
  return headers;
}

std::string api_url(std::string_view base_url, std::string_view path) {
  std::string url(base_url);
  url += path;
  return url;
}

platform::http::Request authenticated_request(std::string method, std::string_view base_url,
                                              std::string_view path,
                                              const config::AgentConfig& config) {
  platform::http::Request request;
  request.method = std::move(method);
  request.url = api_url(base_url, path);
  request.headers = standard_headers(config);
  return request;
}

// client_ and config_ are default-built after base_url_, in their declaration order.
AgentApi::AgentApi(std::string base_url) : base_url_(std::move(base_url)) {}

std::string authentication_body(const std::string& agent_id, const std::string& agent_secret,
                                const std::string& device_info, const std::string& kernel_config,
                                const std::string& machine_id,
                                const std::string& operating_system) {
  boost::json::object body;
  body["agentId"] = agent_id;
  body["agentSecret"] = agent_secret;
  body["agentVersion"] = constants::AGENT_VERSION;
  body["architecture"] = kArchitecture;
  body["deviceInfo"] = device_info;
  body["kernelConfig"] = kernel_config;
  body["machineId"] = machine_id;
  body["operatingSystem"] = operating_system;
  return platform::json::to_text(body);
}

boost::asio::awaitable<platform::Result<AuthorizeResponse>> AgentApi::authorize() const {
  // Both read files and may end the process when the device cannot be identified.
  std::string operating_system =
      co_await platform::run_blocking([] { return get_operating_system_name(); });
  // Both reads run through run_blocking, off the pool's threads. Their failures end the process
  // inside the call, so authorize never returns an error for them.
  std::string machine_id = co_await platform::run_blocking([] { return get_machine_id(); });

  // Both fields stay empty when uname or the kernel config cannot be read. Authentication still
  // goes ahead, and those failures are logged only at debug level.
  std::string device_info;
  std::string kernel_config;
  auto uname = co_await system_info::get_uname_info();
  if (!uname) {
    platform::log::debug(kTarget, "Error fetching uname info: {}", uname.error().message);
  } else {
    device_info = uname->first;
    // The kernel config is looked up with uname's second element, so it is tried only after uname
    // succeeds.
    auto kernel = co_await system_info::get_kernel_config_async(uname->second);
    if (!kernel) {
      platform::log::debug(kTarget, "{}", kernel.error().message);
    } else {
      kernel_config = std::move(*kernel);
    }
  }

  platform::http::Request request;
  request.method = "POST";
  request.url = api_url(base_url_, "/agent/authenticate");
  // Only the two content headers are sent; the identity travels in the body instead of as Agent-Id
  // and Agent-Secret headers.
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  request.body = authentication_body(config_.get_agent_id(), config_.get_agent_secret(),
                                     device_info, kernel_config, machine_id, operating_system);
  request.timeout = kAuthenticationTimeout;

  auto response = co_await client_.send(std::move(request));
  if (!response) co_return response.error();

  if (response->status == 200) {
    // A 200 whose body does not fit AuthorizeResponse still fails, with the parser's error.
    co_return platform::json::parse<AuthorizeResponse>(response->body);
  }
  if (response->status == 401) {
    auto refusal = platform::json::parse<AuthorizeError>(response->body);
    // A 401 with an unreadable body returns the parse error rather than Unauthorized.
    if (!refusal) co_return refusal.error();
    platform::log::debug(kTarget, "Error: {}", refusal->message);
    co_return platform::make_error(platform::ErrorKind::Unauthorized, refusal->message);
  }
  // Any other status, such as 500, is logged together with the base URL and returned as a Status
  // error with the number in its text.
  platform::log::debug(kTarget, "{}, {}. Dest: {}", unknown_authentication_error(),
                       response->status, base_url_);
  co_return platform::make_error(platform::ErrorKind::Status,
                                 "unexpected status " + std::to_string(response->status));
}

boost::asio::awaitable<std::optional<std::vector<DeviceProgram>>> AgentApi::get_device_programs(
    std::optional<std::chrono::milliseconds> timeout) const {
  platform::http::Request request;
  request.method = "GET";
  request.url = api_url(base_url_, "/agent/authenticated/programs");
  request.headers = standard_headers(config_);
  // With none, the request has no time bound.
  request.timeout = timeout;

  auto response = co_await client_.send(std::move(request));
  if (!response) {
    // Checked before the log line, so a cancelled request unwinds here and logs nothing.
    co_await platform::abandon_if_cancelled();
    platform::log::error(kTarget, "{}", unknown_authentication_error());
    co_return std::nullopt;
  }
  if (response->status == 200) {
    auto programs = platform::json::parse<GetDeviceProgramsResponse>(response->body);
    // A 200 whose body does not parse gives none, and nothing is logged.
    if (!programs) co_return std::nullopt;
    co_return std::move(programs->programs);
  }
  if (response->status == 401) {
    auto refusal = platform::json::parse<AuthorizeError>(response->body);
    // The refusal's message is logged only when its body parses; either way the result is none.
    if (refusal) platform::log::error(kTarget, "Error: {}", refusal->message);
    co_return std::nullopt;
  }
  // Every other status logs the same generic line as a failed send, without the status number.
  platform::log::error(kTarget, "{}", unknown_authentication_error());
  co_return std::nullopt;
}

boost::asio::awaitable<platform::Result<void>> AgentApi::notify_relay_changes_completed() const {
  // authenticated_request leaves the body empty; this notice sends no body.
  auto request = authenticated_request(
      "POST", base_url_,
      "/agent/authenticated/relays/notify-associated-relay-changes-are-completed", config_);
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return response.error();
  if (response->status == 200) {
    platform::log::info(
        kTarget, "Informed cloud that the latest relay configuration requests have been met.");
    co_return platform::Result<void>{};
  }
  // Unlike in authorize, this line has no "Error: " prefix. The status number goes into the
  // returned Error instead of the log.
  platform::log::error(kTarget, "{}", errors::coded(errors::ErrorCode::UnknownAuthenticationError));
  co_return platform::Error{platform::ErrorKind::Status,
                            "Could not notify API of completion of relay changes",
                            response->status};
}

}  // namespace brannix::parts::api
