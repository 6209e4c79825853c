/*
 * Checks the base64 encoders and the decoder against known vectors, against every byte value,
 * against the two alphabets, and against a table of malformed inputs whose exact error messages
 * are compared. Decoding is strict. It rejects url-safe symbols, missing or surplus '=',
 * whitespace, input whose length leaves a single symbol, and final symbols that carry non-zero
 * leftover bits. Each of these fails with ErrorKind::Base64 and a message naming the offending
 * byte in decimal and its zero-based offset.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brannix::platform {
namespace {

using namespace std::string_view_literals;

TEST(Base64Test, RoundTripsEveryTailLength) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  // RFC 4648 test vectors: each length 0..6 hits a different padding case.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plain));
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    // None of these vectors uses symbol 62 or 63, so the url-safe encoder must give the same text,
    // '=' padding included.
    EXPECT_EQ(base64url_encode(c.plain), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, c.plain);
  }
}

TEST(Base64Test, RoundTripsAllByteValues) {
  std::string bytes;
  // The string holds each of the 256 byte values once.
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
  }
  // Shifting the start puts every byte value into each position of a group and the tail.
  for (std::size_t start = 0; start < 3; ++start) {
    const std::string_view slice = std::string_view(bytes).substr(start);
    auto decoded = base64_decode(base64_encode(slice));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, slice);
  }
}

TEST(Base64Test, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // 0xfb 0xff uses symbols 62 and 63, the only ones the alphabets disagree on.
  EXPECT_EQ(base64_encode("\xfb\xff"sv), "+/8=");
  EXPECT_EQ(base64url_encode("\xfb\xff"sv), "-_8=");
  // The sv literal keeps its embedded zero bytes, which a plain C string would cut at the first
  // one; three zero bytes give four symbols of value 0.
  EXPECT_EQ(base64_encode("\0\0\0"sv), "AAAA");
}

TEST(Base64Test, RejectsNonCanonicalInput) {
  struct Case {
    std::string_view why;
    std::string_view text;
    std::string_view message;
  };
  // Lengths of 2 or 3 modulo 4 report missing padding, while a length of 1 modulo 4 cannot encode
  // any byte and reports the length. In "QR==", R is 17 and leaves the low bits 0001 after the
  // byte 'A', so it is rejected at offset 1.
  const Case cases[] = {
      {"url-safe dash", "Zm8-", "Invalid symbol 45, offset 3."},
      {"url-safe underscore", "Zm9vYm_y", "Invalid symbol 95, offset 6."},
      {"missing both pads", "Zg", "Invalid padding"},
      {"missing one pad", "Zg=", "Invalid padding"},
      {"missing pad after three", "Zm8", "Invalid padding"},
      {"only padding", "====", "Invalid symbol 61, offset 0."},
      {"three pads", "Zm9vY===", "Invalid symbol 61, offset 5."},
      {"extra pad past the quad", "Zg===", "Invalid symbol 61, offset 2."},
      {"padding mid-stream", "Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"symbol after padding", "Zg=a", "Invalid symbol 61, offset 2."},
      {"line break", "Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"trailing line break", "Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
      {"space", "Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"trailing bits after one byte", "QR==", "Invalid last symbol 82, offset 1."},
      {"trailing bits after two bytes", "Zm9=", "Invalid last symbol 57, offset 2."},
      {"lone symbol", "Z", "Invalid input length."},
      {"lone symbol after a quad", "Zm9vY", "Invalid input length."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.why));
    auto decoded = base64_decode(c.text);
    // gtest builds the streamed message only when the assertion fails, that is when decoding
    // wrongly succeeded, so *decoded is read only in that case.
    ASSERT_FALSE(decoded) << "decoded to " << *decoded;
    EXPECT_EQ(decoded.error().kind, ErrorKind::Base64);
    EXPECT_EQ(decoded.error().message, c.message);
  }
  // ...while the canonical spelling of "QR==" decodes.
  auto canonical = base64_decode("QQ==");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, "A");
}

}  // namespace
}  // namespace brannix::platform
