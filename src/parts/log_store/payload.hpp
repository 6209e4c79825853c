#pragma once
// What one shipped log line looks like on its program channel, and the time arithmetic that
// decides whether a line was shipped before. Docker hands the lines over as "<RFC 3339 time>
// <text>"; the callers split them and pass the two parts here.

#include <boost/json/value.hpp>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brannix::parts::log_store {

// An instant as seconds since the Unix epoch (rounded down) and the nanoseconds after that
// second. Line times may lie anywhere in the years 0000 to 9999, which a nanosecond count in 64
// bits cannot hold, so the time is kept in two parts.
struct LineTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;  // 0 to 999'999'999

  auto operator<=>(const LineTime&) const = default;
};

// An RFC 3339 time with any UTC offset and any year of four digits; nullopt when it is none.
std::optional<LineTime> parse_line_time(std::string_view text);

// Nanoseconds since the Unix epoch, or nullopt when they do not fit a signed 64-bit count
// (before 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z).
std::optional<std::int64_t> unix_nanoseconds(const LineTime& time);

// The frame's JSON value: {"payload": Base64 of {"body": message, "createdAt": nanoseconds}}.
// Fails with "Failed to parse timestamp" when the time is not RFC 3339.
platform::Result<boost::json::value> create_payload(std::string message, std::string time);

// A signed decimal count such as a stored position: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_signed(std::string_view text);

// True only when the line's time is strictly later than the stored position (a decimal count of
// microseconds since the Unix epoch). Anything unreadable gives false, so the line is dropped.
bool is_log_after_last_timestamp(std::string_view line_time, std::string_view stored_position);

}  // namespace brannix::parts::log_store
