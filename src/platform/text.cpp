/*
 * Turns outside bytes into UTF-8 text and formats text for logs. sequence_at is the one UTF-8
 * classifier, and utf8_lossy, utf8_error and is_valid_utf8 all step through the bytes with it.
 * decode_text gets the charset through charset_parameter and charset_for_label and lets a byte
 * order mark override it. It then passes the bytes to windows1252_text, utf16_text or utf8_lossy;
 * the first two encode through append_utf8, and the last copies valid sequences as they are. trim,
 * quoted and excerpt are separate helpers for log and error text.
 */
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace brannix::platform {

namespace {

// How many bytes the sequence at bytes[i] spans, and whether it is well-formed UTF-8. An
// ill-formed one spans its maximal subpart: the longest prefix that could still have begun a
// valid sequence, at least one byte.
std::size_t sequence_at(std::string_view bytes, std::size_t i, bool& valid) {
  // Precondition: i < bytes.size(). An ASCII byte is always a whole sequence.
  const auto lead = static_cast<unsigned char>(bytes[i]);
  valid = true;
  if (lead < 0x80) return 1;

  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads 0xC0 and 0xC1 (which only begin overlong forms), bytes 0xF5 and up, and stray
  // continuation bytes 0x80 to 0xBF reach the else branch and span one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    valid = false;
    return 1;
  }

  for (std::size_t k = 1; k < length; ++k) {
    // Input ends mid-sequence, and the bytes seen so far form the span: E2 82 at the end is one
    // span of 2.
    if (i + k >= bytes.size()) {
      valid = false;
      return k;
    }
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    // Only the second byte has a narrowed range. Example: ED A0 80 fails at A0 (above 0x9F) and
    // spans 1 byte; A0 and 80 then each span 1 as stray continuations, giving three invalid spans.
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (next < lo || next > hi) {
      valid = false;
      return k;
    }
  }
  return length;
}

enum class Charset : std::uint8_t { Utf8, Windows1252, Utf16Le, Utf16Be };

struct Label {
  std::string_view name;
  Charset charset;
};

// Every label browsers accept for the encodings we decode. Others (such as "iso-8859-2") fall
// back to UTF-8: a garbled error body in a Debug line is better than carrying every table.
constexpr std::array kLabels = {
    Label{"unicode-1-1-utf-8", Charset::Utf8},
    Label{"unicode11utf8", Charset::Utf8},
    Label{"unicode20utf8", Charset::Utf8},
    Label{"utf-8", Charset::Utf8},
    Label{"utf8", Charset::Utf8},
    Label{"x-unicode20utf8", Charset::Utf8},
    // Browsers read every Latin-1 and ASCII label as windows-1252, because servers that
    // declare them send windows-1252 far more often than they send what they declare.
    Label{"ansi_x3.4-1968", Charset::Windows1252},
    Label{"ascii", Charset::Windows1252},
    Label{"cp1252", Charset::Windows1252},
    Label{"cp819", Charset::Windows1252},
    Label{"csisolatin1", Charset::Windows1252},
    Label{"ibm819", Charset::Windows1252},
    Label{"iso-8859-1", Charset::Windows1252},
    Label{"iso-ir-100", Charset::Windows1252},
    Label{"iso8859-1", Charset::Windows1252},
    Label{"iso88591", Charset::Windows1252},
    Label{"iso_8859-1", Charset::Windows1252},
    Label{"iso_8859-1:1987", Charset::Windows1252},
    Label{"l1", Charset::Windows1252},
    Label{"latin1", Charset::Windows1252},
    Label{"us-ascii", Charset::Windows1252},
    Label{"windows-1252", Charset::Windows1252},
    Label{"x-cp1252", Charset::Windows1252},
    Label{"csunicode", Charset::Utf16Le},
    Label{"iso-10646-ucs-2", Charset::Utf16Le},
    Label{"ucs-2", Charset::Utf16Le},
    Label{"unicode", Charset::Utf16Le},
    Label{"unicodefeff", Charset::Utf16Le},
    Label{"utf-16", Charset::Utf16Le},
    Label{"utf-16le", Charset::Utf16Le},
    Label{"unicodefffe", Charset::Utf16Be},
    Label{"utf-16be", Charset::Utf16Be},
};

// Bytes 0x80 to 0x9F of windows-1252; the five it leaves undefined stand for themselves.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr char32_t kReplacementCharacter = 0xFFFD;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The four-iterator std::equal also returns false when the lengths differ.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<Charset> charset_for_label(std::string_view label) {
  // Surrounding white space is ignored and case is folded, so " UTF-8 " matches "utf-8"; an
  // unknown label gives none.
  const std::string_view trimmed = trim(label);
  for (const auto& known : kLabels) {
    if (equals_ignoring_case(trimmed, known.name)) return known.charset;
  }
  return std::nullopt;
}

// Callers pass only values up to U+10FFFF that are not lone surrogates, so these four forms cover
// every case. Example: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
  const auto byte = [&out](char32_t value) { out += static_cast<char>(value); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xC0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    byte(0xE0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else {
    byte(0xF0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3F));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  }
}

std::string windows1252_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes outside 0x80 to 0x9F keep their value as the code point: 0xE9 becomes U+00E9 (C3 A9),
    // while 0x80 becomes U+20AC.
    append_utf8(text, byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : byte);
  }
  return text;
}

