/*
 * Tests URL handling in the network layer. parse_target, given the plain and secure schemes a
 * client accepts, yields an Address, a Host header value and the request target. The errors from
 * http::Client::send and websocket::Connection::connect must name the URL without its userinfo or
 * query. The second suite runs every URL through both clients, each call driven to completion by
 * run_to_end.
 */
#include "platform/net.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "platform/http.hpp"
#include "platform/websocket.hpp"
#include "run_to_end.hpp"

namespace brannix::platform::net {
namespace {

namespace urls = boost::urls;

// A nullopt address means the URL must be refused with InvalidInput.
struct TargetCase {
  const char* name;
  std::string url;
  // Expected: host, port, IPv6, Host header, path and query; or none when refused.
  std::optional<Address> address;
  std::string host_header{};
  std::string path_and_query{};
  bool secure = false;
};

void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name << " (" << c.url << ")"; }

class NetTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(NetTarget, ReadsWhereTheUrlPoints) {
  const auto& c = GetParam();
  // Each client names its own two schemes; "ws..." cases are the WebSocket client's.
  const bool web_socket = c.url.starts_with("ws");
  auto target = web_socket ? parse_target(c.url, urls::scheme::ws, urls::scheme::wss)
                           : parse_target(c.url, urls::scheme::http, urls::scheme::https);
  if (!c.address) {
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().kind, ErrorKind::InvalidInput);
    return;
  }
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(target->secure, c.secure);
  EXPECT_EQ(target->address.host, c.address->host);
  EXPECT_EQ(target->address.port, c.address->port);
  EXPECT_EQ(target->address.ipv6, c.address->ipv6);
  EXPECT_EQ(target->host_header, c.host_header);
  EXPECT_EQ(target->path_and_query, c.path_and_query);
}

