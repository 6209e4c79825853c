// Kept apart from the client so that callers of the status text need not build Beast's
// client templates.
#include <boost/beast/http/status.hpp>
#include <string>

#include "platform/http.hpp"

namespace brannix::platform::http {

std::string status_text(unsigned status) {
  namespace wire = boost::beast::http;
  const auto known = wire::int_to_status(status);
  std::string text = std::to_string(status);
  if (known == wire::status::unknown) return text;
  const auto reason = wire::obsolete_reason(known);
  return text + " " + std::string(reason.data(), reason.size());
}

}  // namespace brannix::platform::http
