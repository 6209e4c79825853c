// Strict Base64, as message envelopes carry their payloads.

#include "platform/base64.hpp"

#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix::platform;
  const auto text = brannix::fuzz::text_of(data, size);

  // Decoding is strict, so whatever it accepts is the one canonical encoding of its bytes.
  if (auto decoded = base64_decode(text)) FUZZ_CHECK(base64_encode(*decoded) == text);

  // Any bytes survive the way there and back.
  auto again = base64_decode(base64_encode(text));
  FUZZ_CHECK(again && *again == text);
  return 0;
}
