#pragma once
// The command dispatch: one decoded command text of the cloud becomes work on the device. The
// command's "type" picks the handler, which runs to its end before the dispatch returns (the
// WireGuard one only starts its refresh); every outcome is logged here or by the handler,
// nothing is reported to the caller.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/endpoints.hpp"

namespace brannix::parts::cc {

// One program-state report, at once.
boost::asio::awaitable<void> handle_request_program_overview_message(Endpoints endpoints);

// Reads the manifest and runs the deployment to its end.
boost::asio::awaitable<void> handle_deployment_advise_message(
    boost::json::value data, channel_manager::manager::SharedChannelManager channel_manager,
    cc_global::SharedFlag program_logs_up_to_date, Endpoints endpoints);

boost::asio::awaitable<void> parse_and_switch_message(
    std::string text, cc_global::SharedFlag program_logs_up_to_date,
    channel_manager::manager::SharedChannelManager channel_manager, Endpoints endpoints);

}  // namespace brannix::parts::cc
