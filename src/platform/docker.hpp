#pragma once
// The client of the local Docker Engine API: HTTP/1.1 over the Engine's Unix socket, one
// connection per call, versioned paths. Every id or name travels as one percent-encoded path
// segment or query value, so no text a caller passes can address another endpoint.
//
// Time-outs: the settings' time-out covers connecting, sending and reading the response head.
// An ordinary reply's body must arrive within the same span; an image pull's progress stream
// fails only after that long without data, and a followed log has no time-out after its head
// (a quiet container is not a fault).
//
// Failures are values: an Engine answer outside 2xx has kind Status with the Engine's status in
// Error::status (see status_failure), a failure reported inside a pull's progress stream or a
// log stream has kind Stream, a reply that does not decode has kind Json; transport failures
// carry kinds such as TimedOut, ConnectionRefused, NotFound or UnexpectedEof.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace brannix::platform::docker {

struct Settings {
  // "unix://" followed by the socket's path; any other scheme fails each call, not creation.
  std::string endpoint;
  std::chrono::seconds timeout{120};
  // The "1.43" of "/v1.43/..."; empty gives unversioned paths.
  std::string api_version;
};

// $DOCKER_HOST when it names a Unix socket, else /var/run/docker.sock; 120 s.
Settings local_defaults(std::string api_version);

// One entry of the container listing, read leniently: whatever the Engine left out stays absent
// (or empty) and the caller decides whether the entry is usable.
struct ContainerSummary {
  std::string id;
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> state;
  std::optional<std::int64_t> created;
  // Absent when the Engine gave no "Labels" or null; an empty object gives an empty map.
  std::optional<std::map<std::string, std::string>> labels;
};

enum class LogStream { StdIn, StdOut, StdErr, Console };

struct LogOptions {
  bool follow = false;
  bool include_stdout = false;
  bool include_stderr = false;
  bool timestamps = false;
  // Unix seconds; each is sent only when present.
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  // The number of last lines, "all", or empty (the Engine reads empty as all).
  std::optional<std::string> tail;
};

// Takes one log item: a whole frame of a multiplexed stream, or one line (with its line break)
// of a terminal's raw stream, which is reported as Console. The bytes live only for the call.
// An error ends the stream with that error.
using LogSink = std::function<Result<void>(LogStream which, std::string_view bytes)>;

struct LogItem {
  LogStream stream = LogStream::StdOut;
  std::string bytes;
};

// What LogReader::next found: an item, the end of the log, or nothing within the wait.
struct LogEvent {
  enum class Kind { Item, End, Quiet };
  Kind kind = Kind::Quiet;
  LogItem item;
};

// A container's log, read item by item while a reader task takes it off the connection, so a
// caller can wait for the next item and for a timer at once without losing anything. The
// reader keeps a small queue and stops reading while it is full, leaving the rest in the
// Engine. Used on the executor (a strand) that opened it; destroying it drops the connection.
class LogReader {
 public:
  struct State;

  explicit LogReader(std::shared_ptr<State> state);
  LogReader(LogReader&& other) noexcept = default;
  LogReader& operator=(LogReader&& other) noexcept;
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;
  ~LogReader();

  // The next item in the log's order; End once the Engine ended the log; Quiet when `wait`
  // passed first (when both are ready at once, either may come first). A broken stream is an
  // error. After End or an error every call gives the same again.
  boost::asio::awaitable<Result<LogEvent>> next(std::chrono::steady_clock::duration wait);

 private:
  void close();

  std::shared_ptr<State> state_;
};

// What an Engine answer outside 2xx said.
struct StatusFailure {
  unsigned status = 0;
  // The "message" of the Engine's error body, or the body itself when it has none.
  std::string message;
};

// The status and Engine message of a refusal made by this client; none for any other error.
std::optional<StatusFailure> status_failure(const Error& error);

// The form log lines use for failures that are not Engine answers:
// Error { kind: "TimedOut", message: "..." }.
std::string debug_text(const Error& error);

class Client {
 public:
  // Contacts nothing and cannot fail; copies share the settings.
  explicit Client(Settings settings);

  [[nodiscard]] const Settings& settings() const { return *settings_; }

  // GET /containers/json?all=..&size=false&filters=%7B%7D
  boost::asio::awaitable<Result<std::vector<ContainerSummary>>> list_containers(bool all) const;
  // GET /containers/{id}/json
  boost::asio::awaitable<Result<boost::json::value>> inspect_container(std::string id) const;
  // POST /containers/create?name={name} with `body` as the JSON body; gives the new "Id".
  boost::asio::awaitable<Result<std::string>> create_container(std::string name,
                                                               boost::json::value body) const;
  // POST /containers/{id}/start
  boost::asio::awaitable<Result<void>> start_container(std::string id) const;
  // POST /containers/{id}/stop, leaving the grace period to the Engine.
  boost::asio::awaitable<Result<void>> stop_container(std::string id) const;
  // DELETE /containers/{id}?v=..&force=..&link=..
  boost::asio::awaitable<Result<void>> remove_container(std::string id, bool v, bool force,
                                                        bool link) const;
  // POST /images/create?fromImage={image}&fromSrc=&repo=&tag=&platform=&changes=, with
  // X-Registry-Auth when given (see registry_auth_header). Succeeds when the progress stream
  // ends without an error item.
  boost::asio::awaitable<Result<void>> create_image(std::string from_image,
                                                    std::optional<std::string> registry_auth) const;
  // GET /containers/{id}/logs?follow=..&stdout=..&stderr=..[&since=..][&until=..]
  // &timestamps=..[&tail=..]; gives the reader once the Engine has accepted the request.
  // Engines before API 1.42 label every log as a raw stream, so with those the container is
  // inspected first and its Config.Tty decides the framing.
  boost::asio::awaitable<Result<LogReader>> logs(std::string id, LogOptions options) const;

 private:
  std::shared_ptr<const Settings> settings_;
};

// The X-Registry-Auth value for a pull with a user name and password: padded base64url of
// {"username","password","auth":null,"email":null,"serveraddress","identitytoken":null,
// "registrytoken":null}. The Engine decodes the URL-safe alphabet only.
std::string registry_auth_header(std::string_view username, std::string_view password,
                                 std::string_view serveraddress);

// Cuts a log body into items as its bytes arrive, however the reads split it.
class LogDecoder {
 public:
  // Framed: the Engine's 8-byte headers (stream, three zero bytes, big-endian length). Raw: a
  // terminal's output, cut into lines.
  explicit LogDecoder(bool framed) : framed_(framed) {}

  Result<void> feed(std::string_view bytes, const LogSink& sink);
  // At the end of the body: hands on a last unterminated line; a frame cut short is an error.
  Result<void> finish(const LogSink& sink);

 private:
  Result<void> feed_framed(std::string_view bytes, const LogSink& sink);
  Result<void> feed_raw(std::string_view bytes, const LogSink& sink);

  bool framed_;
  std::string pending_;
};

}  // namespace brannix::platform::docker
