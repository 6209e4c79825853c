// The WireGuard configuration reply of the agent API. Its body holds the interface's private
// key, so no error may quote it: a wg-quick file has "=" on every line, and no error message
// of the reader has one of its own.

#include "parts/cc/wireguard/cloud_link.hpp"
#include "records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  const auto body = fuzz::text_of(data, size);
  auto reply = parts::cc::wireguard::read_wireguard_config_response(body);
  if (reply) {
    fuzz::check_round_trip(*reply);
  } else {
    FUZZ_CHECK(reply.error().message.find('=') == std::string::npos);
  }
  return 0;
}
