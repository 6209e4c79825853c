// The web server's HTTP/1.x side, end to end: the input is what a client sends on one
// connection (one request or several, kept alive or not). The server answers or closes, and
// whatever it sends starts with a whole response of one of its own statuses.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz.hpp"
#include "web_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  const auto input = brannix::fuzz::text_of(data, size);
  // The HTTP/2 preface belongs to the other target.
  if (input.starts_with("PRI ")) return 0;
  const auto received = brannix::fuzz::converse(input);
  if (received.empty()) return 0;

  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  boost::beast::error_code error;
  parser.put(boost::asio::buffer(received.data(), received.size()), error);
  FUZZ_CHECK(!error && parser.is_header_done());
  FUZZ_CHECK(brannix::fuzz::is_known_status(parser.get().result_int()));
  FUZZ_CHECK(parser.get().has_content_length());
  return 0;
}
