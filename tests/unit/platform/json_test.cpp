/*
 * Tests the JSON layer against two records, Program and Bundle, whose field lists are given by the
 * Record specialisations. It covers json::parse (from text), json::read (from an already parsed
 * boost::json::value), json::to_value and json::to_text. A record may be read from an object keyed
 * by field names or from an array in declaration order. Keys a record does not declare are
 * ignored. Failures are compared verbatim against a fixed wording that names what was found and
 * what was expected. Writing puts members in declaration order and doubles in their shortest form
 * that reads back, checked against std::to_chars.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {
using brannix::platform::ErrorKind;

// Test record with a required string, a defaulted bool and an optional string, in the order
// Record<Program> lists them; the array form must follow that order.
struct Program {
  std::string id;
  bool enabled = true;  // a default that value-initialisation would not give
  std::optional<std::string> note;
  bool operator==(const Program&) const = default;
};

struct Bundle {
  std::string name;
  Program main;
  std::vector<Program> programs;
  // Untyped member; being defaulted in Record<Bundle>, it stays null when the key is absent (see
  // the NestedRecordsVectorsAndUntypedValues test).
  boost::json::value settings;
  bool operator==(const Bundle&) const = default;
};

}  // namespace

// Field order here sets both the array positions accepted on reading and the member order on
// writing. name appears in messages as "struct Program". Only id is required: enabled is
// defaulted, and the optional note reads as nullopt when absent even though it uses field().
template <>
struct brannix::platform::json::Record<Program> {
  static constexpr std::string_view name = "Program";
  static constexpr auto fields =
      std::make_tuple(field("id", &Program::id), defaulted("enabled", &Program::enabled),
                      field("note", &Program::note));
};

template <>
struct brannix::platform::json::Record<Bundle> {
  static constexpr std::string_view name = "Bundle";
  static constexpr auto fields = std::make_tuple(
      field("name", &Bundle::name), field("main", &Bundle::main),
      field("programs", &Bundle::programs), defaulted("settings", &Bundle::settings));
};

namespace {

namespace json = brannix::platform::json;

// Returns the error message of a failed parse, after checking its kind; a parse that unexpectedly
// succeeds yields "<no error>", so the comparison fails visibly instead of reading an error from a
// success.
template <class T>
std::string parse_error(std::string_view text) {
  auto result = json::parse<T>(text);
  if (result) return "<no error>";
  EXPECT_EQ(result.error().kind, ErrorKind::Json);
  return result.error().message;
}

// Expects text that parses; gives a boost value both for json::read and for building expected
// values.
boost::json::value value_of(std::string_view text) { return json::parse_value(text).value(); }

TEST(JsonRead, AcceptsObjectAndArrayForms) {
  const Program plain{"a", true, std::nullopt};
  const struct {
    const char* text;
    Program expected;
  } cases[] = {
      {R"({"id":"a"})", plain},
      {R"({"note":"n","enabled":false,"id":"a"})", {"a", false, "n"}},
      {R"({"x":{"y":[1,{}]},"id":"a","z":null,"note":null})", plain},
      {R"({"x":1,"x":"two","x":[3],"id":"a"})", plain},  // repeats of an undeclared key
      {R"( ["a", false, "n"] )", {"a", false, "n"}},
      {R"(["a",true,null])", plain},
  };
  // Each case goes through both entry points, text and pre-parsed value, which must agree.
  for (const auto& c : cases) {
    auto parsed = json::parse<Program>(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.text;
    auto read = json::read<Program>(value_of(c.text));
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// The messages are compared as whole strings, so any change to their wording breaks these cases.
TEST(JsonRead, RejectsNamingWhatWasExpected) {
  const struct {
    const char* label;
    std::string actual;
    std::string expected;
  } cases[] = {
      {"missing", parse_error<Program>(R"({"note":"n"})"), "missing field `id`"},
      {"short array", parse_error<Program>(R"(["a",true])"),
       "invalid length 2, expected struct Program with 3 elements"},
      {"long array", parse_error<Program>(R"(["a",true,null,1])"),
       "invalid length 4, expected fewer elements in array"},
      {"string", parse_error<Program>(R"("abc")"),
       "invalid type: string \"abc\", expected struct Program"},
      {"null", parse_error<Program>("null"), "invalid type: null, expected struct Program"},
      {"bool", parse_error<Program>("true"),
       "invalid type: boolean `true`, expected struct Program"},
      {"integer", parse_error<Program>("-5"),
       "invalid type: integer `-5`, expected struct Program"},
      {"float", parse_error<Program>("1.5"),
       "invalid type: floating point `1.5`, expected struct Program"},
      {"number for string", parse_error<Program>(R"({"id":5})"),
       "invalid type: integer `5`, expected a string"},
      {"string for bool", parse_error<Program>(R"({"id":"a","enabled":"true"})"),
       "invalid type: string \"true\", expected a boolean"},
      {"null for defaulted", parse_error<Program>(R"({"id":"a","enabled":null})"),
       "invalid type: null, expected a boolean"},
      {"array element", parse_error<Program>(R"([1,true,null])"),
       "invalid type: integer `1`, expected a string"},
      {"duplicate", parse_error<Program>(R"({"id":"a","note":"n","id":"b"})"),
       "duplicate field `id`"},
      {"error before duplicate", parse_error<Program>(R"({"id":5,"id":"b"})"),
       "invalid type: integer `5`, expected a string"},
      {"escaped in message", parse_error<bool>(R"("a\"\n\u0001")"),
       "invalid type: string \"a\\\"\\n\\u{1}\", expected a boolean"},
      {"long string shown by its start", parse_error<bool>('"' + std::string(100000, 'g') + '"'),
       "invalid type: string \"" + std::string(64, 'g') +
           "\"... (100000 bytes), expected a boolean"},
      // Two-byte characters from byte 63 on: the cut falls before the one that would split.
      {"long string cut between characters",
       parse_error<bool>('"' + std::string(63, 'g') + "ééééééééééé" + '"'),
       "invalid type: string \"" + std::string(63, 'g') + "\"... (85 bytes), expected a boolean"},
      {"map for vector", parse_error<std::vector<Program>>("{}"),
       "invalid type: map, expected a sequence"},
      {"sequence for string", parse_error<std::string>("[]"),
       "invalid type: sequence, expected a string"},
      {"u16 range", parse_error<std::uint16_t>("65536"),
       "invalid value: integer `65536`, expected u16"},
      {"u64 negative", parse_error<std::uint64_t>("-1"),
       "invalid value: integer `-1`, expected u64"},
      {"i64 range", parse_error<std::int64_t>("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"float for u32", parse_error<std::uint32_t>("1.0"),
       "invalid type: floating point `1.0`, expected u32"},
      {"trailing", parse_error<Program>(R"({"id":"a"} {})"), "trailing characters"},
      {"huge number", parse_error<double>("1e400"), "number out of range"},
  };
  // The label identifies which case failed, since the messages themselves are computed before the
  // loop.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.label;
}

TEST(JsonRead, ScalarsAtTheirLimits) {
  EXPECT_EQ(*json::parse<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(*json::parse<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*json::parse<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*json::parse<double>("3"), 3.0);
  EXPECT_EQ(*json::parse<std::string>(R"("\u00e9\/")"), "\xc3\xa9/");
}

TEST(JsonRead, NumbersRoundCorrectlyAndWrittenTextReadsBack) {
  // Long mantissas are where Boost's own conversion can land one unit in the last place off.
  for (const char* text :
       {"12345678901678901334e-78", "9007199254740993.0", "0.1", "2.2250738585072011e-308",
        "5e-324", "1.7976931348623157e308", "-0.30000000000000004441"}) {
    SCOPED_TRACE(text);
    auto read = json::parse<double>(text);
    ASSERT_TRUE(read) << read.error().message;
    // std::strtod serves as the correctly rounded reference for each text.
    EXPECT_EQ(*read, std::strtod(text, nullptr));
    // Writing the value and reading it back must give the identical double.
    auto again = json::parse<double>(json::to_text(json::to_value(*read)));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
  }
}

// The cases are: empty text, a truncated object, a trailing comma, single quotes, a second
// top-level value, a comment, a byte that is not valid UTF-8, and NaN. Each must fail as untyped
// text and as a record.
TEST(JsonRead, RejectsMalformedText) {
  for (const char* text : {"", "{\"id\":", "{\"id\":\"a\",}", "{'id':\"a\"}", "[1] 2",
                           "// c\n{\"id\":\"a\"}", "\"\xff\"", "NaN"}) {
    auto value = json::parse_value(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error().kind, ErrorKind::Json);
    EXPECT_FALSE(value.error().message.empty());
    EXPECT_FALSE(json::parse<Program>(text)) << text;
  }
}

// Only the text reader sees both "id" members. A boost value has already kept just the last one,
// so read() takes "b" and reports no duplicate.
TEST(JsonRead, RepeatedDeclaredKeyFailsOnlyFromText) {
  constexpr const char* text = R"({"id":"a","id":"b"})";
  EXPECT_EQ(parse_error<Program>(text), "duplicate field `id`");
  auto read = json::read<Program>(value_of(text));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "b");
}

// Records inside records and vectors accept both object and array forms, here mixed within one
// programs array.
TEST(JsonRead, NestedRecordsVectorsAndUntypedValues) {
  auto bundle = json::parse<Bundle>(
      R"({"name":"b","main":["m",false,"n"],"programs":[["p",true,null],{"id":"q"}],)"
      R"("settings":{"k":1,"k":{"j":2,"j":3},"a":[{"x":1,"x":2}]}})");
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ(bundle->main, (Program{"m", false, "n"}));
  EXPECT_EQ(bundle->programs,
            (std::vector<Program>{{"p", true, std::nullopt}, {"q", true, std::nullopt}}));
  // Repeats inside an untyped value are not errors, and leave no trace behind.
  EXPECT_EQ(json::to_text(bundle->settings), R"({"k":{"j":3},"a":[{"x":2}]})");
  // For an untyped target, the last repeat wins in place: "a" keeps its first position and takes
  // the value 3.
  EXPECT_EQ(*json::parse<boost::json::value>(R"({"a":1,"b":2,"a":3})"),
            value_of(R"({"a":3,"b":2})"));

  // Errors from nested records carry only the inner message, with no path to the element that
  // failed.
  EXPECT_EQ(parse_error<Bundle>(R"({"name":"b","main":{"id":"m"},"programs":[{"id":"p"},{}]})"),
            "missing field `id`");
  EXPECT_EQ(parse_error<Bundle>(R"({"name":"b","main":{"id":"m"},"programs":[["p",true]]})"),
            "invalid length 2, expected struct Program with 3 elements");
  EXPECT_EQ(parse_error<Bundle>(R"({"name":"b","main":{"id":"m","id":"n"},"programs":[]})"),
            "duplicate field `id`");
  auto absent = json::parse<Bundle>(R"({"name":"b","main":{"id":"m"},"programs":[]})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->settings.is_null());
}

// A nullopt note is written as null rather than left out, and the written text must parse back to
// an equal Bundle.
TEST(JsonWrite, MembersInDeclarationOrderAndRoundTrip) {
  const Bundle bundle{"b",
                      {"m", false, "n"},
                      {{"p", true, std::nullopt}},
                      value_of(R"({"z":[1,-2,1.5,null,true]})")};
  const std::string text = json::to_text(json::to_value(bundle));
  EXPECT_EQ(
      text,
      R"({"name":"b","main":{"id":"m","enabled":false,"note":"n"},)"
      R"("programs":[{"id":"p","enabled":true,"note":null}],"settings":{"z":[1,-2,1.5,null,true]}})");
  EXPECT_EQ(*json::parse<Bundle>(text), bundle);
}

TEST(JsonWrite, TextEscapesAndNumbers) {
  const struct {
    boost::json::value value;
    const char* expected;
  } cases[] = {
      {boost::json::value("a/\xc3\xa9\"\\\b\f\n\r\t\x01\x1f\x7f"), R"("a/)"
                                                                   "\xc3\xa9"
                                                                   R"(\"\\\b\f\n\r\t\u0001\u001f)"
                                                                   "\x7f\""},
      {boost::json::value(1.0), "1.0"},
      {boost::json::value(-0.0), "-0.0"},
      {boost::json::value(123456.789), "123456.789"},
      {boost::json::value(1e15), "1000000000000000.0"},
      {boost::json::value(1e16), "1e16"},
      {boost::json::value(1.5e300), "1.5e300"},
      {boost::json::value(0.00012), "0.00012"},
      {boost::json::value(1e-7), "1e-7"},
      {boost::json::value(std::nan("")), "null"},
      {boost::json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {boost::json::value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {value_of(R"({"b":{},"a":[]})"), R"({"b":{},"a":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(c.value), c.expected);
}

// The significant digits and the power of ten of the first one, of a number as written in JSON
// or in C++'s scientific form: "-12.50e3" and "1.25e4" both give {"125", 4}.
std::pair<std::string, int> decimal_of(std::string_view number) {
  std::string digits;
  int point = 0;  // digits before the decimal point
  bool seen_point = false;
  // The sign is skipped here; callers check it separately.
  std::size_t i = number.front() == '-' ? 1 : 0;
  for (; i < number.size() && number[i] != 'e'; ++i) {
    if (number[i] == '.') {
      seen_point = true;
    } else {
      digits.push_back(number[i]);
      if (!seen_point) ++point;
    }
  }
  int exponent = 0;
  // Everything after 'e' is the exponent, and a missing exponent counts as 0.
  if (i < number.size()) exponent = std::atoi(std::string(number.substr(i + 1)).c_str());
  // Trace for "0.00012": digits "000012" and point 1; four leading zeros give point -3 and digits
  // "12", so the result is {"12", -4}.
  const std::size_t leading = digits.find_first_not_of('0');
  point -= static_cast<int>(leading);
  digits.erase(0, leading);
  // Trailing zeros are dropped so that "1.0" and "1e0" both give {"1", 0}.
  digits.erase(digits.find_last_not_of('0') + 1);
  return {digits, point - 1 + exponent};
}

TEST(JsonWrite, DoublesTakeTheShortestDigitsThatReadBack) {
  // The standard library's shortest form is the reference: the same digits, wherever the
  // writer puts the decimal point.
  std::vector<double> values = {5e-324,
                                2.2250738585072009e-308,
                                2.2250738585072014e-308,
                                1.7976931348623157e308,
                                9007199254740991.0,
                                9007199254740992.0,
                                9007199254740993.0,
                                1e23,
                                5e22,
                                0.1,
                                0.3,
                                2.0 / 3.0,
                                1e-5,
                                9.999999999999999e-6,
                                1e16,
                                9999999999999998.0,
                                123456789012345680.0,
                                1.0,
                                10.0,
                                100.0,
                                4.35,
                                -1e100};
  // Exact powers of ten from 1e-30 to 1e30, where a writer may switch between plain and exponent
  // form.
  for (int n = -30; n <= 30; ++n) values.push_back(std::pow(10.0, n));
  // A fixed seed makes the random sample the same on every run.
  std::mt19937_64 random(20240611);
  while (values.size() < 100000) {
    // Random bit patterns reinterpreted as doubles cover every exponent, subnormals included.
    // Non-finite values (written as null) and zero are skipped.
    const std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value) && value != 0) values.push_back(value);
  }
  for (const double value : values) {
    char buffer[64];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string expected(buffer, end);
    const std::string written = json::to_text(boost::json::value(value));
    // Digits and decimal exponent are compared instead of the text, since the writer may place the
    // point or choose the notation differently.
    ASSERT_EQ(decimal_of(written), decimal_of(expected)) << written << " vs " << expected;
    // decimal_of ignores the sign, so it is checked here, -0.0 excluded by the zero filter.
    ASSERT_EQ(written.front() == '-', std::signbit(value)) << written;
  }
}

}  // namespace
