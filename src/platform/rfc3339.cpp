/*
 * Parses RFC 3339 stamps into UTC nanoseconds since 1970 and writes them back at second,
 * microsecond or nanosecond precision. parse_rfc3339 reads the text once with a Cursor, calling it
 * in the order the fields appear. At the first field that does not fit, it returns an Rfc3339
 * error from invalid that quotes the whole input. The three formatters share format_with_fraction,
 * which splits the time into whole seconds and a non-negative fraction, builds the calendar fields
 * from the seconds and cuts the fraction to the requested number of digits.
 */
#include "platform/rfc3339.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

namespace brannix::platform {

namespace {

using std::chrono::nanoseconds;
using NanoTime = std::chrono::sys_time<nanoseconds>;

// A read position over the text. A call that fails leaves the position where it was, which lets
// either try its second spelling after the first misses and keeps pos_ at most the text's size.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  [[nodiscard]] bool done() const { return pos_ == text_.size(); }

  // Exactly `count` decimal digits; RFC 3339 fields have fixed width, so "5" for a month is
  // as wrong as "005".
  bool digits(std::size_t count, int& value) {
    if (text_.size() - pos_ < count) {
      return false;
    }
    int result = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') {
        return false;
      }
      // At most four digits are read here, so the largest value, 9999, fits an int.
      result = result * 10 + (c - '0');
    }
    pos_ += count;
    value = result;
    return true;
  }

  bool literal(char expected) {
    if (done() || text_[pos_] != expected) {
      return false;
    }
    ++pos_;
    return true;
  }

  // One of two spellings, e.g. "T" or "t".
  bool either(char first, char second) { return literal(first) || literal(second); }

  [[nodiscard]] bool peek_digit() const {
    return !done() && text_[pos_] >= '0' && text_[pos_] <= '9';
  }

  // Callers check peek_digit first; next does not test for the end itself.
  char next() { return text_[pos_++]; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

Error invalid(std::string_view text, std::string_view why) {
  return make_error(ErrorKind::Rfc3339,
                    "invalid RFC 3339 time \"" + std::string(text) + "\": " + std::string(why));
}

std::string format_with_fraction(NanoTime time, int fraction_digits) {
  // The calendar arithmetic runs in whole seconds: the first day of the nanosecond range
  // begins before the range does, so that day's start has no nanosecond count. The split
  // rounds down, not toward zero: before 1970 a cast would move the stamp into the following
  // second.
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  // Example: one nanosecond before 1970 has count -1, which gives 0 and -1 here. The fix-up below
  // turns that into -1 s and 999999999 ns, printed as 1969-12-31T23:59:59.999999999Z.
  std::int64_t whole_seconds = time.time_since_epoch().count() / kNanosPerSecond;
  std::int64_t fraction = time.time_since_epoch().count() % kNanosPerSecond;
  if (fraction < 0) {
    --whole_seconds;
    fraction += kNanosPerSecond;
  }
  const std::chrono::sys_seconds second{std::chrono::seconds{whole_seconds}};
  const auto day = std::chrono::floor<std::chrono::days>(second);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> clock{second - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (fraction_digits > 0) {
    // Drops the digits past the requested precision, rounding down because the fraction is
    // non-negative: 123456789 ns at 6 digits becomes 123456.
    for (int i = fraction_digits; i < 9; ++i) {
      fraction /= 10;
    }
    // Zero-pads to the digit count, so 1000 ns at 6 digits prints as ".000001".
    out += fmt::format(".{:0{}}", fraction, fraction_digits);
  }
  out += 'Z';
  return out;
}

}  // namespace

Result<NanoTime> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  int year = 0;
  int month = 0;
  int day = 0;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') ||
      !in.digits(2, day)) {
    return invalid(text, "expected a date YYYY-MM-DD");
  }
  // ok() rejects a month outside 1 to 12 and a day the month lacks, such as 2023-02-29.
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) {
    return invalid(text, "no such date");
  }
  if (!in.either('T', 't')) {
    return invalid(text, "expected \"T\" after the date");
  }

  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) || !in.literal(':') ||
      !in.digits(2, second)) {
    return invalid(text, "expected a time HH:MM:SS");
  }
  // Second 60 is refused: a leap second has no place on the system clock, and guessing which
  // neighbour was meant would silently reorder events.
  if (hour > 23 || minute > 59 || second > 59) {
    return invalid(text, "time of day out of range");
  }

  std::int64_t fraction = 0;
  if (in.literal('.')) {
    if (!in.peek_digit()) {
      return invalid(text, "expected digits after \".\"");
    }
    int kept = 0;
    while (in.peek_digit()) {
      const char c = in.next();
      // Digits past the ninth are still consumed so the parse can go on, but they add nothing.
      if (kept < 9) {
        fraction = fraction * 10 + (c - '0');
        ++kept;
      }
    }
    // Scales to nanoseconds: ".5" keeps 5 after one digit and becomes 500000000.
    for (; kept < 9; ++kept) {
      fraction *= 10;
    }
  }

  std::chrono::minutes offset{0};
  if (!in.either('Z', 'z')) {
    int sign = 0;
    if (in.literal('+')) {
      sign = 1;
    } else if (in.literal('-')) {
      sign = -1;
    } else {
      return invalid(text, "expected \"Z\" or an offset +HH:MM / -HH:MM");
    }
    int offset_hours = 0;
    int offset_minutes = 0;
    if (!in.digits(2, offset_hours) || !in.literal(':') || !in.digits(2, offset_minutes)) {
      return invalid(text, "expected an offset +HH:MM / -HH:MM");
    }
    if (offset_hours > 23 || offset_minutes > 59) {
      return invalid(text, "offset out of range");
    }
    // The offset is subtracted below, so 10:00:00+02:00 becomes 08:00:00 UTC.
    offset = std::chrono::minutes{sign * (offset_hours * 60 + offset_minutes)};
  }
  if (!in.done()) {
    return invalid(text, "unexpected text after the time");
  }

  // nanoseconds since 1970 only span the years 1677 to 2262; beyond that the sum would wrap.
  const auto local_seconds = std::chrono::sys_days{date}.time_since_epoch() +
                             std::chrono::hours{hour} + std::chrono::minutes{minute} +
                             std::chrono::seconds{second} - offset;
  // Checked in whole seconds before the fraction is added. A sum below kLimit is at least one
  // second below it, and the fraction is under one second, so the result still fits. At the lower
  // end the fraction is never negative, so it cannot push past the bound.
  constexpr auto kLimit = std::chrono::floor<std::chrono::seconds>(nanoseconds::max());
  if (local_seconds >= kLimit || local_seconds <= -kLimit) {
    return invalid(text, "outside the representable range");
  }
  return NanoTime{local_seconds + nanoseconds{fraction}};
}

std::string format_rfc3339_seconds(NanoTime time) { return format_with_fraction(time, 0); }

std::string format_rfc3339_micros(NanoTime time) { return format_with_fraction(time, 6); }

std::string format_rfc3339_nanos(NanoTime time) { return format_with_fraction(time, 9); }

}  // namespace brannix::platform
