// A program's log-position file, as log shipping loads it from the positions directory. The
// input is the file's text; the directory is this process's own and the file is removed after
// each input.

#include "parts/log_store/log_positions.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/atomic_file.hpp"
#include "records.hpp"

namespace {

const std::string& directory() {
  // Never destroyed, so the exit handler that removes the directory can still name it.
  static const std::string* const made = [] {
    auto* pattern =
        new std::string(std::filesystem::temp_directory_path() / "fuzz-positions-XXXXXX");
    FUZZ_CHECK(::mkdtemp(pattern->data()) != nullptr);
    std::atexit([] { std::filesystem::remove_all(directory()); });
    return pattern;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  using parts::log_store::LogPositions;
  namespace json = platform::json;
  constexpr std::string_view kProgram = "program-1";
  const std::string path = *parts::log_store::log_position_path(kProgram, directory());
  FUZZ_CHECK(platform::replace_file(path, fuzz::text_of(data, size), 0640, platform::Sync::Cached));

  auto loaded = LogPositions::load(kProgram, directory());
  if (loaded) {
    fuzz::check_round_trip(*loaded);
    // What was loaded is saved and loaded again unchanged.
    FUZZ_CHECK(loaded->save(kProgram, directory()));
    auto again = LogPositions::load(kProgram, directory());
    FUZZ_CHECK(again);
    FUZZ_CHECK(json::to_text(json::to_value(*again)) == json::to_text(json::to_value(*loaded)));
    const auto stored = loaded->last_position.find(std::string(kProgram));
    FUZZ_CHECK(loaded->get_timestamp(kProgram) == (stored == loaded->last_position.end()
                                                       ? std::nullopt
                                                       : std::optional(stored->second.timestamp)));
  }
  std::filesystem::remove(path);
  return 0;
}
