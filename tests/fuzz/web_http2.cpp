// The web server's HTTP/2 side (prior knowledge), end to end: the client's preface, then the
// input as the frames that follow it. The server answers or closes, and whatever it sends starts
// with its SETTINGS frame, as a server's connection preface must.

#include <string_view>

#include "fuzz.hpp"
#include "web_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string request(kPreface);
  request.append(brannix::fuzz::text_of(data, size));
  const auto received = brannix::fuzz::converse(request);
  if (received.empty()) return 0;

  // A frame header: 24-bit length, type 4 (SETTINGS), flags, stream 0.
  FUZZ_CHECK(received.size() >= 9);
  FUZZ_CHECK(received[3] == 4);
  FUZZ_CHECK(received.substr(5, 4) == std::string_view("\0\0\0\0", 4));
  return 0;
}
