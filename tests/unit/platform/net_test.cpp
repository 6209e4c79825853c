#include "platform/net.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace brannix::platform::net {
namespace {

namespace urls = boost::urls;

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

}  // namespace
}  // namespace brannix::platform::net
