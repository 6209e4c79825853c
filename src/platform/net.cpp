#include "platform/net.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <utility>

namespace brannix::platform::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace urls = boost::urls;
using boost::system::error_code;
using tcp = asio::ip::tcp;

Error invalid(std::string message) {
  return make_error(ErrorKind::InvalidInput, std::move(message));
}

// "scheme://host/path": all that an error may say about a URL. Its userinfo and its query, where
// tokens travel, stay out of every message that could reach a log line.
std::string quoted(const urls::url_view& url) {
  // Appended piece by piece: GCC 12 at -O3 takes the "\"" + scheme form for an overlapping copy.
  std::string text = "\"";
  text += url.scheme();
  text += "://";
  text += url.encoded_host();
  text += url.encoded_path();
  text += '"';
  return text;
}

}  // namespace

std::string Address::authority() const { return (ipv6 ? "[" + host + "]" : host) + ":" + port; }

Result<Address> parse_address(const urls::url_view& url, std::uint16_t default_port) {
  Address address;
  switch (url.host_type()) {
    case urls::host_type::name:
    case urls::host_type::ipv4:
      break;
    case urls::host_type::ipv6:
      address.ipv6 = true;
      break;
    default:
      return invalid("unsupported host in " + quoted(url));
  }
  address.host = url.host_address();
  if (address.host.empty()) return invalid("no host in " + quoted(url));
  unsigned long port = default_port;
  // Checked here: the parsed port number wraps around above 65535.
  if (url.has_port() && !url.port().empty()) {
    const std::string digits(url.port());
    port = digits.size() <= 5 ? std::stoul(digits) : 0;
    if (port == 0 || port > 65535) return invalid("invalid port in " + quoted(url));
  }
  address.port = std::to_string(port);
  return address;
}

Result<Target> parse_target(std::string_view text, urls::scheme plain, urls::scheme secure) {
  auto parsed = urls::parse_uri(text);
  // The text itself stays out of the message: it may hold a token or a password.
  if (!parsed) return invalid("invalid URL: it does not parse (" + parsed.error().message() + ")");
  const urls::url_view& url = *parsed;
  Target target;
  if (url.scheme_id() == secure) {
    target.secure = true;
  } else if (url.scheme_id() != plain) {
    return invalid("unsupported URL scheme \"" + std::string(url.scheme()) + "\" in " +
                   quoted(url));
  }
  const std::uint16_t default_port = target.secure ? 443 : 80;
  auto address = parse_address(url, default_port);
  if (!address) return address.error();
  target.address = std::move(*address);
  target.host_header = std::string(url.encoded_host());
  if (target.address.port != std::to_string(default_port)) {
    target.host_header += ':';
    target.host_header += target.address.port;
  }
  // Appended piece by piece, as in quoted().
  target.path_and_query = std::string(url.encoded_path());
  if (target.path_and_query.empty()) target.path_and_query.push_back('/');
  if (url.has_query()) {
    target.path_and_query += '?';
    target.path_and_query += url.encoded_query();
  }
  return target;
}

ErrorKind kind_of(const error_code& ec) {
  namespace error = asio::error;
  using boost::system::errc::errc_t;
  if (ec == beast::error::timeout) return ErrorKind::TimedOut;
  if (ec == error::connection_refused) return ErrorKind::ConnectionRefused;
  if (ec == error::connection_reset || ec == error::broken_pipe) {
    return ErrorKind::ConnectionReset;
  }
  if (ec == error::connection_aborted) return ErrorKind::ConnectionAborted;
  if (ec == error::host_not_found || ec == error::host_not_found_try_again ||
      ec == error::no_data) {
    return ErrorKind::HostNotFound;
  }
  // A Unix socket that is not there, or not ours to use.
  if (ec == errc_t::no_such_file_or_directory) return ErrorKind::NotFound;
  if (ec == errc_t::permission_denied) return ErrorKind::PermissionDenied;
  namespace http = beast::http;
  if (ec == error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return ErrorKind::UnexpectedEof;
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return ErrorKind::Http;
  }
  return ErrorKind::Other;
}

bool timed_out(const error_code& ec, const Deadline& deadline) {
  return ec == beast::error::timeout || (deadline && Clock::now() >= *deadline);
}

Error failure(std::string_view context, const error_code& ec, const Deadline& deadline) {
  if (timed_out(ec, deadline)) {
    return make_error(ErrorKind::TimedOut, std::string(context) + ": operation timed out");
  }
  return make_error(kind_of(ec), std::string(context) + ": " + ec.message());
}

}  // namespace brannix::platform::net
