#pragma once
// What the HTTP, WebSocket and Docker Engine clients share: reading where a URL points, naming
// a URL in an error without what it may hide (userinfo, a token in the query), turning a
// transport error into an Error, and a name lookup that a deadline bounds. Included only by the
// clients' own .cpp files.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace brannix::platform::net {

using Clock = std::chrono::steady_clock;
// None: no time-out.
using Deadline = std::optional<Clock::time_point>;

struct Address {
  std::string host;  // what is resolved and checked against a certificate: no brackets
  std::string port;  // decimal, 1 to 65535
  bool ipv6 = false;

  // "host:port", an IPv6 host in brackets.
  [[nodiscard]] std::string authority() const;
};

// The host and port of `url`, `default_port` when it names none. Fails with InvalidInput for a
// missing or unusable host and a port outside 1 to 65535; the message names the URL by its
// scheme, host and path only.
Result<Address> parse_address(const boost::urls::url_view& url, std::uint16_t default_port);

// Where a request to a URL goes: for "http"/"https" and "ws"/"wss" alike.
struct Target {
  bool secure = false;
  Address address;
  // The host as written, with ":port" unless the port is the scheme's default.
  std::string host_header;
  // Path and query exactly as written; "/" for an empty path.
  std::string path_and_query;
};

// Reads `text` as an absolute URL with the scheme `plain` or `secure` (default ports 80 and
// 443). Fails with InvalidInput; a URL that does not parse is not repeated in the message,
// only the parser's reason.
Result<Target> parse_target(std::string_view text, boost::urls::scheme plain,
                            boost::urls::scheme secure);

// The kind of a transport error: refused, reset, end of stream, host not found, time-out, ...
ErrorKind kind_of(const boost::system::error_code& ec);

// "context: <what went wrong>". A stream closed by its expiry reports the time-out itself, but
// a layer above it (TLS) may turn that into an error of its own: past the deadline, any failure
// is the time-out.
Error failure(std::string_view context, const boost::system::error_code& ec,
              const Deadline& deadline = std::nullopt);
bool timed_out(const boost::system::error_code& ec, const Deadline& deadline);

// Where a host name points: its IPv4 and IPv6 addresses, each with the address's port.
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// Looks up the address's host through c-ares, /etc/hosts first and then the name servers of
// /etc/resolv.conf, without blocking the calling thread; a literal IP address needs no lookup.
// At the deadline the lookup is cancelled and all it holds (sockets, timers) is freed. `what`
// names the host in the error ("error resolving <what>: ..."); a name nobody knows is
// HostNotFound.
boost::asio::awaitable<Result<Endpoints>> resolve(Address address, std::string what,
                                                  Deadline deadline);

}  // namespace brannix::platform::net
