// RFC 3339 time stamps as the cloud and the Docker Engine send them. A parsed time written at
// any of the agent's precisions parses again to that time rounded down to the precision, and
// the log lines' own reader, which spans more years, agrees wherever both hold the time.

#include "platform/rfc3339.hpp"

#include <chrono>
#include <cstdint>

#include "fuzz.hpp"
#include "parts/log_store/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  using std::chrono::floor;
  const auto text = fuzz::text_of(data, size);
  auto time = platform::parse_rfc3339(text);
  auto line = parts::log_store::parse_line_time(text);
  if (line) {
    FUZZ_CHECK(line->nanoseconds >= 0 && line->nanoseconds < 1'000'000'000);
    const auto nanoseconds = parts::log_store::unix_nanoseconds(*line);
    if (time) FUZZ_CHECK(nanoseconds && *nanoseconds == time->time_since_epoch().count());
    // parse_rfc3339 keeps a second's margin at either end of the nanosecond range.
    constexpr std::int64_t kWithin = 9'223'372'035;
    if (line->seconds > -kWithin && line->seconds < kWithin) FUZZ_CHECK(time.has_value());
  } else {
    FUZZ_CHECK(!time);
  }
  if (!time) return 0;

  auto nanos = platform::parse_rfc3339(platform::format_rfc3339_nanos(*time));
  FUZZ_CHECK(nanos && *nanos == *time);
  auto micros = platform::parse_rfc3339(platform::format_rfc3339_micros(*time));
  FUZZ_CHECK(micros && *micros == floor<std::chrono::microseconds>(*time));
  auto seconds = platform::parse_rfc3339(platform::format_rfc3339_seconds(*time));
  FUZZ_CHECK(seconds && *seconds == floor<std::chrono::seconds>(*time));
  return 0;
}
