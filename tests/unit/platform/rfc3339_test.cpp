/*
 * Checks parse_rfc3339 and the three formatters against fixed instants counted in nanoseconds
 * since the epoch. The parsing cases cover offsets, lowercase separators, fractions of one to ten
 * digits and dates before 1970. Every malformed stamp must fail with ErrorKind::Rfc3339. The
 * formatting cases print each instant at seconds, microseconds and nanoseconds, then parse the
 * nanosecond text back, so formatter and parser must agree.
 */
#include "platform/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brannix::platform {
namespace {

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Nanoseconds in one second. Each expected value below is a whole-second count times this, plus a
// fraction.
constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-05-01T08:30:00Z
constexpr std::int64_t kMay1 = 1'714'552'200 * kSecond;

// Wraps a raw nanosecond count as a system-clock time point, the type that the formatters take and
// the parser returns.
NanoTime at(std::int64_t nanos) { return NanoTime{std::chrono::nanoseconds{nanos}}; }

TEST(Rfc3339Test, ParsesValidStamps) {
  struct Case {
    std::string_view text;
    std::int64_t nanos;
  };
  // A positive offset means local time is ahead of UTC. So 14:00+05:30 is 08:30Z, and 02:00+05:30
  // is 20:30 on the previous day: 1'714'509'000 s, which is 43'200 s before kMay1. Digits past the
  // ninth are dropped, not rounded, so .1234567899 gives 123'456'789.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T08:30:00Z", kMay1},
      {"2024-05-01t08:30:00z", kMay1},
      {"2024-05-01T08:30:00+00:00", kMay1},
      {"2024-05-01T14:00:00+05:30", kMay1},
      {"2024-05-01T00:30:00-08:00", kMay1},
      {"2024-05-01T02:00:00+05:30", 1'714'509'000 * kSecond},
      {"2024-05-01T08:30:00.1Z", kMay1 + 100'000'000},
      {"2024-05-01T08:30:00.12Z", kMay1 + 120'000'000},
      {"2024-05-01T08:30:00.123456Z", kMay1 + 123'456'000},
      {"2024-05-01T08:30:00.12345678Z", kMay1 + 123'456'780},
      {"2024-05-01T08:30:00.123456789Z", kMay1 + 123'456'789},
      {"2024-05-01T08:30:00.1234567899Z", kMay1 + 123'456'789},
      {"2024-05-01T14:00:00.000000001+05:30", kMay1 + 1},
      {"2000-02-29T00:00:00Z", 951'782'400 * kSecond},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"1960-02-29T12:00:00Z", -310'478'400 * kSecond},
      {"1969-12-31T16:00:00.25-08:00", 250'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->time_since_epoch().count(), c.nanos);
  }
}

TEST(Rfc3339Test, RejectsMalformedStamps) {
  // Each row breaks one rule. They cover a missing time or zone, short or spaced fields, a month,
  // day, hour, minute, second or offset out of range, a fraction with no digits or a comma, an
  // offset without its colon or minutes, trailing characters, and a year past what a nanosecond
  // time point can hold.
  const std::string_view cases[] = {
      "",
      "2024-05-01",
      "2024-05-01T08:30:00",
      "2024-05-01T08:30Z",
      "2024-05-01 08:30:00Z",
      "2024-5-01T08:30:00Z",
      " 2024-05-01T08:30:00Z",
      "2024-13-01T08:30:00Z",
      "2024-00-01T08:30:00Z",
      "2024-04-31T08:30:00Z",
      "2023-02-29T08:30:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T08:60:00Z",
      "2024-05-01T08:30:60Z",
      "2024-05-01T08:30:00.Z",
      "2024-05-01T08:30:00,5Z",
      "2024-05-01T08:30:00+0530",
      "2024-05-01T08:30:00+05",
      "2024-05-01T08:30:00+24:00",
      "2024-05-01T08:30:00+05:60",
      "2024-05-01T08:30:00ZZ",
      "2024-05-01T08:30:00Z ",
      "2500-01-01T00:00:00Z",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(std::string(text));
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, ErrorKind::Rfc3339);
  }
}

TEST(Rfc3339Test, FormatsAtEachPrecision) {
  struct Case {
    std::int64_t nanos;
    std::string_view seconds;
    std::string_view micros;
    std::string_view full;
  };
  // For example, 500 ns before noon on 1960-02-29 prints 11:59:59 in seconds and .999999 in
  // micros, while nanos keep 999999500. The last nanosecond of 2024-02-29 must stay on the leap
  // day and not spill into March.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000Z", "1970-01-01T00:00:00.000000000Z"},
      {kMay1 + 123'456'789, "2024-05-01T08:30:00Z", "2024-05-01T08:30:00.123456Z",
       "2024-05-01T08:30:00.123456789Z"},
      {kMay1 + 1'000, "2024-05-01T08:30:00Z", "2024-05-01T08:30:00.000001Z",
       "2024-05-01T08:30:00.000001000Z"},
      // Before 1970 every precision rounds down, never toward the epoch.
      {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999999Z"},
      {-310'478'400 * kSecond - 500, "1960-02-29T11:59:59Z", "1960-02-29T11:59:59.999999Z",
       "1960-02-29T11:59:59.999999500Z"},
      {1'709'251'199 * kSecond + 999'999'999, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.999999Z",
       "2024-02-29T23:59:59.999999999Z"},
      // The first day of the nanosecond range starts before the range does.
      {-9'223'371'976'010'000'000, "1677-09-21T00:13:43Z", "1677-09-21T00:13:43.990000Z",
       "1677-09-21T00:13:43.990000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(format_rfc3339_seconds(at(c.nanos)), c.seconds);
    EXPECT_EQ(format_rfc3339_micros(at(c.nanos)), c.micros);
    EXPECT_EQ(format_rfc3339_nanos(at(c.nanos)), c.full);
    // Parsing the nanosecond text must give back the original instant exactly, including the
    // pre-1970 rows and the rows at the edge of the range.
    auto reparsed = parse_rfc3339(c.full);
    ASSERT_TRUE(reparsed) << reparsed.error().message;
    EXPECT_EQ(*reparsed, at(c.nanos));
  }
}

// nanoseconds::min() and max() are the outermost instants a nanosecond time point holds.
// Formatting must still give the right dates there, 1677 and 2262, with the fraction floored at
// micro precision.
TEST(Rfc3339Test, FormatsBothEndsOfTheRange) {
  using std::chrono::nanoseconds;
  const std::chrono::sys_time<nanoseconds> first{nanoseconds::min()};
  const std::chrono::sys_time<nanoseconds> last{nanoseconds::max()};
  EXPECT_EQ(format_rfc3339_nanos(first), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339_seconds(first), "1677-09-21T00:12:43Z");
  EXPECT_EQ(format_rfc3339_nanos(last), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(format_rfc3339_micros(last), "2262-04-11T23:47:16.854775Z");
}

// A whole-second time point is accepted as is and prints nine zero digits at nanosecond precision.
TEST(Rfc3339Test, FormatsCoarserTimePoints) {
  // Callers pass sys_seconds or system_clock::now() directly.
  const std::chrono::sys_seconds whole{std::chrono::seconds{1'714'552'200}};
  EXPECT_EQ(format_rfc3339_seconds(whole), "2024-05-01T08:30:00Z");
  EXPECT_EQ(format_rfc3339_nanos(whole), "2024-05-01T08:30:00.000000000Z");
}

}  // namespace
}  // namespace brannix::platform
