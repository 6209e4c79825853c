#pragma once
// The process-wide logger: one line per record on standard error, in the agent's own format
// ("<UTC time>Z [Korvane Agent] LEVEL: message"). Any thread may log at any time; each line is
// written in one piece. Records of the HTTP and Docker Engine client layers are switched off.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brannix::platform::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

// The level a value of LOG_FILTER_LEVEL selects: exactly "trace", "debug", "info", "warn" or
// "error"; anything else (or no value) means Info.
Level parse_level(std::optional<std::string_view> value);

// Targets of the HTTP client and the Docker Engine client layers. Their records are never
// written; the agent's own targets all begin with "brannix" and are never caught.
inline constexpr std::string_view kHttpClientTarget = "platform::http";
inline constexpr std::string_view kDockerClientTarget = "platform::docker";

// Makes the logger the process-wide one with the given maximum level. Before this, every
// record is discarded.
void install(Level max_level);

// Where finished lines go; standard error unless a test replaces it.
using Sink = std::function<void(std::string_view line)>;
void set_sink_for_tests(Sink sink);

bool enabled(Level level, std::string_view target);

// Formats the line (time, " [Korvane Agent] ", level, ": ", message, newline) and writes it
// in one piece. Callers normally use the helpers below, which check the level first.
void write(Level level, std::string_view target, std::string_view message);

// Writes the line like `write`, and then lets no other line out, from any
// thread, for as long as the process lives: for the fatal exit, whose line must be the last
// even while other threads go on logging until the process ends (a leak check first takes a
// while in sanitizer builds). A later call, even from the same thread, never returns.
void write_last(Level level, std::string_view target, std::string_view message);

// The line as it is written, for a given time in seconds since the Unix epoch.
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view message);

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace brannix::platform::log