// A surrogate without its partner and a final odd byte each become one U+FFFD.
std::string utf16_text(std::string_view bytes, bool big_endian) {
  std::string text;
  text.reserve(bytes.size());
  // The pending lead surrogate, or 0 (never a lead). Not an optional: GCC takes its value for
  // uninitialised at -Os.
  char32_t lead = 0;
  // Steps over whole code units; a final odd byte is left for the check after the loop.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    // Example: the bytes 3D D8 give 0xD83D little-endian and 0x3DD8 big-endian.
    const char32_t unit =
        big_endian ? (char32_t{first} << 8) | second : (char32_t{second} << 8) | first;
    const bool is_lead = unit >= 0xD800 && unit <= 0xDBFF;
    const bool is_trail = unit >= 0xDC00 && unit <= 0xDFFF;
    if (lead != 0) {
      if (is_trail) {
        // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(text, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        lead = 0;
        continue;
      }
      // The lead had no partner. The current unit then goes through the checks below on its own
      // and may start a new pair.
      append_utf8(text, kReplacementCharacter);
      lead = 0;
    }
    if (is_lead) {
      lead = unit;
    } else {
      // A trail with no lead before it is replaced too.
      append_utf8(text, is_trail ? kReplacementCharacter : unit);
    }
  }
  // Tested after the loop, because a pending lead and an odd final byte only show once the input
  // ends.
  if (lead != 0 || bytes.size() % 2 != 0) append_utf8(text, kReplacementCharacter);
  return text;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  // Valid sequences are copied as they are, and each invalid span, however long, gives one U+FFFD.
  // Example: "a" followed by E2 82 at the end gives "a" and one U+FFFD.
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid = false;
    const std::size_t length = sequence_at(bytes, i, valid);
    if (valid) {
      text.append(bytes.substr(i, length));
    } else {
      text.append(kReplacement);
    }
    i += length;
  }
  return text;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  // Stops at the first invalid span and reports only that one.
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid = false;
    const std::size_t length = sequence_at(bytes, i, valid);
    if (!valid) {
      const auto lead = static_cast<unsigned char>(bytes[i]);
      // A span that reaches the end and begins with a valid lead was cut short rather than wrong.
      // "ab" followed by E2 82 is reported as incomplete from index 2, while E2 41 is reported as
      // an invalid sequence of 1 byte.
      if (i + length == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
             std::to_string(i);
    }
    i += length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid = false;
    // sequence_at always spans at least one byte, so the loop advances.
    i += sequence_at(bytes, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::string excerpt(std::string_view text, std::size_t limit,
                    std::string (*show)(std::string_view)) {
  const auto shown_as = [show](std::string_view part) {
    return show != nullptr ? show(part) : std::string(part);
  };
  // Past this point limit is below the size, so text[shown] in the loop stays in bounds.
  if (text.size() <= limit) return shown_as(text);
  // Continuation bytes are the only ones of the form 10xxxxxx: the cut goes before the first
  // byte of the character that would not fit whole.
  std::size_t shown = limit;
  while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
  // Example: "é" (C3 A9) with limit 1 cuts back to 0 bytes and shows an empty part followed by
  // "... (2 bytes)".
  return shown_as(text.substr(0, shown)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  // Empty or all-blank text gives an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of 0x80 and up reach the default branch and pass unchanged, so UTF-8 text stays
    // readable.
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> charset_parameter(std::string_view content_type) {
  constexpr std::string_view kBlank = " \t";
  const std::size_t size = content_type.size();
  // The media type before the first ';' holds no quotes, so the parameters start there.
  std::size_t i = content_type.find(';');
  // With no ';' the position is npos and the loop does not run.
  while (i < size) {
    ++i;
    // A parameter with no '=' ends at ';' and is skipped by the check below.
    const std::size_t stop = content_type.find_first_of("=;", i);
    if (stop == std::string_view::npos) break;
    const std::string_view name = trim(content_type.substr(i, stop - i));
    i = stop;
    if (content_type[stop] == ';') continue;
    i = content_type.find_first_not_of(kBlank, i + 1);
    if (i == std::string_view::npos) i = size;
    std::string value;
    if (i < size && content_type[i] == '"') {
      // A quoted value may hold ';', and a backslash takes the next character as it is.
      for (++i; i < size && content_type[i] != '"'; ++i) {
        // A backslash as the last byte is kept as it is.
        if (content_type[i] == '\\' && i + 1 < size) ++i;
        value += content_type[i];
      }
      // Skips to the next ';' after the closing quote, or from the end when there is no closing
      // quote; npos ends the loop.
      i = content_type.find(';', i);
    } else {
      const std::size_t end = content_type.find(';', i);
      // substr with npos takes the rest of the value.
      value = trim(content_type.substr(i, end == std::string_view::npos ? end : end - i));
      i = end;
    }
    // The first parameter named charset wins: text/html; Charset="latin1" gives latin1.
    if (equals_ignoring_case(name, "charset")) return value;
  }
  return std::nullopt;
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  Charset charset = Charset::Utf8;
  if (const auto label = charset_parameter(content_type)) {
    // An unknown label falls back to UTF-8.
    charset = charset_for_label(*label).value_or(Charset::Utf8);
  }
  // A byte order mark overrides the label and is removed before decoding.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    charset = Charset::Utf8;
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFE\xFF")) {
    charset = Charset::Utf16Be;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFF\xFE")) {
    charset = Charset::Utf16Le;
    bytes.remove_prefix(2);
  }
  switch (charset) {
    case Charset::Windows1252:
      return windows1252_text(bytes);
    case Charset::Utf16Le:
      return utf16_text(bytes, false);
    case Charset::Utf16Be:
      return utf16_text(bytes, true);
    case Charset::Utf8:
      break;
  }
  return utf8_lossy(bytes);
}

}  // namespace brannix::platform
