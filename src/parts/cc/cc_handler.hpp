#pragma once
// Authentication for command and control, and the online-state checker: the only writer of the
// connection mode, which authenticates every 4 seconds and turns the agent online or
// autonomous as that succeeds or fails. The checker never ends; failures only change the mode.
// The link loops (cc_link.hpp) and the envelope (cc_envelope.hpp) belong to this module too.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "parts/cc/cc_global.hpp"
#include "parts/endpoints.hpp"
#include "platform/result.hpp"

namespace brannix::parts::cc::cc_handler {

// The period in seconds of the online-state checker.
inline constexpr std::uint16_t c2c_reconnect_time = 4;

// The command-and-control credentials a successful authentication yields.
struct ApiSocketCreds {
  std::string channel;
  std::string token;
};

// Builds an AgentApi for the API at `api_base_url` afresh and authenticates; logs nothing of its
// own.
boost::asio::awaitable<platform::Result<ApiSocketCreds>> authenticate_to_cloud(
    std::string api_base_url);

// The body of the online-state checker; runs for ever.
boost::asio::awaitable<void> periodically_check_online_state(
    cc_global::SharedConnectionMode connection_mode, Endpoints endpoints);

// The program-state reporter: every 5 seconds, while online, one report.
boost::asio::awaitable<void> send_program_state_to_cloud(
    cc_global::SharedConnectionMode connection_mode, Endpoints endpoints);

}  // namespace brannix::parts::cc::cc_handler
