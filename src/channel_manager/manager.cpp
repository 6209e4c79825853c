#include "channel_manager/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "channel_manager/table.hpp"
#include "parts/log_store/log_positions.hpp"
#include "platform/interval.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace brannix::channel_manager::manager {

namespace {

std::string_view display_prefix(ChannelProviderErrKind kind) {
  switch (kind) {
    case ChannelProviderErrKind::WebSocketConnErr:
      return "WebSocket connection failed: ";
    case ChannelProviderErrKind::UnknownWebSocketTypeReturned:
      return "Unknown type of web socket returned: ";
    case ChannelProviderErrKind::CannotSendMsgErr:
      return "Cannot send message: ";
    case ChannelProviderErrKind::NoChannelFound:
      return "No channel found for the given parameter: ";
    case ChannelProviderErrKind::NoGrants:
      return "No channel grants: ";
    case ChannelProviderErrKind::TimeoutErr:
      return "Timeout error: ";
    case ChannelProviderErrKind::NoAcknowledgmentErr:
      return "No ack received error: ";
    case ChannelProviderErrKind::SocketErr:
      return "Socket error: ";
  }
  return "";
}

ChannelProviderErr no_grants() {
  return ChannelProviderErr{ChannelProviderErrKind::NoGrants, "No channel grants found."};
}

// Loads the program's position file (an unreadable one is replaced by the empty record), sets
// its refresh_tailing and saves it; a failed save is only logged, since the channel's own
// handling goes on either way.
boost::asio::awaitable<void> set_refresh_tailing(std::string program_id, std::string directory,
                                                 bool refresh_tailing) {
  using parts::log_store::LogPositions;
  auto loaded = co_await LogPositions::async_load(program_id, directory);
  LogPositions positions = loaded ? std::move(*loaded) : LogPositions::create();
  positions.refresh_tailing = refresh_tailing;
  auto saved = co_await LogPositions::async_save(std::move(positions), program_id, directory);
  if (!saved) {
    platform::log::debug(kTarget, "Error saving log positions for program {}: {}", program_id,
                         saved.error().message);
  }
}

// One pass over the map, which the caller holds throughout. Every wait inside it (a channel's
// lock, a ping's write, the re-position pause) keeps the map and the current channel held, so
// nothing reads, refreshes or sends meanwhile; the waits are asynchronous, so the worker thread
// serves other tasks.
boost::asio::awaitable<void> keep_alive_pass(ChannelMap& map, const std::string& directory,
                                             const Pauses& pauses) {
  for (auto entry = map.begin(); entry != map.end();) {
    // Keeps the channel alive until its guard is gone, even once it has left the map.
    const SharedSocket cell = entry->second;
    auto socket = co_await cell->lock();
    if (socket->pings_in_flight >= kUnansweredPingLimit) {
      platform::log::debug(kTarget, "Channel '{}' failed to respond after {} pings. Removing it.",
                           entry->first, socket->pings_in_flight);
      socket.reset();
      entry = map.erase(entry);
      continue;
    }
    if (!co_await socket->web_socket->ping()) {
      socket.reset();
      entry = map.erase(entry);
      continue;
    }
    if (socket->pings_in_flight > 0) {
      // Unanswered pings: log shipping holds its position until the cloud acknowledges again.
      co_await set_refresh_tailing(socket->program_id, directory, true);
      platform::log::debug(kTarget, "Instructed to re-position the logs for program_id {}",
                           socket->program_id);
      co_await platform::sleep_for(pauses.reposition);
    }
    ++socket->pings_in_flight;
    ++entry;
  }
}

boost::asio::awaitable<void> keep_alive_task(SharedChannels channels, std::string directory,
                                             Pauses pauses) {
  for (;;) {
    platform::log::debug(kTarget, "Pinging program channels.");
    co_await platform::sleep_for(pauses.keep_alive);
    auto map = co_await channels->lock();
    // The counts from before this pass.
    std::vector<std::vector<std::string>> rows{{"Channel", "Pings in flight"}};
    for (const auto& entry : *map) {
      auto socket = co_await entry.second->lock();
      rows.push_back({entry.first, std::to_string(socket->pings_in_flight)});
    }
    platform::log::debug(kTarget, "\n{}", table::draw(rows));
    co_await keep_alive_pass(*map, directory, pauses);
  }
}

boost::asio::awaitable<void> message_task(SharedChannels channels, std::string directory,
                                          Pauses pauses) {
  using platform::websocket::FrameKind;
  for (;;) {
    co_await platform::sleep_for(pauses.sweep);
    auto map = co_await channels->lock();
    for (const auto& entry : *map) {
      auto socket = co_await entry.second->lock();
      auto received = co_await socket->web_socket->read(pauses.read_window);
      // A failed read or an ended stream is left to the next ping, which removes the channel.
      if (!received || !received->has_value()) continue;
      socket->pings_in_flight = 0;
      switch ((*received)->kind) {
        case FrameKind::Text:
          // The cloud's acknowledgement; its text carries nothing the agent needs.
          co_await set_refresh_tailing(socket->program_id, directory, false);
          break;
        case FrameKind::Pong:
          break;
        case FrameKind::Binary:
        case FrameKind::Ping:
        case FrameKind::Close:
          platform::log::debug(kTarget, "Unsupported message type received on channel {}.",
                               entry.first);
          break;
      }
    }
  }
}

// The refresh task works on a manager value of its own behind a lock of its own, so it never
// waits for the manager lock that deployments and log shipping hold; it meets them only at the
// channel map.
boost::asio::awaitable<void> refresh_task(std::shared_ptr<platform::AsyncMutex<ChannelManager>> own,
                                          parts::SharedFlag program_logs_up_to_date,
                                          std::chrono::milliseconds period) {
  platform::Interval interval(co_await boost::asio::this_coro::executor, period);
  for (;;) {
    co_await interval.tick();
    auto manager = co_await own->lock();
    auto updated = co_await manager->update_managed_channels(program_logs_up_to_date);
    if (!updated) {
      platform::log::debug(kTarget, "Failed to update managed channels: {}",
                           updated.error().display());
    }
  }
}

}  // namespace

