/*
 * Turns caller input and Engine replies into the client's forms. Names become percent-encoded path
 * segments and query values, and endpoints become checked socket paths. Listings and create
 * replies are read leniently from JSON, and refusals become Status errors whose message
 * status_failure can split again. ProgressReader and LogDecoder keep unfinished bytes in pending_
 * across reads and hand on only whole lines or frames, with kMaxItem bounding an unfinished item.
 * Each must be fed bytes in arrival order and then finished once at the end of the body.
 */
#include "platform/docker_codec.hpp"

#include <sys/un.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>
#include <utility>

#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brannix::platform::docker {

namespace {

// status_error writes this prefix and status_failure strips it, so both sides change together when
// it changes.
constexpr std::string_view kStatusPrefix = "Docker responded with status code ";
constexpr std::string_view kUnixScheme = "unix://";

// What a refusal's message starts with, ahead of the Engine's own words.
std::string status_lead(unsigned status) {
  return std::string(kStatusPrefix) + std::to_string(status) + ": ";
}

Error invalid(std::string message) {
  return make_error(ErrorKind::InvalidInput, std::move(message));
}
Error stream_failure(std::string message) {
  return make_error(ErrorKind::Stream, std::move(message));
}
Error json_failure(std::string message) { return make_error(ErrorKind::Json, std::move(message)); }

// Every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") is escaped, so "/",
// "?", "&", "=" and "%" cannot leave their segment or value; e.g. "a/b" gives "a%2Fb".
std::string encode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// Null both when the key is absent and when its value is not a string, so a wrongly typed member
// reads as missing.
const boost::json::string* string_member(const boost::json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member == nullptr ? nullptr : member->if_string();
}

// An unsigned JSON number is taken only when it fits int64, so 18446744073709551615 gives nullopt
// rather than a negative value; doubles give nullopt too.
std::optional<std::int64_t> int64_of(const boost::json::value& value) {
  if (const auto* i = value.if_int64()) return *i;
  if (const auto* u = value.if_uint64(); u != nullptr && std::in_range<std::int64_t>(*u)) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

// Each member is copied only when it has the expected type: non-string names and non-string label
// values are dropped, and a non-integer "Created" leaves created empty.
ContainerSummary summary_of(const boost::json::object& object) {
  ContainerSummary summary;
  if (const auto* id = string_member(object, "Id")) summary.id.assign(id->data(), id->size());
  if (const auto* names = object.if_contains("Names"); names != nullptr && names->is_array()) {
    auto& out = summary.names.emplace();
    for (const auto& name : names->get_array()) {
      if (const auto* text = name.if_string()) out.emplace_back(text->data(), text->size());
    }
  }
  if (const auto* state = string_member(object, "State")) {
    summary.state.emplace(state->data(), state->size());
  }
  if (const auto* created = object.if_contains("Created")) summary.created = int64_of(*created);
  if (const auto* labels = object.if_contains("Labels"); labels != nullptr && labels->is_object()) {
    auto& out = summary.labels.emplace();
    for (const auto& label : labels->get_object()) {
      if (const auto* text = label.value().if_string()) {
        out.emplace(std::string(label.key()), std::string(text->data(), text->size()));
      }
    }
  }
  return summary;
}

// One item of a pull's progress stream; the Engine reports a failed pull here, after its 200.
Result<void> check_progress(std::string_view line) {
  line = trim(line);
  // Blank lines between items pass.
  if (line.empty()) return {};
  auto item = json::parse_value(line);
  if (!item) return item.error().with_context("invalid item in the pull's progress stream");
  const auto* object = item->if_object();
  // A valid item that is not an object is not a failure.
  if (object == nullptr) return {};
  const auto* error = object->if_contains("error");
  const auto* detail = object->if_contains("errorDetail");
  // Either key, when present and not null, marks failure; errorDetail's message is preferred over
  // the "error" string.
  const bool failed =
      (error != nullptr && !error->is_null()) || (detail != nullptr && !detail->is_null());
  if (!failed) return {};
  std::string message;
  if (detail != nullptr && detail->is_object()) {
    if (const auto* text = string_member(detail->get_object(), "message")) {
      message.assign(text->data(), text->size());
    }
  }
  if (message.empty() && error != nullptr && error->is_string()) {
    message.assign(error->get_string().data(), error->get_string().size());
  }
  return stream_failure(message.empty() ? "the pull failed without a message" : message);
}

}  // namespace

// A segment of dots alone would read as "here" or "parent" to anything that normalises paths;
// escaped, it stays a name.
std::string segment(std::string_view text) {
  // Only an all-dot text is rewritten, since unreserved encoding keeps "." as is; ".." becomes
  // "%2E%2E", while "a.b" and "" go through encode.
  if (text.empty() || text.find_first_not_of('.') != std::string_view::npos) return encode(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
  return out;
}

Query& Query::text(std::string_view key, std::string_view value) {
  // The first pair opens with "?", later ones with "&"; keys go in as given, only values are
  // encoded.
  text_ += text_.empty() ? '?' : '&';
  text_ += key;
  text_ += '=';
  text_ += encode(value);
  return *this;
}

std::string version_prefix(std::string_view api_version) {
  return api_version.empty() ? std::string() : "/v" + encode(api_version);
}

// Accepts only decimal "major.minor" with nothing after: "1.41" gives false, "1.42" and "2.0"
// true, "1.42.1" and "" false, so an unreadable version counts as an older Engine.
bool labels_log_framing(std::string_view version) {
  unsigned major = 0;
  unsigned minor = 0;
  const char* end = version.data() + version.size();
  auto [after_major, major_error] = std::from_chars(version.data(), end, major);
  if (major_error != std::errc() || after_major == end || *after_major != '.') return false;
  auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, minor);
  if (minor_error != std::errc() || after_minor != end) return false;
  return major > 1 || (major == 1 && minor >= 42);
}

Result<std::string> socket_path(const std::string& endpoint) {
  if (!endpoint.starts_with(kUnixScheme)) {
    return invalid("unsupported Docker endpoint \"" + endpoint +
                   "\": only unix:// sockets are supported");
  }
  std::string path = endpoint.substr(kUnixScheme.size());
  if (path.empty()) return invalid("no socket path in the Docker endpoint \"" + endpoint + "\"");
  // sun_path must hold the path plus its terminating zero byte, hence ">=".
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return invalid("the Docker socket path \"" + path + "\" is too long");
  }
  return path;
}

