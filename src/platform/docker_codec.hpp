#pragma once
// The Docker Engine client's pure half: request paths and queries, the Engine's replies read
// into values (refusals, listings, a pull's progress) and log streams cut into items. Nothing
// here does I/O, so it builds quickly and is tested alone; docker.cpp does the talking.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/docker.hpp"
#include "platform/result.hpp"

namespace brannix::platform::docker {

// The Engine cuts log messages at 16 KiB and progress items are small: an item far larger is a
// misread stream, and holding it would only exhaust memory.
constexpr std::size_t kMaxItem = std::size_t{8} << 20;

// One id or name as a single path segment: everything but the unreserved characters escaped,
// and a segment of dots alone escaped too.
std::string segment(std::string_view text);

// "?key=value&..." with each value percent-encoded as one query value.
class Query {
 public:
  Query& text(std::string_view key, std::string_view value);
  Query& flag(std::string_view key, bool value) { return text(key, value ? "true" : "false"); }
  Query& number(std::string_view key, std::int64_t value) {
    return text(key, std::to_string(value));
  }
  [[nodiscard]] const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// "/v1.43" for "1.43"; empty for no version.
std::string version_prefix(std::string_view api_version);

// Engines label a log's framing in its Content-Type only from API 1.42 on.
bool labels_log_framing(std::string_view api_version);

// The socket path of a "unix://" endpoint; InvalidInput for anything else.
Result<std::string> socket_path(const std::string& endpoint);

// An answer outside 2xx: kind Status, the status in Error::status, and the "message" of the
// Engine's error body (or the body itself when it has none).
Error status_error(unsigned status, std::string_view body);

// The container listing, read leniently (see ContainerSummary); an entry that is not an object
// is left out.
Result<std::vector<ContainerSummary>> container_summaries(const boost::json::value& listing);

// The "Id" of a create reply.
Result<std::string> created_id(const boost::json::value& reply);

// Whether an inspected container has a terminal (Config.Tty), which makes its log raw.
bool has_terminal(const boost::json::value& inspected);

// Reads a pull's progress stream as its bytes arrive: one JSON item per line, and the Engine
// reports a failed pull in an item, after its 200.
class ProgressReader {
 public:
  // A failure item ends the pull with kind Stream; an item that does not decode, with Json.
  Result<void> feed(std::string_view bytes);
  // At the end of the body: the last item may lack its line break.
  Result<void> finish();

 private:
  std::string pending_;
};

}  // namespace brannix::platform::docker
