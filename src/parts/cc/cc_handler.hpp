#pragma once
// Authentication for command and control, and the online-state checker: the only writer of the
// connection mode, which authenticates every 4 seconds and turns the agent online or
// autonomous as that succeeds or fails. The checker never ends; failures only change the mode.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "parts/cc/cc_global.hpp"
#include "platform/async_mutex.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/websocket.hpp"

namespace brannix::parts::cc::cc_handler {

// The command-and-control credentials a successful authentication yields.
struct ApiSocketCreds {
  std::string channel;
  std::string token;
};

// Builds an AgentApi afresh and authenticates; logs nothing of its own.
boost::asio::awaitable<platform::Result<ApiSocketCreds>> authenticate_to_cloud();

// The body of the online-state checker; runs for ever.
boost::asio::awaitable<void> periodically_check_online_state(
    cc_global::SharedConnectionMode connection_mode);

// The program-state reporter: every 5 seconds, while online, one report.
boost::asio::awaitable<void> send_program_state_to_cloud(
    cc_global::SharedConnectionMode connection_mode);

// The command-and-control link. Three tasks share it while the mode is online: ping_loop keeps
// it alive and drops a dead one, reconnect_loop opens one whenever the slot is empty, and
// consumer_loop reads frames and has each command carried out and acknowledged. They lock the
// connection mode, then the socket slot, then the lost-pings count, and hold them across the
// waits named below; every other user of the connection mode queues behind them.

// The link is dropped when more pings than this went unanswered.
inline constexpr std::uint16_t MAX_LOST_PINGS = 3;
inline constexpr std::uint16_t RECEIVER_QUEUE_SIZE = 50;

using SharedSocket =
    std::shared_ptr<platform::AsyncMutex<std::shared_ptr<platform::websocket::Connection>>>;
using SharedLostPings = std::shared_ptr<platform::AsyncMutex<std::uint16_t>>;

// Creates the empty slot and the count, spawns the three loops on `pool`, and ends.
boost::asio::awaitable<void> start_vorn_worker_loop(platform::Executor pool,
                                                    cc_global::SharedConnectionMode connection_mode,
                                                    cc_global::SharedFlag program_logs_up_to_date);

boost::asio::awaitable<void> ping_loop(cc_global::SharedConnectionMode connection_mode,
                                       SharedSocket c2c_socket, SharedLostPings lost_pings);
boost::asio::awaitable<void> reconnect_loop(cc_global::SharedConnectionMode connection_mode,
                                            SharedSocket c2c_socket, SharedLostPings lost_pings);
boost::asio::awaitable<void> consumer_loop(cc_global::SharedConnectionMode connection_mode,
                                           SharedSocket c2c_socket, SharedLostPings lost_pings,
                                           cc_global::SharedFlag program_logs_up_to_date);

// The broker URL for these credentials: the base, "/", the channel, "/", the subscription
// name, then the three query pairs, form-urlencoded.
std::string c2c_socket_url(const ApiSocketCreds& creds, const std::string& subscription);

// 10 letters and digits, drawn afresh for every connection.
std::string new_subscription_name();

// Opens the link; none on failure (logged).
boost::asio::awaitable<std::shared_ptr<platform::websocket::Connection>> create_web_socket_client(
    ApiSocketCreds creds);

// One frame of the broker.
struct MessageEnvelope {
  std::string messageId;
  std::string payload;

  // The command text: "payload" as strict standard Base64, then as UTF-8.
  [[nodiscard]] platform::Result<std::string> decode_payload() const;
};

// {"ack":true,"messageId":"<id>"}
std::string acknowledgement(const std::string& message_id);

// Unwraps a text frame, has its command carried out, and acknowledges it on `connection`
// afterwards unless the command says otherwise.
boost::asio::awaitable<void> pre_prepare_message_proc(
    std::string text, std::shared_ptr<platform::websocket::Connection> connection,
    cc_global::SharedFlag program_logs_up_to_date);

}  // namespace brannix::parts::cc::cc_handler

namespace brannix::platform::json {

template <>
struct Record<parts::cc::cc_handler::MessageEnvelope> {
  using T = parts::cc::cc_handler::MessageEnvelope;
  static constexpr std::string_view name = "MessageEnvelope";
  static constexpr auto fields =
      std::make_tuple(field("messageId", &T::messageId), field("payload", &T::payload));
};

}  // namespace brannix::platform::json