// The message defaults to the trimmed body and is replaced by a string "message" of a JSON object
// body; a 404 with {"message":"No such container: x"} gives "Docker responded with status code
// 404: No such container: x" with status 404.
Error status_error(unsigned status, std::string_view body) {
  std::string message(trim(body));
  if (auto parsed = json::parse_value(body); parsed && parsed->is_object()) {
    if (const auto* text = string_member(parsed->get_object(), "message")) {
      message.assign(text->data(), text->size());
    }
  }
  Error error = make_error(ErrorKind::Status, status_lead(status) + message);
  error.status = status;
  return error;
}

Result<std::vector<ContainerSummary>> container_summaries(const boost::json::value& listing) {
  const auto* array = listing.if_array();
  // Only a non-array reply fails; non-object elements are skipped below.
  if (array == nullptr) return json_failure("the container listing is not a JSON array");
  std::vector<ContainerSummary> summaries;
  summaries.reserve(array->size());
  for (const auto& element : *array) {
    if (const auto* object = element.if_object()) summaries.push_back(summary_of(*object));
  }
  return summaries;
}

Result<std::string> created_id(const boost::json::value& reply) {
  const auto* id = reply.is_object() ? string_member(reply.get_object(), "Id") : nullptr;
  if (id == nullptr) return json_failure("the Docker Engine's create reply has no \"Id\"");
  return std::string(id->data(), id->size());
}

bool has_terminal(const boost::json::value& inspected) {
  const auto* config =
      inspected.is_object() ? inspected.get_object().if_contains("Config") : nullptr;
  const auto* flag =
      config != nullptr && config->is_object() ? config->get_object().if_contains("Tty") : nullptr;
  // A missing or non-boolean Config or Tty gives false, so the log is read as framed.
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

Result<void> ProgressReader::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t at = 0;
  for (std::size_t end; (end = pending_.find('\n', at)) != std::string::npos; at = end + 1) {
    // Whole lines are checked in order, and the first failing item ends the feed.
    auto checked = check_progress(std::string_view(pending_).substr(at, end - at));
    if (!checked) return checked;
  }
  pending_.erase(0, at);
  // Checked after the whole lines are gone, so a long run of short lines never trips the limit;
  // only the unterminated tail counts.
  if (pending_.size() > kMaxItem) return stream_failure("a progress item is too large");
  return {};
}

// The last item may lack its line break; an empty remainder passes.
Result<void> ProgressReader::finish() { return check_progress(pending_); }

