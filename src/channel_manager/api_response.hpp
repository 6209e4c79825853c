#pragma once
// The cloud's answer to the channel-grant request: a JSON array of grants, each naming one
// program-log channel the agent may open.

#include <string>
#include <tuple>

#include "platform/json.hpp"

namespace brannix::channel_manager::api_response {

struct ChannelType {
  // Only "program-log-channel" is opened.
  std::string type;
  // The program whose log lines go to the channel.
  std::string programId;
};

struct ChannelGrant {
  // The channel's WebSocket address, opened exactly as granted.
  std::string url;
  // The key under which the manager keeps the channel.
  std::string channelName;
  ChannelType channelType;
};

}  // namespace brannix::channel_manager::api_response

namespace brannix::platform::json {

template <>
struct Record<channel_manager::api_response::ChannelType> {
  using T = channel_manager::api_response::ChannelType;
  static constexpr std::string_view name = "ChannelType";
  static constexpr auto fields =
      std::make_tuple(field("type", &T::type), field("programId", &T::programId));
};

template <>
struct Record<channel_manager::api_response::ChannelGrant> {
  using T = channel_manager::api_response::ChannelGrant;
  static constexpr std::string_view name = "ChannelGrant";
  static constexpr auto fields =
      std::make_tuple(field("url", &T::url), field("channelName", &T::channelName),
                      field("channelType", &T::channelType));
};

}  // namespace brannix::platform::json
