#pragma once
// Bytes from the outside (a child's output, a reply body, a decoded envelope) turned into text
// a log line or a parser can take: UTF-8 checks and repair, decoding by a declared charset,
// and trimming.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brannix::platform {

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// What is wrong with the bytes as UTF-8 ("invalid utf-8 sequence of 1 bytes from index 2",
// "incomplete utf-8 byte sequence from index 5"); none when they are valid.
std::optional<std::string> utf8_error(std::string_view bytes);

// The text without the ASCII white space (space, tab, line feed, vertical tab, form feed,
// carriage return) at either end.
std::string_view trim(std::string_view text);

// The text in double quotes, the way error values show their text in debug forms: '"' and '\\'
// escaped, tab, line feed, carriage return and NUL as \t, \n, \r, \0, the other control
// characters as \u{hex}; everything else as it is.
std::string quoted(std::string_view text);

// A text that may be long, as a log line or an error message shows it: whole when it has at
// most `limit` bytes; otherwise its first `limit` bytes or fewer, cut back to a character
// boundary, then "... (N bytes)" with the whole text's length. `show` writes the part shown
// (quoted, say); without one it is shown as it is.
std::string excerpt(std::string_view text, std::size_t limit,
                    std::string (*show)(std::string_view) = nullptr);

// A reply body as UTF-8 text, decoded the way web browsers decode it: by the "charset"
// parameter of `content_type` (a Content-Type value, empty when there is none), where a leading
// byte order mark of UTF-8 or UTF-16 overrides the label and is removed. Known labels: those of
// UTF-8, windows-1252 (which also takes "iso-8859-1", "latin1" and "us-ascii"), UTF-16LE (also
// "utf-16") and UTF-16BE. No Content-Type, no charset or any other label: UTF-8. Whatever cannot be
// decoded becomes U+FFFD, as in utf8_lossy.
std::string decode_text(std::string_view bytes, std::string_view content_type);

// The value of the "charset" parameter of a Content-Type value, without its quotes; none when
// there is none. Parameter names are matched without regard to case.
std::optional<std::string> charset_parameter(std::string_view content_type);

}  // namespace brannix::platform