std::optional<StatusFailure> status_failure(const Error& error) {
  if (error.kind != ErrorKind::Status || !error.status) return std::nullopt;
  // The readable message leads with the status; the Engine's own words follow it.
  const std::string lead = status_lead(*error.status);
  std::string_view message = error.message;
  // A message without the lead, as from a Status error made elsewhere, is returned whole.
  if (message.starts_with(lead)) message.remove_prefix(lead.size());
  return StatusFailure{*error.status, std::string(message)};
}

std::string debug_text(const Error& error) {
  const std::string_view kind = kind_name(error.kind);
  // Both parts go through JSON serialisation, so quotes and control characters in the message come
  // out escaped.
  return "Error { kind: " + json::to_text(boost::json::value(kind)) +
         ", message: " + json::to_text(boost::json::value(error.message)) + " }";
}

std::string registry_auth_header(std::string_view username, std::string_view password,
                                 std::string_view serveraddress) {
  boost::json::object object;
  object.emplace("username", boost::json::string_view(username.data(), username.size()));
  object.emplace("password", boost::json::string_view(password.data(), password.size()));
  object.emplace("auth", nullptr);
  object.emplace("email", nullptr);
  object.emplace("serveraddress",
                 boost::json::string_view(serveraddress.data(), serveraddress.size()));
  object.emplace("identitytoken", nullptr);
  object.emplace("registrytoken", nullptr);
  return base64url_encode(json::to_text(object));
}

Result<void> LogDecoder::feed(std::string_view bytes, const LogSink& sink) {
  return framed_ ? feed_framed(bytes, sink) : feed_raw(bytes, sink);
}

Result<void> LogDecoder::feed_framed(std::string_view bytes, const LogSink& sink) {
  constexpr std::size_t kHeader = 8;
  pending_.append(bytes);
  std::size_t at = 0;
  Result<void> result;
  // Runs while a whole header is buffered; a bad header or a sink error ends it, and frames
  // already handled are still erased below.
  while (result && pending_.size() - at >= kHeader) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(pending_[at + i]));
    };
    const std::uint32_t type = byte(0);
    // Checked before waiting for the payload, so a raw stream taken for a framed one fails at
    // its first bytes instead of waiting on a length made of text.
    if (type > 3) {
      result = stream_failure("invalid log frame header: stream type " + std::to_string(type));
      break;
    }
    // Big-endian length from bytes 4 to 7; bytes 00 00 01 02 give 258. Bytes 1 to 3 are not
    // checked.
    const std::size_t length = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
    if (length > kMaxItem) {
      result = stream_failure("invalid log frame header: length " + std::to_string(length));
      break;
    }
    // The payload is still incomplete, so header and partial payload stay in pending_ for the next
    // feed.
    if (pending_.size() - at - kHeader < length) break;
    const std::string_view payload(pending_.data() + at + kHeader, length);
    if (type == 3) {
      // The Engine's own failure, sent in the stream once its head has gone out.
      result = stream_failure(std::string(trim(payload)));
    } else {
      static constexpr LogStream kStreams[] = {LogStream::StdIn, LogStream::StdOut,
                                               LogStream::StdErr};
      result = sink(kStreams[type], payload);
    }
    at += kHeader + length;
  }
  pending_.erase(0, at);
  return result;
}

Result<void> LogDecoder::feed_raw(std::string_view bytes, const LogSink& sink) {
  pending_.append(bytes);
  std::size_t at = 0;
  Result<void> result;
  for (std::size_t end; result && (end = pending_.find('\n', at)) != std::string::npos;
       at = end + 1) {
    // Each line goes out with its "\n": "a\nb" sends "a\n" and keeps "b".
    result = sink(LogStream::Console, std::string_view(pending_).substr(at, end + 1 - at));
  }
  // A terminal that never ends its line still gets its output through, in pieces.
  if (result && pending_.size() - at > kMaxItem) {
    result = sink(LogStream::Console, std::string_view(pending_).substr(at));
    at = pending_.size();
  }
  pending_.erase(0, at);
  return result;
}

Result<void> LogDecoder::finish(const LogSink& sink) {
  if (pending_.empty()) return {};
  // Any leftover in framed mode, even a partial header, means a frame was cut short.
  if (framed_) return stream_failure("the log stream ended inside a frame");
  std::string rest;
  // Swapping empties pending_, so a second finish succeeds and sends nothing.
  rest.swap(pending_);
  return sink(LogStream::Console, rest);
}

}  // namespace brannix::platform::docker
