#include "parts/log_store/payload.hpp"

#include <boost/json/object.hpp>
#include <charconv>
#include <chrono>
#include <cstddef>

#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/rfc3339.hpp"

namespace brannix::parts::log_store {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// The Gregorian calendar repeats exactly every 400 years, which are 146097 days.
constexpr int kCycleYears = 400;
constexpr std::int64_t kCycleSeconds = std::int64_t{146097} * 86400;
// Moved into [kBaseYear, kBaseYear + 400), a date stays well inside the nanosecond range that
// the platform parser keeps to, whatever its offset.
constexpr int kBaseYear = 1800;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars would take a "-" here as a second sign.
    if (text.empty() || !is_digit(text.front())) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::optional<LineTime> parse_line_time(std::string_view text) {
  // The platform parser refuses instants beyond the system clock's nanosecond range (1677 to
  // 2262), yet a line time with any four-digit year is valid. Whole calendar cycles are taken
  // off the year before parsing and their seconds added back afterwards.
  std::string moved(text);
  std::int64_t cycles = 0;
  if (moved.size() >= 4 && is_digit(moved[0]) && is_digit(moved[1]) && is_digit(moved[2]) &&
      is_digit(moved[3])) {
    const int year =
        (moved[0] - '0') * 1000 + (moved[1] - '0') * 100 + (moved[2] - '0') * 10 + (moved[3] - '0');
    const int shift = year - kBaseYear;
    const int whole =
        shift >= 0 ? shift / kCycleYears : -((-shift + kCycleYears - 1) / kCycleYears);
    int base = year - whole * kCycleYears;
    for (int i = 3; i >= 0; --i, base /= 10)
      moved[static_cast<std::size_t>(i)] = char('0' + base % 10);
    cycles = whole;
  }
  const auto parsed = platform::parse_rfc3339(moved);
  if (!parsed) return std::nullopt;
  const auto since_epoch = parsed->time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return LineTime{seconds.count() + cycles * kCycleSeconds, (since_epoch - seconds).count()};
}

std::optional<std::int64_t> unix_nanoseconds(const LineTime& time) {
  std::int64_t seconds = time.seconds;
  std::int64_t nanoseconds = time.nanoseconds;
  // The earliest representable instant lies 0.145 s into its second, so its rounded-down second
  // alone would overflow; count from the following second instead.
  if (seconds < 0 && nanoseconds > 0) {
    seconds += 1;
    nanoseconds -= kNanosPerSecond;
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanoseconds, &total)) {
    return std::nullopt;
  }
  return total;
}

platform::Result<boost::json::value> create_payload(std::string message, std::string time) {
  const auto instant = parse_line_time(time);
  if (!instant)
    return platform::make_error(platform::ErrorKind::Timestamp, "Failed to parse timestamp");

  // The inner keys go in sorted order, and "body" sorts before "createdAt".
  boost::json::object inner;
  inner.emplace("body", boost::json::string_view(message.data(), message.size()));
  if (const auto nanoseconds = unix_nanoseconds(*instant)) {
    inner.emplace("createdAt", *nanoseconds);
  } else {
    inner.emplace("createdAt", nullptr);
  }
  boost::json::object outer;
  outer.emplace("payload", platform::base64_encode(platform::json::to_text(inner)));
  return boost::json::value(std::move(outer));
}

bool is_log_after_last_timestamp(std::string_view line_time, std::string_view stored_position) {
  const auto micros = parse_signed(stored_position);
  if (!micros) return false;
  // A count before 1970 is split into the earlier whole second and a non-negative fraction, so
  // it denotes exactly the instant that was stored.
  LineTime position{*micros / kMicrosPerSecond, *micros % kMicrosPerSecond};
  if (position.nanoseconds < 0) {
    position.seconds -= 1;
    position.nanoseconds += kMicrosPerSecond;
  }
  position.nanoseconds *= 1000;
  const auto line = parse_line_time(line_time);
  if (!line) return false;
  return *line > position;
}

}  // namespace brannix::parts::log_store