// A default port, explicit or empty, is left out of the Host header but still filled into the
// Address. An IPv6 host loses its brackets in the Address and keeps them in the Host header.
// Percent encoding is kept and the fragment dropped. The port 4294967376 is 2^32 + 80 and must not
// wrap around to 80.
INSTANTIATE_TEST_SUITE_P(
    Urls, NetTarget,
    testing::Values(TargetCase{"http_default_port", "http://example.com/a?b=c",
                               Address{"example.com", "80", false}, "example.com", "/a?b=c"},
                    TargetCase{"https_default_port", "https://example.com",
                               Address{"example.com", "443"}, "example.com", "/", true},
                    TargetCase{"explicit_default_port_left_out", "wss://example.com:443/x",
                               Address{"example.com", "443"}, "example.com", "/x", true},
                    TargetCase{"other_port_kept", "ws://127.0.0.1:8080/",
                               Address{"127.0.0.1", "8080"}, "127.0.0.1:8080", "/"},
                    TargetCase{"ipv6_host_without_brackets", "http://[::1]:8443/p",
                               Address{"::1", "8443", true}, "[::1]:8443", "/p"},
                    TargetCase{"userinfo_not_in_host_header", "https://user:pw@example.com/",
                               Address{"example.com", "443"}, "example.com", "/", true},
                    TargetCase{"empty_port_is_default", "http://example.com:/",
                               Address{"example.com", "80"}, "example.com", "/"},
                    TargetCase{"encoding_kept_fragment_dropped", "ws://h/a%2Fb?t=a%26b#f",
                               Address{"h", "80"}, "h", "/a%2Fb?t=a%26b"},
                    TargetCase{"port_zero", "http://example.com:0/", std::nullopt},
                    TargetCase{"port_above_range", "ws://example.com:65536/", std::nullopt},
                    TargetCase{"port_that_wraps", "ws://example.com:4294967376/", std::nullopt},
                    TargetCase{"other_scheme", "wsx://example.com/", std::nullopt},
                    TargetCase{"web_socket_scheme_to_the_http_client", "h+ws://example.com/",
                               std::nullopt},
                    TargetCase{"no_host", "http:///path", std::nullopt},
                    TargetCase{"relative", "example.com/path", std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// No error a client gives about a URL may hold its userinfo or its query, where tokens travel.
struct SecretCase {
  const char* name;
  // "{scheme}" stands for the client's plain scheme, "{port}" for a port nobody listens on.
  std::string url;
  std::string message;
  // Only the start of the message is checked: the rest is the URL parser's reason.
  bool prefix_only = false;
};

void PrintTo(const SecretCase& c, std::ostream* out) { *out << c.name << " (" << c.url << ")"; }

class NetSecrets : public testing::TestWithParam<SecretCase> {};

// Binds an ephemeral loopback port and returns it once the acceptor closes, leaving no listener
// there.
unsigned short closed_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Each search restarts from the beginning; this ends because no replacement contains a
// placeholder.
std::string filled(std::string text, const std::string& scheme, unsigned short port) {
  for (const auto& [field, value] : {std::pair<std::string, std::string>{"{scheme}", scheme},
                                     {"{port}", std::to_string(port)}}) {
    for (auto at = text.find(field); at != std::string::npos; at = text.find(field)) {
      text.replace(at, field.size(), value);
    }
  }
  return text;
}

TEST_P(NetSecrets, ErrorsNameTheUrlWithoutUserinfoOrQuery) {
  const auto& c = GetParam();
  const unsigned short port = closed_port();
  // The same case runs once per client, each with its own plain scheme filled in.
  for (const std::string scheme : {"http", "ws"}) {
    SCOPED_TRACE(scheme);
    const std::string url = filled(c.url, scheme, port);
    std::string message;
    if (scheme == "http") {
      http::Request request;
      request.url = url;
      const http::Client client;
      auto response = testing_support::run_to_end(client.send(std::move(request)));
      ASSERT_FALSE(response);
      message = response.error().message;
    } else {
      auto link = testing_support::run_to_end(websocket::Connection::connect(url));
      ASSERT_FALSE(link);
      message = link.error().message;
    }
    // No part of the userinfo, query or fragment, all marked SECRET, may appear anywhere in the
    // message.
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    const std::string expected = filled(c.message, scheme, port);
    EXPECT_EQ(c.prefix_only ? message.substr(0, expected.size()) : message, expected);
  }
}

// Where the URL does not parse, none of it is echoed back. Otherwise it is shown with userinfo,
// port, query and fragment removed. A refused connection names only the host and port.
INSTANTIATE_TEST_SUITE_P(
    Urls, NetSecrets,
    testing::Values(
        SecretCase{"does_not_parse", "{scheme}://exa mple.com/c?token=SECRET",
                   "invalid URL: it does not parse (", true},
        SecretCase{"userinfo_does_not_parse", "{scheme}://us er:SECRET@example.com/c?token=SECRET",
                   "invalid URL: it does not parse (", true},
        SecretCase{"not_absolute", "/c?token=SECRET", "invalid URL: it does not parse (", true},
        SecretCase{"port_too_large", "{scheme}://SECRET:SECRET@127.0.0.1:99999/c/d?token=SECRET",
                   "invalid port in \"{scheme}://127.0.0.1/c/d\""},
        SecretCase{"port_zero", "{scheme}://127.0.0.1:0/c?token=SECRET#SECRET",
                   "invalid port in \"{scheme}://127.0.0.1/c\""},
        SecretCase{"no_host", "{scheme}://SECRET@:8080/c?token=SECRET",
                   "no host in \"{scheme}:///c\""},
        SecretCase{"unsupported_host", "{scheme}://[v1.x]/c?token=SECRET",
                   "unsupported host in \"{scheme}://[v1.x]/c\""},
        SecretCase{"other_scheme", "gopher://SECRET@127.0.0.1/c?token=SECRET",
                   "unsupported URL scheme \"gopher\" in \"gopher://127.0.0.1/c\""},
        SecretCase{"refused", "{scheme}://SECRET:SECRET@127.0.0.1:{port}/c?token=SECRET",
                   "error connecting to 127.0.0.1:{port}: Connection refused"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace brannix::platform::net
