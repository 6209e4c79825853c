// The configuration file's YAML, read as the agent reads it, and the rewrite that sets the
// device's name: a rewrite the agent would write is accepted again, holds the new name and keeps
// the text of every other top-level key.

#include "parts/config.hpp"

#include <yaml-cpp/yaml.h>

#include <string>

#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix::parts::config;
  constexpr std::string_view kName = "kitchen \"display\": #2 \\ 'left'";
  auto document = read_document(brannix::fuzz::text_of(data, size));
  if (!document) return 0;
  FUZZ_CHECK(document->IsMap());

  // A rewrite that would not read back is refused (the file stays); one that is given must hold.
  auto rewritten = render_with_device_name(*document, kName);
  if (!rewritten) return 0;
  auto again = read_document(*rewritten);
  FUZZ_CHECK(again);
  FUZZ_CHECK(document_text(*again, "device_name") == kName);
  for (const auto& entry : *document) {
    if (!entry.first.IsScalar() || entry.first.Scalar() == "device_name") continue;
    FUZZ_CHECK(document_text(*again, entry.first.Scalar()) ==
               document_text(*document, entry.first.Scalar()));
  }
  return 0;
}
