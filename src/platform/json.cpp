#include "platform/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/detail/ryu/ryu.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>

#include "platform/text.hpp"

namespace brannix::platform::json {
namespace {

Error json_error(std::string message) { return make_error(ErrorKind::Json, std::move(message)); }

// A repeated key of an object in text parsed for a typed read is kept as an extra member whose
// key is the original behind one 0xFF byte per earlier occurrence. 0xFF never appears in
// UTF-8, and the parser rejects invalid UTF-8, so these keys cannot collide with real ones.
constexpr char kRepeatMark = '\xff';

std::string_view strip_repeat_mark(std::string_view key) {
  const std::size_t start = key.find_first_not_of(kRepeatMark);
  return start == std::string_view::npos ? std::string_view{} : key.substr(start);
}

boost::json::value without_repeat_marks(const boost::json::value& value) {
  if (const auto* array = value.if_array()) {
    boost::json::array out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(without_repeat_marks(element));
    return out;
  }
  if (const auto* object = value.if_object()) {
    boost::json::object out;
    out.reserve(object->size());
    // Assigning through operator[] keeps the first position and the last value, the same as
    // boost::json::parse does with repeated keys.
    for (const auto& member : *object) {
      out[strip_repeat_mark(member.key())] = without_repeat_marks(member.value());
    }
    return out;
  }
  return value;
}

// Shortest round-trip digits of a finite, non-zero magnitude, and the power of ten of the
// first digit. Boost.JSON's own Ryu, which the library links in anyway, gives the digits that
// std::to_chars gives (the same algorithm); std::to_chars would bring in 120 KB of tables for
// its fixed-precision forms with it.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

Decimal decompose(double magnitude) {
  char buffer[32];  // "d.ddddddddddddddddE-ddd" at most
  const int length = boost::json::detail::ryu::d2s_buffered_n(magnitude, buffer);
  const std::string_view text(buffer, static_cast<std::size_t>(length));
  const std::size_t e = text.find('E');
  Decimal decimal;
  for (const char c : text.substr(0, e)) {
    if (c != '.') decimal.digits.push_back(c);
  }
  const std::string_view exponent = text.substr(e + 1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), decimal.exponent);
  return decimal;
}

// The shortest form that reads back as the same double, laid out as serde_json (through ryu)
// writes it, so our text matches the other side's byte for byte: plain decimals with at least
// one fractional digit for magnitudes in [1e-5, 1e16), otherwise "<digits>e<exponent>".
void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::signbit(value)) out += '-';
  const double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    out += "inf";
    return;
  }
  if (magnitude == 0.0) {
    out += "0.0";
    return;
  }
  const Decimal decimal = decompose(magnitude);
  const std::string& digits = decimal.digits;
  const auto length = static_cast<int>(digits.size());
  const int point = decimal.exponent + 1;  // digits before the decimal point
  const auto count = [](int n) { return static_cast<std::size_t>(n); };
  if (point >= length && point <= 16) {
    out += digits;
    out.append(count(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, count(point));
    out += '.';
    out.append(digits, count(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(count(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

constexpr char kHexDigits[] = "0123456789abcdef";

// A string of the wrong kind can be a whole reply's worth of text, and error messages end up in
// log lines: only its start is shown.
constexpr std::size_t kShownStringBytes = 64;

std::string describe_string(std::string_view text) {
  return "string " + excerpt(text, kShownStringBytes, quoted);
}

// How an unexpected value is named in an error message ("integer `5`", "map", ...).
std::string describe(const boost::json::value& value) {
  std::string out;
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      out = "integer `";
      append_integer(out, value.get_int64());
      out += '`';
      return out;
    case boost::json::kind::uint64:
      out = "integer `";
      append_integer(out, value.get_uint64());
      out += '`';
      return out;
    case boost::json::kind::double_:
      out = "floating point `";
      append_double(out, value.get_double());
      out += '`';
      return out;
    case boost::json::kind::string:
      return describe_string(value.get_string());
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return out;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      append_integer(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      append_integer(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      if (std::isfinite(value.get_double())) {
        append_double(out, value.get_double());
      } else {
        out += "null";
      }
      break;
    case boost::json::kind::string:
      append_string(out, value.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        append_string(out, member.key());
        out += ':';
        append_value(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

// Builds the DOM for boost::json::basic_parser. boost::json::parse would fold repeated keys
// before anyone could see them; this builder can instead keep them as marked members.
class DomBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit DomBuilder(bool mark_repeats) : mark_repeats_(mark_repeats) {}

  boost::json::value release() { return stack_.release(); }
  bool number_out_of_range() const { return number_out_of_range_; }

  bool on_document_begin(boost::json::error_code&) {
    stack_.reset();
    return true;
  }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_object_begin(boost::json::error_code&) {
    if (mark_repeats_) {
      if (depth_ == keys_seen_.size()) keys_seen_.emplace_back();
      keys_seen_[depth_].clear();
      ++depth_;
    }
    return true;
  }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    if (mark_repeats_) --depth_;
    stack_.push_object(n);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (mark_repeats_) {
      key_.append(s.data(), s.size());
    } else {
      stack_.push_chars(s);
    }
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!mark_repeats_) {
      stack_.push_key(s);
      return true;
    }
    key_.append(s.data(), s.size());
    std::size_t& earlier = keys_seen_[depth_ - 1][key_];
    if (earlier == 0) {
      stack_.push_key(key_);
    } else {
      stack_.push_key(std::string(earlier, kRepeatMark) + key_);
    }
    ++earlier;
    key_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view text, boost::json::error_code& ec) {
    // Boost's own conversion can be one unit in the last place off for long mantissas, so the
    // shortest form the writer gives would not always read back as the same number. The whole
    // text is in one buffer; from_chars rounds correctly and leaves `d` alone out of range.
    std::from_chars(text.data(), text.data() + text.size(), d);
    // Boost reads 1e400 as infinity; no JSON writer could have meant that.
    if (!std::isfinite(d)) {
      number_out_of_range_ = true;
      ec = boost::json::error::exception;
      return false;
    }
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  boost::json::value_stack stack_;
  bool mark_repeats_;
  bool number_out_of_range_ = false;
  std::string key_;
  // Keys met so far, with their counts, in each object still open.
  std::vector<std::unordered_map<std::string, std::size_t>> keys_seen_;
  std::size_t depth_ = 0;
};

}  // namespace

namespace detail {

Error invalid_type(const boost::json::value& got, std::string_view expected) {
  return json_error("invalid type: " + describe(got) + ", expected " + std::string(expected));
}

Error invalid_value(const boost::json::value& got, std::string_view expected) {
  return json_error("invalid value: " + describe(got) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return json_error("invalid length " + std::to_string(length) + ", expected " +
                    std::string(expected));
}

Error missing_field(std::string_view key) {
  return json_error("missing field `" + std::string(key) + "`");
}

Error duplicate_field(std::string_view key) {
  return json_error("duplicate field `" + std::string(key) + "`");
}

Error record_invalid_type(const boost::json::value& got, std::string_view record) {
  return invalid_type(got, "struct " + std::string(record));
}

Error record_too_short(std::size_t length, std::string_view record, std::size_t fields) {
  return invalid_length(
      length, "struct " + std::string(record) + " with " + std::to_string(fields) + " elements");
}

std::string_view member_key(std::string_view key, const ReadContext& context) {
  return context.marked_duplicates ? strip_repeat_mark(key) : key;
}

boost::json::value untyped(const boost::json::value& value, const ReadContext& context) {
  return context.marked_duplicates ? without_repeat_marks(value) : value;
}

Result<boost::json::value> parse_text(std::string_view text, bool mark_duplicates) {
  boost::json::parse_options options;
  options.max_depth = 128;
  boost::json::basic_parser<DomBuilder> parser(options, mark_duplicates);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (parser.handler().number_out_of_range()) return json_error("number out of range");
  if (ec) return json_error("invalid JSON: " + ec.message());
  if (used < text.size()) return json_error("trailing characters");
  return parser.handler().release();
}

}  // namespace detail

Result<boost::json::value> parse_value(std::string_view text) {
  return detail::parse_text(text, false);
}

std::string to_text(const boost::json::value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace brannix::platform::json
