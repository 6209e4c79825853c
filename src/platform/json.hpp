#pragma once
// Typed JSON records: every struct that travels as JSON declares its keys once in a Record<T>
// field list, and is read (strictly, with one set of rules for all records) and written through
// it. Also owns the agent's JSON text parser and its compact JSON writer.

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace brannix::platform::json {

// Specialise for each record with `static constexpr std::string_view name` (the name error
// messages use: "expected struct <name>") and `static constexpr auto fields`, a std::tuple of
// field()/defaulted() descriptors in declaration order. That order is also the order of the
// array form and of written members.
template <class T>
struct Record;

template <class Owner, class Member>
struct Field {
  using member_type = Member;
  std::string_view key;
  Member Owner::*member;
  // An absent key leaves the member as a default-constructed record holds it.
  bool defaulted;
};

// A key that must be present, unless the member is a std::optional (absent or null: nullopt).
template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
  return {key, member, false};
}

template <class Owner, class Member>
constexpr Field<Owner, Member> defaulted(std::string_view key, Member Owner::*member) {
  return {key, member, true};
}

template <class T>
concept IsRecord = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

// Text parsed for a typed read keeps repeated keys of an object as extra members (see the .cpp),
// so that a record can reject a declared key given twice. Values handed out untyped never show
// them.
struct ReadContext {
  bool marked_duplicates = false;
};

Error invalid_type(const boost::json::value& got, std::string_view expected);
Error invalid_value(const boost::json::value& got, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error record_invalid_type(const boost::json::value& got, std::string_view record);
Error record_too_short(std::size_t length, std::string_view record, std::size_t fields);

std::string_view member_key(std::string_view key, const ReadContext& context);
boost::json::value untyped(const boost::json::value& value, const ReadContext& context);
Result<boost::json::value> parse_text(std::string_view text, bool mark_duplicates);

// Calls fn(std::integral_constant<size_t, I>) for I = 0..N-1 until one returns true.
template <std::size_t N, class Fn>
constexpr bool any_index(Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fn(std::integral_constant<std::size_t, I>{}) || ...);
  }
  (std::make_index_sequence<N>{});
}

template <class I>
constexpr std::string_view integer_name() {
  constexpr std::size_t bits = sizeof(I) * 8;
  if constexpr (std::is_signed_v<I>) {
    return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
  } else {
    return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
  }
}

template <class T>
Result<void> read_into(const boost::json::value& value, T& out, const ReadContext& context);

template <class T>
Result<void> read_record(const boost::json::value& value, T& out, const ReadContext& context) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t count = kFieldCount<T>;
  out = T{};
  Result<void> result;

  if (const auto* array = value.if_array()) {
    any_index<count>([&](auto index) {
      constexpr std::size_t i = decltype(index)::value;
      if (array->size() <= i) {
        result = record_too_short(array->size(), Record<T>::name, count);
      } else {
        result = read_into((*array)[i], out.*(std::get<i>(fields).member), context);
      }
      return !result;
    });
    if (result && array->size() > count) {
      return invalid_length(array->size(), "fewer elements in array");
    }
    return result;
  }

  const auto* object = value.if_object();
  if (object == nullptr) return record_invalid_type(value, Record<T>::name);
  std::array<bool, count> seen{};
  for (const auto& member : *object) {
    const std::string_view key = member_key(member.key(), context);
    any_index<count>([&](auto index) {
      constexpr std::size_t i = decltype(index)::value;
      const auto& f = std::get<i>(fields);
      if (f.key != key) return false;
      if (seen[i]) {
        result = duplicate_field(key);
      } else {
        seen[i] = true;
        result = read_into(member.value(), out.*(f.member), context);
      }
      return true;
    });
    if (!result) return result;
  }
  any_index<count>([&](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    const auto& f = std::get<i>(fields);
    if (seen[i] || f.defaulted) return false;
    if constexpr (kIsOptional<typename std::remove_cvref_t<decltype(f)>::member_type>) {
      (out.*(f.member)).reset();
      return false;
    } else {
      result = missing_field(f.key);
      return true;
    }
  });
  return result;
}

