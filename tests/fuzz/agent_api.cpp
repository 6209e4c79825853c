// The agent API's replies: the authorisation (200), its refusal (401) and the device's program
// list, each read from the same body as the agent reads it.

#include "parts/api/api.hpp"
#include "records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix::parts::api;
  const auto body = brannix::fuzz::text_of(data, size);
  brannix::fuzz::check_text_and_value_agree<AuthorizeResponse>(body);
  brannix::fuzz::check_text_and_value_agree<AuthorizeError>(body);
  brannix::fuzz::check_text_and_value_agree<GetDeviceProgramsResponse>(body);
  return 0;
}
