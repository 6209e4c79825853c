#pragma once
// The client of the cloud's agent API: the standard headers of the authenticated calls, the
// authentication exchange, the list of the device's programs and the relay notice of the
// WireGuard refresh, at a base address its user hands in. An AgentApi is built where it is used
// (a new HTTP client, then a freshly loaded configuration) and dropped after use, so every use
// reads the configuration file again.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "parts/config.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace brannix::parts::api {

struct CommandAndControlChannelResponse {
  std::string channel;
  std::string token;
};

struct AuthorizeResponse {
  CommandAndControlChannelResponse commandAndControlChannel;
};

struct AuthorizeError {
  std::string message;
};

struct DeviceProgram {
  std::string id;
  std::string name;
  bool hardRealtime = false;
};

struct GetDeviceProgramsResponse {
  std::vector<DeviceProgram> programs;
};

// "Content-Type" and "Accept" "application/json", then "Agent-Id" and "Agent-Secret" from the
// configuration (a missing key ends the process).
std::vector<platform::http::Header> standard_headers(const config::AgentConfig& config);

// `base_url` followed by `path`.
std::string api_url(std::string_view base_url, std::string_view path);

// A request to `path` at `base_url` with the standard headers of `config` and no body.
platform::http::Request authenticated_request(std::string method, std::string_view base_url,
                                              std::string_view path,
                                              const config::AgentConfig& config);

class AgentApi {
 public:
  // At `base_url`, such as "https://api.example" (no trailing slash).
  explicit AgentApi(std::string base_url);

  // POST "/agent/authenticate" with the identity and freshly gathered system facts, bounded by
  // 30 seconds. The failure carries nothing a caller uses.
  boost::asio::awaitable<platform::Result<AuthorizeResponse>> authorize() const;

  // GET "/agent/authenticated/programs"; none when the cloud cannot be asked or refuses, or
  // gives no whole reply within `timeout` (none: it waits as long as the connection stays
  // open). A cancelled request unwinds the caller without a line.
  boost::asio::awaitable<std::optional<std::vector<DeviceProgram>>> get_device_programs(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  // POST "/agent/authenticated/relays/notify-associated-relay-changes-are-completed" with no
  // body at all. A refusal is logged and fails with "Could not notify API of completion of relay
  // changes"; a request that was not sent or answered fails with the client's error, unlogged.
  boost::asio::awaitable<platform::Result<void>> notify_relay_changes_completed() const;

  [[nodiscard]] const config::AgentConfig& config() const { return config_; }
  [[nodiscard]] const platform::http::Client& client() const { return client_; }

 private:
  std::string base_url_;
  // Built in this order: the client first, then the configuration.
  platform::http::Client client_;
  config::AgentConfig config_;
};

// The authentication body, compact, its members in this order: "agentId", "agentSecret",
// "agentVersion", "architecture", "deviceInfo", "kernelConfig", "machineId", "operatingSystem".
std::string authentication_body(const std::string& agent_id, const std::string& agent_secret,
                                const std::string& device_info, const std::string& kernel_config,
                                const std::string& machine_id, const std::string& operating_system);

}  // namespace brannix::parts::api

namespace brannix::platform::json {

template <>
struct Record<parts::api::CommandAndControlChannelResponse> {
  using T = parts::api::CommandAndControlChannelResponse;
  static constexpr std::string_view name = "CommandAndControlChannelResponse";
  static constexpr auto fields =
      std::make_tuple(field("channel", &T::channel), field("token", &T::token));
};

template <>
struct Record<parts::api::AuthorizeResponse> {
  using T = parts::api::AuthorizeResponse;
  static constexpr std::string_view name = "AuthorizeResponse";
  static constexpr auto fields =
      std::make_tuple(field("commandAndControlChannel", &T::commandAndControlChannel));
};

template <>
struct Record<parts::api::AuthorizeError> {
  using T = parts::api::AuthorizeError;
  static constexpr std::string_view name = "AuthorizeError";
  static constexpr auto fields = std::make_tuple(field("message", &T::message));
};

template <>
struct Record<parts::api::DeviceProgram> {
  using T = parts::api::DeviceProgram;
  static constexpr std::string_view name = "DeviceProgram";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("name", &T::name),
                                                 defaulted("hardRealtime", &T::hardRealtime));
};

template <>
struct Record<parts::api::GetDeviceProgramsResponse> {
  using T = parts::api::GetDeviceProgramsResponse;
  static constexpr std::string_view name = "GetDeviceProgramsResponse";
  static constexpr auto fields = std::make_tuple(field("programs", &T::programs));
};

}  // namespace brannix::platform::json
