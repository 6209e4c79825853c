// The agent's JSON text parser, its typed record reader and its compact writer: written text
// parses back to the same value and is written the same again; a typed read agrees with the
// untyped one, repeated keys aside; integers outside a member's type are refused, not cut.

#include "platform/json.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records.hpp"

namespace {

// One member of every kind the records use.
struct Sample {
  std::int32_t small = 0;
  std::uint8_t byte = 0;
  std::uint64_t large = 0;
  double real = 0;
  std::optional<std::string> text;
  std::vector<std::int64_t> counts;
  bool flag = false;
  boost::json::value any;
  std::string kept;
};

struct Outer {
  std::vector<Sample> samples;
  std::optional<Sample> one;
};

}  // namespace

namespace brannix::platform::json {

template <>
struct Record<Sample> {
  using T = Sample;
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::make_tuple(
      field("small", &T::small), field("byte", &T::byte), defaulted("large", &T::large),
      defaulted("real", &T::real), field("text", &T::text), defaulted("counts", &T::counts),
      defaulted("flag", &T::flag), defaulted("any", &T::any), defaulted("kept", &T::kept));
};

template <>
struct Record<Outer> {
  using T = Outer;
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields =
      std::make_tuple(field("samples", &T::samples), field("one", &T::one));
};

}  // namespace brannix::platform::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  namespace json = platform::json;
  const auto text = fuzz::text_of(data, size);

  auto value = json::parse_value(text);
  auto marked = json::detail::parse_text(text, true);
  FUZZ_CHECK(value.has_value() == marked.has_value());
  if (value) {
    const std::string written = json::to_text(*value);
    auto again = json::parse_value(written);
    FUZZ_CHECK(again && *again == *value);
    FUZZ_CHECK(json::to_text(*again) == written);
    // Without its marks the value parsed for a typed read is the untyped value.
    FUZZ_CHECK(json::detail::untyped(*marked, {.marked_duplicates = true}) == *value);
    FUZZ_CHECK(fuzz::has_repeated_key(*marked) || *marked == *value);
    auto any = json::parse<boost::json::value>(text);
    FUZZ_CHECK(any && *any == *value);

    if (value->is_int64() || value->is_uint64()) {
      auto small = json::parse<std::int32_t>(text);
      const bool fits =
          value->is_int64() && value->get_int64() >= INT32_MIN && value->get_int64() <= INT32_MAX;
      FUZZ_CHECK(small.has_value() == fits);
      if (small) FUZZ_CHECK(*small == value->get_int64());
    }
  }
  fuzz::check_text_and_value_agree<Sample>(text);
  fuzz::check_text_and_value_agree<Outer>(text);
  return 0;
}
