#pragma once
// Log shipping's way onto a program's log channel: the tail tasks send their batches and a
// deployment's banner task its single line through the shared channel manager. Both wait their
// turn at the manager lock, send nothing when the program has no channel, and pause half a
// second after a send, which paces every program's shipping behind the others.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/log_store/log_positions.hpp"

namespace brannix::parts::cc::program_logs {

namespace manager = channel_manager::manager;
using log_store::kLogTarget;

// After every send on a program's channel, unless the manager was given another.
inline constexpr std::chrono::milliseconds kSendPause = manager::Pauses{}.log_send;

// Sends a batch of prepared frames on the program's channel. A failure is only logged; the
// manager is released before the pause, so other senders go on meanwhile.
boost::asio::awaitable<void> send_batch_logs(const std::string& program_id,
                                             const std::vector<std::string>& batch,
                                             const manager::SharedChannelManager& channel_manager);

// Sends one "<RFC 3339 time> <text>" line on the program's channel. A program without a
// channel, or a line without a space, is success with nothing sent. After a successful send the
// manager stays locked through the pause.
boost::asio::awaitable<manager::ChannelResult<>> send_log(
    std::string program_id, std::string log_line, manager::SharedChannelManager channel_manager);

}  // namespace brannix::parts::cc::program_logs
