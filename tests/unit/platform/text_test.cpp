/*
 * Table-driven tests of the text helpers: UTF-8 checking with lossy repair, ASCII trimming,
 * byte-limited excerpts, decoding a body by the charset its Content-Type declares, and reading
 * that charset. Each loop runs under SCOPED_TRACE so a failure names its case.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brannix::platform {
namespace {

// The UTF-8 bytes of U+FFFD; as a macro it joins the string literals around it into one.
#define REPLACEMENT "\xEF\xBF\xBD"

// A maximal prefix that could still become valid gets one replacement, so F0 9F 98 before x gives
// one; bytes that start nothing valid, as in the overlong, surrogate and above-U+10FFFF cases,
// each get their own. In the last case "ok" and é fill indices 0 to 3, so the first fault is at 4.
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
    // Valid exactly when lossy repair changed nothing, so each case's expected text also fixes its
    // validity.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    EXPECT_EQ(utf8_error(c.bytes), c.error);
  }
}

// White space inside the text stays; only the characters of the second case are taken from the
// ends.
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

// With a limit of 4, text of up to 4 bytes comes back unchanged; longer text shows at most 4
// bytes, then its full length. The é of the fourth case takes bytes 3 and 4, so 3 show; the € of
// the fifth takes bytes 2 to 4, so 2 show.
TEST(Excerpt, ShowsTheStartOfALongTextCutAtACharacter) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abcd", "abcd"},
      {"abcde", "abcd... (5 bytes)"},
      // "é" and "€" would not fit whole: the cut goes before them.
      {"abc\xC3\xA9", "abc... (5 bytes)"},
      {std::string("ab\xE2\x82\xAC") + "d", "ab... (6 bytes)"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9... (6 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(excerpt(c.text, 4), c.shown);
  }
  // The limit counts the raw bytes a, ", b and c, not the escaped form; quoting adds the outer
  // quotes and the backslash, and the count stays the raw length 6.
  EXPECT_EQ(excerpt("a\"bcde", 4, quoted), "\"a\\\"bc\"... (6 bytes)");
}

// Names and labels match in any case; quoted us-ascii reads as windows-1252, so 0x80 gives €, and
// bytes windows-1252 leaves undefined keep their own code points. A byte order mark beats the
// label, a missing or unknown charset means lossy UTF-8, and unmarked UTF-16 is little-endian.
TEST(DecodeText, FollowsTheDeclaredCharsetAsBrowsersDo) {
  struct Case {
    const char* name;
    std::string content_type;  // empty: none
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"latin-1 declared", "text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xC3\xA9"},
      {"us-ascii quoted reads as windows-1252", "text/plain; charset=\"us-ascii\"", "\x80",
       "\xE2\x82\xAC"},
      {"no content type", "", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"no charset", "application/json", "\xC3\xA9\xe9", "\xC3\xA9" REPLACEMENT},
      {"unknown charset reads as lossy utf-8", "text/plain; charset=klingon", "a\xe9z",
       "a" REPLACEMENT "z"},
      {"label and name in any case", "Text/Plain; CharSet=Windows-1252", "\x93ok\x94",
       "\xE2\x80\x9Cok\xE2\x80\x9D"},
      {"lower-case latin1 alias", "text/html;charset=latin1", "\xe9", "\xC3\xA9"},
      {"undefined windows-1252 byte keeps its code point", "text/plain; charset=cp1252",
       "\x81\x8d\x8f\x90\x9d", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"bytes above 0x9f are their code points", "text/plain; charset=l1", "\xa0\xff",
       "\xC2\xA0\xC3\xBF"},
      {"blanks around the equals sign", "text/plain; charset = iso-8859-1 ", "\xe9", "\xC3\xA9"},
      {"quoted value with a semicolon and an escape", "a/b; x=\"p;q\\\"\"; charset=\"l\\1\"",
       "\xe9", "\xC3\xA9"},
      {"charset after other parameters", "text/plain; format=flowed; charset=latin1", "\xe9",
       "\xC3\xA9"},
      {"a parameter named like charset is not it", "text/plain; xcharset=latin1", "\xe9",
       REPLACEMENT},
      {"utf-8 byte order mark removed", "text/plain; charset=utf-8", "\xEF\xBB\xBFok", "ok"},
      {"utf-8 byte order mark overrides the label", "text/plain; charset=latin1",
       "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
      {"utf-16 without a byte order mark is little-endian", "text/plain; charset=utf-16",
       std::string("h\0\xe9\0", 4), "h\xC3\xA9"},
      {"utf-16be", "text/plain; charset=UTF-16BE", std::string("\0h\x20\xac", 4), "h\xE2\x82\xAC"},
      {"utf-16 byte order mark overrides the label", "text/plain; charset=utf-16le",
       std::string("\xFE\xFF\0h", 4), "h"},
      {"utf-16 surrogate pair", "text/plain; charset=utf-16le", std::string("\x3D\xD8\x00\xDE", 4),
       "\xF0\x9F\x98\x80"},
      {"utf-16 lone surrogates and odd byte", "text/plain; charset=utf-16le",
       std::string("\x00\xDCh\0\x3D\xD8h\0\x3D\xD8", 11),
       REPLACEMENT "h" REPLACEMENT "h" REPLACEMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(c.bytes, c.content_type), c.text);
  }
}

// Quotes are stripped and an unterminated one runs to the end. A bare name with no equals sign
// finds nothing, while an empty value is found as empty; charset= inside another parameter's
// quoted value is not a parameter.
TEST(CharsetParameter, FindsTheFirstCharsetOnly) {
  struct Case {
    std::string content_type;
    std::optional<std::string> charset;
  };
  const std::vector<Case> cases = {
      {"text/plain", std::nullopt},
      {"text/plain;", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; charset=", ""},
      {"text/plain; CHARSET=\"Big5\"", "Big5"},
      {"text/plain; charset=a; charset=b", "a"},
      {"text/plain; charset=\"unterminated", "unterminated"},
      {"text/plain; q=\"charset=x\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(charset_parameter(c.content_type), c.charset);
  }
}

}  // namespace
}  // namespace brannix::platform
