#pragma once
// RFC 3339 time stamps: parsing what the cloud and the Docker Engine send (any offset, 0 to 9+
// fraction digits) into UTC nanoseconds, and writing UTC stamps at the precisions the agent's
// messages and log positions use.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brannix::platform {

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", "t"/"z" allowed. Fraction digits past the
// ninth are dropped. Fails with kind "Rfc3339" on anything else, leap seconds included.
Result<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text);

// "2024-05-01T08:30:00Z", rounded down to the second.
std::string format_rfc3339_seconds(std::chrono::sys_time<std::chrono::nanoseconds> time);

// "2024-05-01T08:30:00.123456Z", rounded down to the microsecond.
std::string format_rfc3339_micros(std::chrono::sys_time<std::chrono::nanoseconds> time);

// "2024-05-01T08:30:00.123456789Z".
std::string format_rfc3339_nanos(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace brannix::platform
