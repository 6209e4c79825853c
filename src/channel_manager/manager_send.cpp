// Putting a program's log lines onto its channel. Both operations run under the manager lock
// their callers hold, so at most one of them runs at a time; they differ in what else they
// hold. A single line keeps the map for its whole run, while a batch keeps only its channel,
// so that a long batch stalls that one channel and not every user of the map.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/log_store/log_positions.hpp"
#include "parts/log_store/payload.hpp"
#include "platform/interval.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace brannix::channel_manager::manager {

namespace {

namespace log_store = parts::log_store;

ChannelProviderErr cannot_send(std::string message) {
  return ChannelProviderErr{ChannelProviderErrKind::CannotSendMsgErr, std::move(message)};
}

ChannelProviderErr no_channel_found(std::string program_id) {
  return ChannelProviderErr{ChannelProviderErrKind::NoChannelFound, std::move(program_id)};
}

// The frame of one line; a time that does not parse fails the line like a write that fails.
boost::asio::awaitable<platform::Result<void>> send_line(platform::websocket::Connection& socket,
                                                         const std::string& log_line,
                                                         const std::string& timestamp) {
  auto payload = log_store::create_payload(log_line, timestamp);
  if (!payload) co_return payload.error();
  co_return co_await socket.send_text(platform::json::to_text(*payload));
}

}  // namespace

boost::asio::awaitable<ChannelResult<>> ChannelManager::send_program_log(std::string program_id,
                                                                         std::string log_line,
                                                                         std::string timestamp) {
  // Held until the position is stored too: the keep-alive and message tasks wait meanwhile.
  auto map = co_await channels_->lock();

  std::vector<SharedSocket> snapshot;
  snapshot.reserve(map->size());
  for (const auto& [name, channel] : *map) snapshot.push_back(channel);

  bool found = false;
  platform::Result<void> sent;
  for (const auto& handle : snapshot) {
    auto channel = co_await handle->lock();
    if (channel->program_id != program_id) continue;
    found = true;
    sent = co_await send_line(*channel->web_socket, log_line, timestamp);
    platform::log::debug(kTarget, "sent PROGRAM_LOG: {} with the timestamp: {}", log_line,
                         timestamp);
    break;
  }

  if (!found) {
    co_await log_store::update_log_position(program_id, timestamp, log_positions_directory_);
    co_return no_channel_found(std::move(program_id));
  }
  if (!sent) {
    co_await log_store::update_log_position(std::move(program_id), std::move(timestamp),
                                            log_positions_directory_);
    co_return cannot_send(sent.error().message);
  }
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<>> ChannelManager::send_program_batch_logs(
    std::string program_id, std::vector<std::string> frames, std::string timestamp) {
  std::vector<std::string> names;
  {
    auto map = co_await channels_->lock();
    names.reserve(map->size());
    for (const auto& [name, channel] : *map) names.push_back(name);
  }

  const std::size_t count = frames.size();
  for (const auto& name : names) {
    SharedSocket handle;
    {
      auto map = co_await channels_->lock();
      const auto found = map->find(name);
      if (found == map->end()) continue;
      handle = found->second;
    }

    // The channel stays locked through every chunk and pause, without the map.
    auto channel = co_await handle->lock();
    if (channel->program_id != program_id) continue;

    platform::Result<void> sent;
    for (std::size_t start = 0; start < count; start += kChunkSize) {
      const std::size_t end = std::min(count, start + kChunkSize);
      std::vector<std::string> chunk(
          std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(start)),
          std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(end)));
      sent = co_await channel->web_socket->send_texts(std::move(chunk));
      if (!sent) break;
      co_await platform::sleep_for(pauses_.chunk);
    }
    platform::log::debug(kTarget, "Sent {} logs for batching.", count);
    channel.reset();

    if (!sent) {
      co_await log_store::update_log_position(std::move(program_id), std::move(timestamp),
                                              log_positions_directory_);
      co_return cannot_send(sent.error().message);
    }
    co_return ChannelResult<>{};
  }

  co_await log_store::update_log_position(program_id, std::move(timestamp),
                                          log_positions_directory_);
  co_return no_channel_found(std::move(program_id));
}

}  // namespace brannix::channel_manager::manager
