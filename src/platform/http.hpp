#pragma once
// The HTTP client of every cloud call: HTTPS with the peer verified against the system's CA
// certificates (SSL_CERT_FILE and SSL_CERT_DIR honoured) and its host name checked, plain HTTP
// for "http://" addresses, and the proxy environment variables. One exchange per call: no
// connection is kept, nothing is retried and no redirect is followed. Failures are values whose
// message is readable in a log line.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace brannix::platform::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  // The whole address: scheme, host, optional port, path and query, used as given.
  std::string url;
  // Sent in this order with exactly these letters, after "Host"; the client adds only "Host"
  // and, when there is a body, "Content-Length".
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Covers the whole exchange: resolving, connecting, the TLS handshake, sending and reading the
  // whole reply. None: no time-out.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ResponseHead {
  unsigned status = 0;
  std::vector<Header> headers;
  // The first value of a header, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct Response : ResponseHead {
  std::string body;
};

// Where the proxy environment sends a request. Read from the environment at each exchange.
struct ProxySettings {
  std::optional<std::string> http_proxy;   // HTTP_PROXY / http_proxy
  std::optional<std::string> https_proxy;  // HTTPS_PROXY / https_proxy
  std::optional<std::string> all_proxy;    // ALL_PROXY / all_proxy
  std::optional<std::string> no_proxy;     // NO_PROXY / no_proxy

  static ProxySettings from_environment();
  // The proxy address for a request to `host` over `scheme` ("http" or "https"), if any:
  // NO_PROXY ("*", host names, ".domain" or "domain" suffixes, IP addresses, optional ports)
  // wins, then the scheme's own variable, then ALL_PROXY.
  [[nodiscard]] std::optional<std::string> proxy_for(std::string_view scheme,
                                                     std::string_view host) const;
};

// The status code, a blank and its standard reason phrase ("404 Not Found"); the code alone
// when it has none.
std::string status_text(unsigned status);

// The status of the reply whose head a failed exchange had read before its body failed; none
// when it failed before the destination answered (a proxy's refused CONNECT included, whose
// status is the proxy's own).
std::optional<unsigned> reply_status(const Error& failure);

class Client {
 public:
  // Default settings: system CA certificates, proxies from the environment.
  Client();

  // Sends the request and reads the whole reply. A reply whose body cannot be read whole (cut
  // short, or larger than the client keeps) fails with the status of its head.
  boost::asio::awaitable<Result<Response>> send(Request request) const;

  // Takes one piece of a reply's body, which lives until the sink's awaitable ends. A sink is
  // awaited, so one that stores the body can hand the writing to the blocking pool.
  using Sink = std::function<boost::asio::awaitable<Result<void>>(std::string_view)>;

  // Judges a reply on its head: whether its body is wanted.
  using HeadCheck = std::function<bool(const ResponseHead&)>;

  // Sends the request, then hands the reply's body on piece by piece to `sink` instead of
  // keeping it; a sink error ends the exchange with that error. A head that `wanted` refuses
  // ends the exchange there: the body is never read and the connection is closed. Returns the
  // reply's head.
  boost::asio::awaitable<Result<ResponseHead>> send_streaming(Request request, Sink sink,
                                                              HeadCheck wanted = {}) const;
};

}  // namespace brannix::platform::http
