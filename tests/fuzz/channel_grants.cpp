// The cloud's channel-grant list, as the channel manager reads the reply's body.

#include <vector>

#include "channel_manager/api_response.hpp"
#include "records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using brannix::channel_manager::api_response::ChannelGrant;
  brannix::fuzz::check_text_and_value_agree<std::vector<ChannelGrant>>(
      brannix::fuzz::text_of(data, size));
  return 0;
}
