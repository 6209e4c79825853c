#pragma once
// Expected failures travel as values: a Result<T> holds either the value or an Error with a kind
// that callers branch on, a readable message, and the peer's HTTP status where one answered.
// A subsystem with an error type of its own names it as the second argument. Exceptions are
// kept for bugs.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace brannix::platform {

enum class ErrorKind : std::uint8_t {
  Other,
  Empty,
  InvalidInput,
  InvalidData,
  NotFound,
  FileNotFound,
  PermissionDenied,
  AlreadyExists,
  Interrupted,
  IsADirectory,
  NotADirectory,
  StorageFull,
  ReadOnlyFilesystem,
  TimedOut,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  ConnectionClosed,
  HostNotFound,
  UnexpectedEof,
  Http,
  Tls,
  Proxy,
  WebSocket,
  Status,
  Stream,
  Json,
  Base64,
  Utf8,
  Rfc3339,
  Timestamp,
  Process,
  Unauthorized,
};

// The kind's name as written above ("TimedOut"); some log lines show it.
std::string_view kind_name(ErrorKind kind);
// For test output.
std::ostream& operator<<(std::ostream& out, ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  // The readable text; this is what log lines show.
  std::string message;
  // The status of the peer's HTTP answer that made this error, when there was one.
  std::optional<unsigned> status;

  // The same error with "context: " before its message.
  [[nodiscard]] Error with_context(std::string_view context) const {
    return Error{kind, std::string(context) + ": " + message, status};
  }
};

inline Error make_error(ErrorKind kind, std::string message) {
  return Error{kind, std::move(message), std::nullopt};
}

template <class E>
E empty_result_error() {
  if constexpr (std::is_same_v<E, Error>) {
    return make_error(ErrorKind::Empty, "no result");
  } else {
    return E{};
  }
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  // Asio's future and channel adapters need a default; it holds no value.
  Result() : state_(std::in_place_index<1>, empty_result_error<E>()) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  [[nodiscard]] bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit

  [[nodiscard]] bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

// The error of a failed system call, with its errno's kind and text.
Error errno_error(int error_number, std::string_view context = {});

}  // namespace brannix::platform