template <class T>
Result<void> read_into(const boost::json::value& value, T& out, const ReadContext& context) {
  if constexpr (IsRecord<T>) {
    return read_record(value, out, context);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = untyped(value, context);
  } else if constexpr (kIsOptional<T>) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return read_into(value, out.emplace(), context);
  } else if constexpr (kIsVector<T>) {
    const auto* array = value.if_array();
    if (array == nullptr) return invalid_type(value, "a sequence");
    out.clear();
    out.reserve(array->size());
    for (const auto& element : *array) {
      auto read = read_into(element, out.emplace_back(), context);
      if (!read) return read;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    const auto* string = value.if_string();
    if (string == nullptr) return invalid_type(value, "a string");
    out.assign(string->data(), string->size());
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto* boolean = value.if_bool();
    if (boolean == nullptr) return invalid_type(value, "a boolean");
    out = *boolean;
  } else if constexpr (std::is_integral_v<T>) {
    if (const auto* i = value.if_int64()) {
      if (!std::in_range<T>(*i)) return invalid_value(value, integer_name<T>());
      out = static_cast<T>(*i);
    } else if (const auto* u = value.if_uint64()) {
      if (!std::in_range<T>(*u)) return invalid_value(value, integer_name<T>());
      out = static_cast<T>(*u);
    } else {
      return invalid_type(value, integer_name<T>());
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (const auto* d = value.if_double()) {
      out = *d;
    } else if (const auto* i = value.if_int64()) {
      out = static_cast<double>(*i);
    } else if (const auto* u = value.if_uint64()) {
      out = static_cast<double>(*u);
    } else {
      return invalid_type(value, "f64");
    }
  } else {
    static_assert(kUnsupported<T>, "no JSON reading for this type");
  }
  return {};
}

}  // namespace detail

// Reads an already parsed value. Its objects cannot show repeated keys, so they never fail
// for that reason.
template <class T>
Result<T> read(const boost::json::value& value) {
  T out{};
  auto read = detail::read_into(value, out, detail::ReadContext{});
  if (!read) return read.error();
  return out;
}

// Reads JSON text; unlike read(), a key a record declares that is given twice in one object is
// an error (repeated keys it does not declare, or inside an untyped value, are not).
template <class T>
Result<T> parse(std::string_view text) {
  auto parsed = detail::parse_text(text, true);
  if (!parsed) return parsed.error();
  T out{};
  auto read = detail::read_into(*parsed, out, detail::ReadContext{.marked_duplicates = true});
  if (!read) return read.error();
  return out;
}

// Strict JSON text (no comments, no trailing commas, valid UTF-8, nothing after the value) to
// an untyped value; of a repeated key, the last one wins.
Result<boost::json::value> parse_value(std::string_view text);

// Records become objects with their members in declaration order; std::nullopt becomes null.
template <class T>
boost::json::value to_value(const T& in) {
  if constexpr (IsRecord<T>) {
    boost::json::object object;
    object.reserve(detail::kFieldCount<T>);
    std::apply([&](const auto&... f) { (object.emplace(f.key, to_value(in.*(f.member))), ...); },
               Record<T>::fields);
    return object;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return in;
  } else if constexpr (detail::kIsOptional<T>) {
    return in ? to_value(*in) : boost::json::value(nullptr);
  } else if constexpr (detail::kIsVector<T>) {
    boost::json::array array;
    array.reserve(in.size());
    for (const auto& element : in) array.push_back(to_value(element));
    return array;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(boost::json::string_view(in.data(), in.size()));
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(in);
  } else if constexpr (std::is_integral_v<T>) {
    // The parser gives int64 to every integer that fits; keep written values alike.
    if (std::in_range<std::int64_t>(in)) return boost::json::value(static_cast<std::int64_t>(in));
    return boost::json::value(static_cast<std::uint64_t>(in));
  } else if constexpr (std::is_same_v<T, double>) {
    return boost::json::value(in);
  } else {
    static_assert(detail::kUnsupported<T>, "no JSON writing for this type");
  }
}

// Compact JSON text, byte for byte what serde_json's compact writer gives: non-ASCII as raw UTF-8,
// "/" as is, short escapes where JSON has them and \u00xx for other control characters, and numbers
// in shortest round-trip form (1.0, 1e16). Non-finite numbers become null.
std::string to_text(const boost::json::value& value);

}  // namespace brannix::platform::json
