#include "platform/base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace brannix::platform {

namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kPad = '=';
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kStandardAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = make_decode_table();

std::string encode_with(std::string_view alphabet, std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[group >> 18 & 0x3f];
    out += alphabet[group >> 12 & 0x3f];
    out += alphabet[group >> 6 & 0x3f];
    out += alphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out += alphabet[group >> 18 & 0x3f];
    out += alphabet[group >> 12 & 0x3f];
    out += rest == 2 ? alphabet[group >> 6 & 0x3f] : kPad;
    out += kPad;
  }
  return out;
}

// Keep this wording stable: it lands in log lines that people grep for.
Error invalid_symbol(std::size_t offset, char symbol) {
  return make_error(ErrorKind::Base64, "Invalid symbol " +
                                           std::to_string(static_cast<unsigned char>(symbol)) +
                                           ", offset " + std::to_string(offset) + ".");
}

Error invalid_last_symbol(std::size_t offset, char symbol) {
  return make_error(ErrorKind::Base64, "Invalid last symbol " +
                                           std::to_string(static_cast<unsigned char>(symbol)) +
                                           ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode_with(kStandardAlphabet, bytes); }

std::string base64url_encode(std::string_view bytes) { return encode_with(kUrlAlphabet, bytes); }

Result<std::string> base64_decode(std::string_view text) {
  if (text.empty()) {
    return std::string{};
  }
  // Every quad but the last must be four plain symbols; only the tail may carry padding. Faults
  // are reported in input order so the offset points at the first bad byte.
  const std::size_t remainder = text.size() % 4;
  const std::size_t tail_start = text.size() - (remainder == 0 ? 4 : remainder);

  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t quad = 0; quad < tail_start; quad += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(text[quad + k])];
      if (value == kInvalid) {
        return invalid_symbol(quad + k, text[quad + k]);
      }
      group = group << 6 | value;
    }
    out += static_cast<char>(group >> 16 & 0xff);
    out += static_cast<char>(group >> 8 & 0xff);
    out += static_cast<char>(group & 0xff);
  }

  std::array<std::uint8_t, 4> values{};
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = tail_start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == kPad) {
      // Padding can only stand for the third and fourth symbol of a quad.
      if (i - tail_start < 2) {
        return invalid_symbol(i, c);
      }
      if (padding == 0) {
        first_pad = i;
      }
      ++padding;
      continue;
    }
    if (padding > 0) {
      return invalid_symbol(first_pad, kPad);
    }
    const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(c)];
    if (value == kInvalid) {
      return invalid_symbol(i, c);
    }
    values[symbols++] = value;
  }
  // A lone symbol cannot hold a whole byte, whatever padding follows.
  if (symbols < 2) {
    return make_error(ErrorKind::Base64, "Invalid input length.");
  }
  if ((symbols + padding) % 4 != 0) {
    return make_error(ErrorKind::Base64, "Invalid padding");
  }

  const std::uint32_t group = static_cast<std::uint32_t>(values[0]) << 18 |
                              static_cast<std::uint32_t>(values[1]) << 12 |
                              static_cast<std::uint32_t>(values[2]) << 6 | values[3];
  const std::size_t tail_bytes = symbols * 6 / 8;
  // Bits past the last whole byte would be silently dropped; a non-zero one means the text was
  // not produced by a Base64 encoder, so it is refused rather than decoded to something else.
  const std::uint32_t unused_mask = 0xffffffu >> (tail_bytes * 8);
  if ((group & unused_mask) != 0) {
    const std::size_t last = tail_start + symbols - 1;
    return invalid_last_symbol(last, text[last]);
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) {
    out += static_cast<char>(group >> (16 - 8 * k) & 0xff);
  }
  return out;
}

}  // namespace brannix::platform
