#include "channel_manager/manager.hpp"

#include <utility>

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
    connect_ = [](std::string url) {
      return platform::websocket::Connection::connect(std::move(url));
    };
  }
}

}  // namespace brannix::channel_manager::manager
