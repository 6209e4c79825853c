#pragma once
// The build-log and build-status calls a deployment makes: one line of the cloud build's log,
// and marking the build failed or completed. Each call builds its own HTTP client and
// configuration. Success means the cloud replied, whatever the status; only a request that
// could not be sent is an error.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/result.hpp"

namespace brannix::parts::api::add_build_log {

// Each call goes to the agent API at `base_url`.

// Sends "[Agent] " + text as an "info" or "error" line. An error line that the cloud accepts
// is followed by marking the build failed, before this returns.
boost::asio::awaitable<platform::Result<void>> add_log_to_build_deployment(std::string base_url,
                                                                           std::string build_id,
                                                                           std::string text,
                                                                           bool is_error);

boost::asio::awaitable<platform::Result<void>> mark_build_deployment_as_failed(
    std::string base_url, std::string build_id);

boost::asio::awaitable<platform::Result<void>> mark_build_deployment_as_completed(
    std::string base_url, std::string build_id);

}  // namespace brannix::parts::api::add_build_log