std::string_view kind_name(ChannelProviderErrKind kind) {
  switch (kind) {
    case ChannelProviderErrKind::WebSocketConnErr:
      return "WebSocketConnErr";
    case ChannelProviderErrKind::UnknownWebSocketTypeReturned:
      return "UnknownWebSocketTypeReturned";
    case ChannelProviderErrKind::CannotSendMsgErr:
      return "CannotSendMsgErr";
    case ChannelProviderErrKind::NoChannelFound:
      return "NoChannelFound";
    case ChannelProviderErrKind::NoGrants:
      return "NoGrants";
    case ChannelProviderErrKind::TimeoutErr:
      return "TimeoutErr";
    case ChannelProviderErrKind::NoAcknowledgmentErr:
      return "NoAcknowledgmentErr";
    case ChannelProviderErrKind::SocketErr:
      return "SocketErr";
  }
  return "";
}

std::string ChannelProviderErr::display() const {
  std::string out(display_prefix(kind));
  out += text;
  return out;
}

std::string ChannelProviderErr::debug() const {
  std::string out(kind_name(kind));
  out += '(';
  out += platform::quoted(text);
  out += ')';
  return out;
}

ChannelManager::ChannelManager(platform::Executor pool,
                               std::shared_ptr<ChannelApiProvider> api_client,
                               std::string log_positions_directory, Connector connect,
                               Pauses pauses)
    : pool_(std::move(pool)),
      api_client_(std::move(api_client)),
      channels_(std::make_shared<platform::AsyncMutex<ChannelMap>>()),
      log_positions_directory_(std::move(log_positions_directory)),
      connect_(std::move(connect)),
      pauses_(pauses) {
  if (!connect_) {
    // Both time-outs bound what the map's and the channels' holders wait for: a connection
    // attempt holds the map, and a write holds its channel (and the manager lock of a send).
    connect_ = [](std::string url) {
      return platform::websocket::Connection::connect(std::move(url), kOpenTimeout, kWriteTimeout);
    };
  }
}

