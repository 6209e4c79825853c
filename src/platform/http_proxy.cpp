// The proxy environment, kept apart from the Beast code so that it stays cheap to build.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>

#include "platform/http.hpp"
#include "platform/text.hpp"

namespace brannix::platform::http {

namespace {

// The upper-case name is tried first; a variable set to an empty string counts as unset, so an
// empty HTTP_PROXY falls back to http_proxy.
std::optional<std::string> variable(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

// ASCII-only, matching host names and scheme names; other bytes pass through unchanged.
std::string lower_case(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return result;
}

// Comparing the bytes lets "::1" and "0:0::1" name the same host.
struct IpAddress {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

// IPv4 is tried before IPv6; an IPv4 address fills four bytes and leaves the rest zero, and ==
// compares the family too.
std::optional<IpAddress> parse_ip(const std::string& text) {
  IpAddress address;
  for (int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, text.c_str(), address.bytes.data()) == 1) {
      address.family = family;
      return address;
    }
  }
  return std::nullopt;
}

// "[::1]" becomes "::1" so that it parses as an address.
std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An entry's host without its optional port; an IPv6 entry keeps its colons unless bracketed.
std::string_view entry_host(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    return close == std::string_view::npos ? entry : entry.substr(1, close - 1);
  }
  // One colon means "host:port", so "example.com:8080" gives "example.com"; more colons mean a
  // bare IPv6 address, kept whole.
  if (std::count(entry.begin(), entry.end(), ':') == 1) return entry.substr(0, entry.find(':'));
  return entry;
}

// "*.example.com", ".example.com" and "example.com." all become "example.com".
std::string_view trim_dots(std::string_view domain) {
  if (domain.starts_with("*.")) domain.remove_prefix(1);
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (domain.ends_with('.')) domain.remove_suffix(1);
  return domain;
}

bool excluded(std::string_view no_proxy, std::string_view raw_host) {
  // The host is normalised like the entries: brackets stripped, lower case and no trailing dot.
  std::string host = lower_case(strip_brackets(raw_host));
  if (!host.empty() && host.back() == '.') host.pop_back();
  const auto host_ip = parse_ip(host);

  while (true) {
    const auto comma = no_proxy.find(',');
    const std::string_view raw_entry = trim(no_proxy.substr(0, comma));
    // "*" is matched against the trimmed entry before its port is stripped, and excludes every
    // host.
    if (raw_entry == "*") return true;
    const std::string entry = lower_case(entry_host(raw_entry));
    if (!entry.empty()) {
      // IP entries match only IP hosts, by exact byte equality; a name entry never matches an IP
      // host.
      if (const auto entry_ip = parse_ip(entry)) {
        if (host_ip && *host_ip == *entry_ip) return true;
      } else if (!host_ip) {
        // "*.example.com", ".example.com" and "example.com" all name the domain and its hosts.
        const std::string_view domain = trim_dots(entry);
        // The suffix must start at a label boundary: "api.example.com" matches "example.com", but
        // "badexample.com" does not.
        if (!domain.empty() &&
            (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                host[host.size() - domain.size() - 1] == '.'))) {
          return true;
        }
      }
    }
    // The last entry has been checked; an empty or all-blank NO_PROXY excludes nothing.
    if (comma == std::string_view::npos) return false;
    no_proxy.remove_prefix(comma + 1);
  }
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
  ProxySettings settings;
  settings.http_proxy = variable("HTTP_PROXY", "http_proxy");
  settings.https_proxy = variable("HTTPS_PROXY", "https_proxy");
  settings.all_proxy = variable("ALL_PROXY", "all_proxy");
  settings.no_proxy = variable("NO_PROXY", "no_proxy");
  return settings;
}

std::optional<std::string> ProxySettings::proxy_for(std::string_view scheme,
                                                    std::string_view host) const {
  // NO_PROXY wins over every proxy variable.
  if (no_proxy && excluded(*no_proxy, host)) return std::nullopt;
  const std::string wanted = lower_case(scheme);
  // The scheme is compared case-insensitively; any scheme other than http or https gets only
  // ALL_PROXY.
  if (wanted == "https" && https_proxy) return https_proxy;
  if (wanted == "http" && http_proxy) return http_proxy;
  return all_proxy;
}

}  // namespace brannix::platform::http
