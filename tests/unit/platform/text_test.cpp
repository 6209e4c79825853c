#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brannix::platform {
namespace {

#define REPLACEMENT "\xEF\xBF\xBD"

TEST(Utf8Text, EachMaximalInvalidSequenceIsReplacedAndReported) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"ascii", "Linux 6.1.0\n", "Linux 6.1.0\n", std::nullopt},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"lone continuation",
       "a\x80"
       "b",
       "a" REPLACEMENT "b", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"truncated at end", "a\xE2\x82", "a" REPLACEMENT,
       "incomplete utf-8 byte sequence from index 1"},
      {"truncated before ascii",
       "\xF0\x9F\x98"
       "x",
       REPLACEMENT "x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"byte that never leads, at the end", "ab\xFF", "ab" REPLACEMENT,
       "invalid utf-8 sequence of 1 bytes from index 2"},
      {"overlong", "\xC0\xAF", REPLACEMENT REPLACEMENT,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "\xED\xA0\x80", REPLACEMENT REPLACEMENT REPLACEMENT,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", REPLACEMENT REPLACEMENT REPLACEMENT REPLACEMENT,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"first fault reported", "ok\xC3\xA9\x80\xE2", "ok\xC3\xA9" REPLACEMENT REPLACEMENT,
       "invalid utf-8 sequence of 1 bytes from index 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    EXPECT_EQ(utf8_error(c.bytes), c.error);
  }
}

TEST(Trim, RemovesAsciiWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"6.1.0-13-amd64\n", "6.1.0-13-amd64"},
      {"\t model name : x ", "model name : x"},
      {"a \t b", "a \t b"},
      // Not ASCII white space: a no-break space stays.
      {"\xC2\xA0x", "\xC2\xA0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace brannix::platform
