#pragma once
// Expected failures travel as values: a Result<T> holds either the value or an Error with a kind
// and a readable message. Exceptions are kept for bugs.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brannix::platform {

struct Error {
  // A short name of what went wrong ("NotFound", "PermissionDenied", "Json", ...).
  std::string kind;
  // The readable text; this is what log lines show.
  std::string message;

  // The same error with "context: " before its message.
  [[nodiscard]] Error with_context(std::string_view context) const {
    return Error{kind, std::string(context) + ": " + message};
  }
};

inline Error make_error(std::string kind, std::string message) {
  return Error{std::move(kind), std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  // Asio's future and channel adapters need a default; it holds no value.
  Result() : state_(std::in_place_index<1>, Error{"Empty", "no result"}) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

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

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit

  [[nodiscard]] bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

// The error of a failed system call, with its errno's kind and text.
Error errno_error(int error_number, std::string_view context = {});

}  // namespace brannix::platform
