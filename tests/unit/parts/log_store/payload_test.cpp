/*
 * Tests three log_store helpers. create_payload base64-encodes a JSON object holding the message
 * body and its time in nanoseconds since the epoch, and puts it under a single "payload" key.
 * parse_line_time splits an RFC 3339 time into seconds and nanoseconds.
 * is_log_after_last_timestamp compares a line's time with a stored microsecond position. The cases
 * mostly probe the edges of the signed 64-bit nanosecond range and of the text accepted as a
 * position.
 */
#include "parts/log_store/payload.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/base64.hpp"
#include "platform/json.hpp"

namespace brannix::parts::log_store {
namespace {

template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// inner is the exact text expected after base64 decoding "payload".
struct BytesCase {
  const char* name;
  std::string message;
  const char* time;
  std::string inner;  // the decoded "payload"
};

void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }

class PayloadBytes : public testing::TestWithParam<BytesCase> {};

// The frame must be an object with exactly one string member, and its serialized text must have no
// spaces. The decoded inner object is then compared byte for byte.
TEST_P(PayloadBytes, PayloadIsBase64OfTheInnerObject) {
  const auto& c = GetParam();
  auto frame = create_payload(c.message, c.time);
  ASSERT_TRUE(frame) << frame.error().message;
  ASSERT_TRUE(frame->is_object());
  const auto& outer = frame->get_object();
  ASSERT_EQ(outer.size(), 1u);
  ASSERT_TRUE(outer.contains("payload") && outer.at("payload").is_string());
  const std::string encoded(outer.at("payload").get_string());
  EXPECT_EQ(platform::json::to_text(*frame), "{\"payload\":\"" + encoded + "\"}");
  auto inner = platform::base64_decode(encoded);
  ASSERT_TRUE(inner) << inner.error().message;
  EXPECT_EQ(*inner, c.inner);
}

// createdAt counts the instant, so an offset changes only the text: 10:30+02:00 and 08:30Z both
// give 1714552200123456789. An offset of -00:01 adds a minute, so 00:00:01-00:01 gives
// 61000000000. Counts outside signed 64-bit become null, checked one nanosecond past each limit.
// The body escapes quote, backslash, tab and 0x01 but leaves UTF-8 and the slash as they are.
INSTANTIATE_TEST_SUITE_P(
    Payload, PayloadBytes,
    testing::Values(
        BytesCase{"nine_fraction_digits", "hello\n", "2024-05-01T08:30:00.123456789Z",
                  R"({"body":"hello\n","createdAt":1714552200123456789})"},
        BytesCase{"offset_gives_same_instant", "hello\n", "2024-05-01T10:30:00.123456789+02:00",
                  R"({"body":"hello\n","createdAt":1714552200123456789})"},
        BytesCase{"empty_message", "", "1970-01-01T00:00:00Z", R"({"body":"","createdAt":0})"},
        BytesCase{"escapes_and_utf8", "a\"b\\c\td\x01\xc3\xa9/", "1970-01-01T00:00:01-00:01",
                  "{\"body\":\"a\\\"b\\\\c\\td\\u0001\xc3\xa9/\",\"createdAt\":61000000000}"},
        BytesCase{"before_range_is_null", "x", "1600-01-01T00:00:00Z",
                  R"({"body":"x","createdAt":null})"},
        BytesCase{"lowest_count", "x", "1677-09-21T00:12:43.145224192Z",
                  R"({"body":"x","createdAt":-9223372036854775808})"},
        BytesCase{"just_below_lowest", "x", "1677-09-21T00:12:43.145224191Z",
                  R"({"body":"x","createdAt":null})"},
        BytesCase{"highest_count", "x", "2262-04-11T23:47:16.854775807Z",
                  R"({"body":"x","createdAt":9223372036854775807})"},
        BytesCase{"just_above_highest", "x", "2262-04-11T23:47:16.854775808Z",
                  R"({"body":"x","createdAt":null})"}),
    case_name<BytesCase>);

// Every refusal carries the same message: empty text, words, a missing offset, an impossible date,
// and a trailing space.
TEST(PayloadRefused, TimeThatIsNotRfc3339) {
  for (const char* time :
       {"", "yesterday", "2024-05-01T08:30:00", "2024-02-30T00:00:00Z", "2024-05-01T08:30:00Z "}) {
    auto frame = create_payload("hello\n", time);
    ASSERT_FALSE(frame) << time;
    EXPECT_EQ(frame.error().message, "Failed to parse timestamp") << time;
  }
}

// expected is nullopt where parse_line_time must refuse the text.
struct LineTimeCase {
  const char* name;
  const char* text;
  std::optional<LineTime> expected;
};

void PrintTo(const LineTimeCase& c, std::ostream* out) { *out << c.name; }

class PayloadLineTime : public testing::TestWithParam<LineTimeCase> {};

// Years outside the nanosecond range still parse, with the calendar's own leap years.
TEST_P(PayloadLineTime, Parses) {
  EXPECT_EQ(parse_line_time(GetParam().text), GetParam().expected);
}

// Seconds are taken by floor with a non-negative nanosecond part, so 23:59:59.25 on the day before
// the epoch gives -1 and 250000000. Year 0000 parses, and +01:00 moves 00:30 back into the year
// before, 1800 seconds below -62167219200. 1600 has a leap day; 1700 does not.
INSTANTIATE_TEST_SUITE_P(
    Payload, PayloadLineTime,
    testing::Values(
        LineTimeCase{"epoch", "1970-01-01T00:00:00Z", LineTime{0, 0}},
        LineTimeCase{"before_epoch", "1969-12-31T23:59:59.25Z", LineTime{-1, 250'000'000}},
        LineTimeCase{"year_zero", "0000-01-01T00:00:00Z", LineTime{-62167219200, 0}},
        LineTimeCase{"offset_into_the_year_before", "0000-01-01T00:30:00+01:00",
                     LineTime{-62167221000, 0}},
        LineTimeCase{"last_instant", "9999-12-31T23:59:59.999999999Z",
                     LineTime{253402300799, 999'999'999}},
        LineTimeCase{"leap_day_1600", "1600-02-29T00:00:00Z", LineTime{-11670998400, 0}},
        LineTimeCase{"no_leap_day_1700", "1700-02-29T00:00:00Z", std::nullopt},
        LineTimeCase{"no_offset", "1600-01-01T00:00:00", std::nullopt}),
    case_name<LineTimeCase>);

// position is the stored text exactly as it would be read from the record.
struct AfterCase {
  const char* name;
  const char* line_time;
  const char* position;
  bool after;
};

void PrintTo(const AfterCase& c, std::ostream* out) { *out << c.name; }

class PayloadAfterPosition : public testing::TestWithParam<AfterCase> {};

// True only when the line is strictly later than the position; nanoseconds count too, so
// .123456999 beats 1714557570123456. A leading plus is accepted. Spaces, a lone or doubled sign, a
// fraction, or a value above 9223372036854775807 give false, as does a line time that does not
// parse.
TEST_P(PayloadAfterPosition, Compares) {
  EXPECT_EQ(is_log_after_last_timestamp(GetParam().line_time, GetParam().position),
            GetParam().after);
}

// 1714557570123456 is 2024-05-01T09:59:30.123456Z.
INSTANTIATE_TEST_SUITE_P(
    Payload, PayloadAfterPosition,
    testing::Values(
        AfterCase{"one_micro_later", "2024-05-01T09:59:30.123457Z", "1714557570123456", true},
        AfterCase{"equal", "2024-05-01T09:59:30.123456Z", "1714557570123456", false},
        AfterCase{"nanos_later", "2024-05-01T09:59:30.123456999Z", "1714557570123456", true},
        AfterCase{"earlier", "2024-05-01T09:59:30.123455Z", "1714557570123456", false},
        AfterCase{"later_by_offset", "2024-05-01T11:59:30.123457+02:00", "1714557570123456", true},
        AfterCase{"plus_sign_later", "2024-05-01T09:59:30.123457Z", "+1714557570123456", true},
        AfterCase{"plus_sign_equal", "2024-05-01T09:59:30.123456Z", "+1714557570123456", false},
        AfterCase{"position_abc", "2024-05-01T09:59:30Z", "abc", false},
        AfterCase{"position_empty", "2024-05-01T09:59:30Z", "", false},
        AfterCase{"position_trailing_space", "2024-05-01T09:59:30Z", "1714557570123456 ", false},
        AfterCase{"position_leading_space", "2024-05-01T09:59:30Z", " 1", false},
        AfterCase{"position_sign_only", "2024-05-01T09:59:30Z", "+", false},
        AfterCase{"position_two_signs", "2024-05-01T09:59:30Z", "+-1", false},
        AfterCase{"position_fraction", "2024-05-01T09:59:30Z", "1.5", false},
        AfterCase{"position_overflow", "2024-05-01T09:59:30Z", "9223372036854775808", false},
        AfterCase{"line_not_rfc3339", "yesterday", "0", false},
        AfterCase{"line_empty", "", "0", false},
        AfterCase{"negative_position_later", "1969-12-31T23:59:59.999999001Z", "-1", true},
        AfterCase{"negative_position_equal", "1969-12-31T23:59:59.999999Z", "-1", false},
        AfterCase{"line_before_nano_range", "1600-01-01T00:00:00Z", "-11676096000000001", true},
        AfterCase{"lowest_position", "0000-01-01T00:00:00Z", "-9223372036854775808", true},
        AfterCase{"highest_position", "9999-12-31T23:59:59Z", "9223372036854775807", false}),
    case_name<AfterCase>);

}  // namespace
}  // namespace brannix::parts::log_store
