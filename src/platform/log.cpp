#include "platform/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace brannix::platform::log {

namespace {

// 0 while no logger is installed: every record is discarded.
std::atomic<std::uint8_t> g_max_level{0};

// Held for the whole write of a line, whichever way it goes: a write(2) longer than the pipe
// buffer is not atomic, so two unlocked writers could splice their lines into each other.
std::mutex g_output_mutex;
Sink g_sink;  // empty: standard error

bool starts_with_target(std::string_view target, std::string_view module) {
  return target.starts_with(module) &&
         (target.size() == module.size() || target.substr(module.size()).starts_with("::"));
}

// The caller holds g_output_mutex. A short write is finished; a failed one is ignored.
void write_stderr(std::string_view line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

Level parse_level(std::optional<std::string_view> value) {
  if (!value) return Level::Info;
  if (*value == "trace") return Level::Trace;
  if (*value == "debug") return Level::Debug;
  if (*value == "info") return Level::Info;
  if (*value == "warn") return Level::Warn;
  if (*value == "error") return Level::Error;
  return Level::Info;
}

void install(Level max_level) {
  g_max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_release);
}

void set_sink_for_tests(Sink sink) {
  std::lock_guard lock(g_output_mutex);
  g_sink = std::move(sink);
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_acquire)) {
    return false;
  }
  return !starts_with_target(target, kHttpClientTarget) &&
         !starts_with_target(target, kDockerClientTarget);
}

std::string format_line(std::int64_t unix_seconds, Level level, std::string_view message) {
  std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

  std::string line;
  line.reserve(length + message.size() + 32);
  line.append(stamp, length);
  line.append(" [Korvane Agent] ");
  line.append(level_name(level));
  line.append(": ");
  line.append(message);
  line.push_back('\n');
  return line;
}

namespace {

std::string line_now(Level level, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return format_line(seconds, level, message);
}

// The caller holds g_output_mutex.
void output(std::string_view line) {
  if (g_sink) {
    g_sink(line);
  } else {
    write_stderr(line);
  }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string line = line_now(level, message);
  std::lock_guard lock(g_output_mutex);
  output(line);
}

void write_last(Level level, std::string_view target, std::string_view message) {
  std::string line = line_now(level, message);
  // Taken for good: every later writer waits on it until the process is gone.
  g_output_mutex.lock();
  if (enabled(level, target)) output(line);
}

}  // namespace brannix::platform::log
