// The deployment manifest, the "data" of a deploy:advise command, from its JSON text.

#include "parts/manifest.hpp"

#include "records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  namespace json = platform::json;
  auto value = json::parse_value(fuzz::text_of(data, size));
  if (!value) return 0;
  auto manifest = parts::manifest::read_manifest(*value);
  if (!manifest) return 0;

  // Written and read again, the manifest comes back whole.
  const auto written = json::to_value(*manifest);
  auto again = parts::manifest::read_manifest(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(json::to_text(json::to_value(*again)) == json::to_text(written));
  fuzz::check_round_trip(*manifest);
  return 0;
}
