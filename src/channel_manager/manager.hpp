#pragma once
// The channel manager: one outgoing WebSocket connection per program-log channel the cloud
// grants, kept current by a refresh every 5 seconds, kept alive by pings, read for the cloud's
// acknowledgements, and used to ship a program's log lines.
//
// Locks, all first come first served: the manager lock (the AsyncMutex around the manager,
// taken by its callers, never by its own tasks), the refresh task's own lock around its second
// manager value, the channel map lock, and one lock per channel. The map is always taken before
// a channel, and no holder of a channel's lock waits for the map. Where a lock is held across
// a wait, the wait is asynchronous: no run-time worker is ever blocked.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel_manager/api_response.hpp"
#include "channel_manager/sockets.hpp"
#include "parts/shared_cells.hpp"
#include "platform/async_mutex.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/websocket.hpp"

namespace brannix::channel_manager::manager {

inline constexpr std::string_view kTarget = "brannix::channel_manager::manager";
// The only channel type the manager opens, compared byte for byte.
inline constexpr std::string_view kProgramLogChannelType = "program-log-channel";
// A program's log channel is named this prefix followed by the program id.
inline constexpr std::string_view kProgramLogChannelPrefix = "program-log-channel-";

enum class ChannelProviderErrKind : std::uint8_t {
  WebSocketConnErr,
  UnknownWebSocketTypeReturned,
  CannotSendMsgErr,
  NoChannelFound,
  NoGrants,
  TimeoutErr,
  NoAcknowledgmentErr,
  SocketErr,
};

struct ChannelProviderErr {
  ChannelProviderErrKind kind = ChannelProviderErrKind::SocketErr;
  std::string text;

  // The variant's prefix followed by the text: "No channel grants: No channel grants found.".
  [[nodiscard]] std::string display() const;
  // The variant's name and the text quoted and escaped: NoGrants("No channel grants found.").
  [[nodiscard]] std::string debug() const;

  bool operator==(const ChannelProviderErr&) const = default;
};

// The variant's name, "NoGrants".
std::string_view kind_name(ChannelProviderErrKind kind);

template <class T = void>
using ChannelResult = platform::Result<T, ChannelProviderErr>;

// Where the grants come from. Callable from any task and thread at the same time.
class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // None for every failure; an empty list for an empty array.
  virtual boost::asio::awaitable<std::optional<std::vector<api_response::ChannelGrant>>>
  get_channel_grants() = 0;
};

using SharedSocket = std::shared_ptr<platform::AsyncMutex<sockets::Socket>>;
// Keyed by the grant's channel name exactly as granted. Nothing may depend on its order.
using ChannelMap = std::unordered_map<std::string, SharedSocket>;
using SharedChannels = std::shared_ptr<platform::AsyncMutex<ChannelMap>>;

// Opens a WebSocket connection to a granted address; the manager's default is
// platform::websocket::Connection::connect, tests hand in stand-ins.
using Connector = std::function<boost::asio::awaitable<
    platform::Result<std::shared_ptr<platform::websocket::Connection>>>(std::string url)>;

// The manager's fixed periods; tests shorten them.
struct Pauses {
  // Between refreshes.
  std::chrono::milliseconds refresh{5000};
  // Before every keep-alive pass.
  std::chrono::milliseconds keep_alive{3000};
  // After each ping sent while one or two pings are unanswered, holding the map and the channel.
  std::chrono::milliseconds reposition{2000};
  // The longest wait for one frame on one channel in a message sweep.
  std::chrono::milliseconds read_window{20};
  // Before every message sweep.
  std::chrono::milliseconds sweep{5};
  // After every chunk of a batch.
  std::chrono::milliseconds chunk{10};
  // After every send of log shipping on a program's channel; paces every program behind the
  // others.
  std::chrono::milliseconds log_send{500};
};

// A channel with this many unanswered pings is removed without a further ping.
inline constexpr std::uint16_t kUnansweredPingLimit = 3;
// A batch is written in chunks of at most this many frames, each flushed once.
inline constexpr std::size_t kChunkSize = 100;
// Every write on a channel (a line, each chunk of a batch, a ping) that takes longer fails and
// ends the channel's connection: a peer that stops reading must not hold the channel and the
// locks behind it.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// The longest connection attempt, held under the channel map.
inline constexpr std::chrono::seconds kOpenTimeout{30};

class ChannelManager {
 public:
  // An empty map around `api_client`; does no input or output. Its tasks run on `pool`, and
  // the programs' position files are in `log_positions_directory`.
  ChannelManager(platform::Executor pool, std::shared_ptr<ChannelApiProvider> api_client,
                 std::string log_positions_directory, Connector connect = {}, Pauses pauses = {});

  // Called once, under the manager lock: opens every granted channel in list order (the first
  // failure ends it), then starts the keep-alive, refresh and message tasks. The tasks start
  // after a failure too, so channels come once the cloud answers.
  boost::asio::awaitable<ChannelResult<>> initialize(parts::SharedFlag program_logs_up_to_date);

  // Opens the granted channels that are not managed yet; removes nothing.
  boost::asio::awaitable<ChannelResult<>> update_managed_channels(
      parts::SharedFlag program_logs_up_to_date);

  // Opens one channel and stores it under its name, holding the map through the whole
  // connection attempt; clears the flag afterwards.
  boost::asio::awaitable<ChannelResult<>> add_managed_channel(
      const api_response::ChannelGrant& grant, parts::SharedFlag program_logs_up_to_date);

  boost::asio::awaitable<ChannelResult<std::shared_ptr<platform::websocket::Connection>>>
  get_web_socket(std::string url);

  // Each starts one task that runs for the life of the process.
  void handle_keep_alives();
  void handle_channels(parts::SharedFlag program_logs_up_to_date);
  void handle_message_processing();

  // Sends one line on the program's first channel, holding the map throughout. On a failure
  // the program's position is moved to `timestamp`.
  boost::asio::awaitable<ChannelResult<>> send_program_log(std::string program_id,
                                                           std::string log_line,
                                                           std::string timestamp);

  // Sends prepared text frames on the program's first channel in chunks of 100, each flushed
  // once and followed by a 10 ms pause, holding that channel but not the map.
  boost::asio::awaitable<ChannelResult<>> send_program_batch_logs(std::string program_id,
                                                                  std::vector<std::string> frames,
                                                                  std::string timestamp);

  [[nodiscard]] const SharedChannels& channels() const { return channels_; }
  [[nodiscard]] const Pauses& pauses() const { return pauses_; }

 private:
  platform::Executor pool_;
  std::shared_ptr<ChannelApiProvider> api_client_;
  SharedChannels channels_;
  std::string log_positions_directory_;
  Connector connect_;
  Pauses pauses_;
};

using SharedChannelManager = std::shared_ptr<platform::AsyncMutex<ChannelManager>>;

}  // namespace brannix::channel_manager::manager
