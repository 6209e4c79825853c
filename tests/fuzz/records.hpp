#pragma once
// Shared by the fuzz targets of typed JSON records: a record read from outside text is written
// and read again, and must come back as the same text.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "platform/json.hpp"

namespace brannix::fuzz {

template <class T>
void check_round_trip(const T& record) {
  namespace json = platform::json;
  const std::string text = json::to_text(json::to_value(record));
  auto again = json::parse<T>(text);
  FUZZ_CHECK(again);
  FUZZ_CHECK(json::to_text(json::to_value(*again)) == text);
}

inline bool has_repeated_key(const boost::json::value& value) {
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) {
      if (has_repeated_key(element)) return true;
    }
  } else if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      // The text parser marks a repeated key with a leading 0xFF byte.
      if (member.key().starts_with('\xff') || has_repeated_key(member.value())) return true;
    }
  }
  return false;
}

// A typed read of text must agree with a read of the same text parsed untyped: they may differ
// only where a key is given twice, which only the text reading sees.
template <class T>
void check_text_and_value_agree(std::string_view text) {
  namespace json = platform::json;
  auto from_text = json::parse<T>(text);
  auto value = json::parse_value(text);
  FUZZ_CHECK(from_text.has_value() <= value.has_value());
  if (!value) return;
  auto from_value = json::read<T>(*value);
  if (from_text) {
    FUZZ_CHECK(from_value);
    FUZZ_CHECK(json::to_text(json::to_value(*from_text)) ==
               json::to_text(json::to_value(*from_value)));
    check_round_trip(*from_text);
  } else if (from_value) {
    auto marked = json::detail::parse_text(text, true);
    FUZZ_CHECK(marked && has_repeated_key(*marked));
  }
}

}  // namespace brannix::fuzz