boost::asio::awaitable<ChannelResult<>> ChannelManager::initialize(
    parts::SharedFlag program_logs_up_to_date) {
  ChannelResult<> outcome;
  auto grants = co_await api_client_->get_channel_grants();
  if (!grants) {
    outcome = no_grants();
  } else {
    for (const auto& grant : *grants) {
      outcome = co_await add_managed_channel(grant, program_logs_up_to_date);
      if (!outcome) break;
    }
  }
  // Started after a failure too: a device that booted without the cloud then gets its channels
  // from the refresh once the cloud answers.
  handle_keep_alives();
  handle_channels(std::move(program_logs_up_to_date));
  handle_message_processing();
  co_return outcome;
}

boost::asio::awaitable<ChannelResult<>> ChannelManager::update_managed_channels(
    parts::SharedFlag program_logs_up_to_date) {
  auto grants = co_await api_client_->get_channel_grants();
  if (!grants) co_return no_grants();
  for (const auto& grant : *grants) {
    bool managed = false;
    {
      auto map = co_await channels_->lock();
      managed = map->contains(grant.channelName);
    }
    if (managed) continue;
    platform::log::info(kTarget, "New channel with name {} discovered. Adding to managed list.",
                        grant.channelName);
    auto added = co_await add_managed_channel(grant, program_logs_up_to_date);
    if (!added) co_return added;
  }
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<>> ChannelManager::add_managed_channel(
    const api_response::ChannelGrant& grant, parts::SharedFlag program_logs_up_to_date) {
  {
    // Held through the whole connection attempt, so no other holder of the map sees a channel
    // half added.
    auto map = co_await channels_->lock();
    if (grant.channelType.type != kProgramLogChannelType) {
      co_return ChannelProviderErr{ChannelProviderErrKind::UnknownWebSocketTypeReturned,
                                   grant.channelType.type};
    }
    auto connection = co_await get_web_socket(grant.url);
    if (!connection) co_return connection.error();
    // A channel stored under the same name is replaced; its Socket drops the old connection.
    (*map)[grant.channelName] = std::make_shared<platform::AsyncMutex<sockets::Socket>>(
        sockets::Socket(grant.channelType.programId, std::move(*connection)));
  }
  // Only after the map is released: the flag's holders may be waiting for the map.
  {
    auto up_to_date = co_await program_logs_up_to_date->lock();
    *up_to_date = false;
  }
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<std::shared_ptr<platform::websocket::Connection>>>
ChannelManager::get_web_socket(std::string url) {
  // Opened from the manager's own executor, where the connection's reader then runs beside the
  // manager's tasks.
  auto connected =
      co_await boost::asio::co_spawn(pool_, connect_(std::move(url)), boost::asio::use_awaitable);
  if (!connected) {
    co_return ChannelProviderErr{ChannelProviderErrKind::WebSocketConnErr,
                                 connected.error().message};
  }
  co_return std::move(*connected);
}

void ChannelManager::handle_keep_alives() {
  platform::spawn(pool_, "channel keep-alive",
                  keep_alive_task(channels_, log_positions_directory_, pauses_));
}

void ChannelManager::handle_channels(parts::SharedFlag program_logs_up_to_date) {
  // The same provider and the same map, shared; nothing else ever locks this value's mutex.
  auto own = std::make_shared<platform::AsyncMutex<ChannelManager>>(*this);
  platform::spawn(
      pool_, "channel refresh",
      refresh_task(std::move(own), std::move(program_logs_up_to_date), pauses_.refresh));
}

void ChannelManager::handle_message_processing() {
  platform::spawn(pool_, "channel messages",
                  message_task(channels_, log_positions_directory_, pauses_));
}

}  // namespace brannix::channel_manager::manager
