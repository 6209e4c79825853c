// A program's bundle as the deployment unpacks it: the input is the ZIP archive, written to a
// file in a directory of this process's own (rewritten for each input). Every entry name the
// entry-name rule accepts stays inside the program directory, and unpacking puts nothing
// anywhere else.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "platform/archive.hpp"
#include "platform/log.hpp"

namespace {

namespace fs = std::filesystem;
using brannix::parts::deploy::ZipManager;
namespace archive = brannix::platform::archive;

// A bundle that unpacks to more than this is not unpacked here, to spare the disk; its entries
// are still read through.
constexpr std::size_t kMaxUnpacked = std::size_t{64} << 20;
constexpr std::string_view kProgram = "program";

struct Places {
  fs::path base;
  fs::path bundle;
  fs::path programs;
  fs::path program;
};

const Places& places() {
  static const Places made = [] {
    brannix::platform::log::install(brannix::platform::log::Level::Error);
    brannix::platform::log::set_sink_for_tests([](std::string_view) {});
    std::string pattern = (fs::temp_directory_path() / "kvn-fuzz-bundle-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    Places p{.base = pattern,
             .bundle = fs::path(pattern) / "bundle.zip",
             .programs = fs::path(pattern) / "programs",
             .program = fs::path(pattern) / "programs" / kProgram};
    fs::create_directory(p.programs);
    std::atexit([] { fs::remove_all(places().base); });
    return p;
  }();
  return made;
}

// Whether `name`, joined to a directory as the unpacking joins it, names that directory or
// something below it.
bool stays_inside(const std::string& name) {
  const auto joined = (fs::path("top") / "dir" / name).lexically_normal();
  auto part = joined.begin();
  return part != joined.end() && *part == "top" && ++part != joined.end() && *part == "dir";
}

// Reads every entry as the unpacking would, checking the names the rule lets through; the
// total of the content read, or nothing when the archive does not read to its end.
std::size_t read_through(const std::string& path) {
  auto reader = archive::ZipReader::open(path);
  if (!reader) return 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->next_entry();
    if (!entry) break;
    if (ZipManager::is_safe_entry_name(entry->name)) {
      FUZZ_CHECK(entry->name.find('\0') == std::string::npos);
      FUZZ_CHECK(!entry->name.starts_with('/'));
      FUZZ_CHECK(stays_inside(entry->name));
    }
    if (entry->is_link) continue;
    (void)reader->copy_content([&total](std::string_view piece) -> brannix::platform::Result<void> {
      total += piece.size();
      if (total > kMaxUnpacked) {
        return brannix::platform::make_error(brannix::platform::ErrorKind::Other, "too large");
      }
      return {};
    });
    if (total > kMaxUnpacked) break;
  }
  return total;
}

// Everything under the base is the bundle, the programs directory, the program's directory or
// below it, and nothing is a link.
void check_tree(const Places& p) {
  const std::set<fs::path> allowed = {p.bundle, p.programs, p.program};
  for (auto it = fs::recursive_directory_iterator(p.base); it != fs::recursive_directory_iterator();
       ++it) {
    const auto& path = it->path();
    FUZZ_CHECK(!it->is_symlink());
    if (allowed.contains(path)) continue;
    const auto relative = path.lexically_relative(p.program);
    FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& p = places();
  {
    std::ofstream file(p.bundle, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(file.good());
  }
  if (read_through(p.bundle.string()) <= kMaxUnpacked) {
    (void)ZipManager::unpack(p.bundle.string(), p.programs.string(), std::string(kProgram));
    check_tree(p);
  }
  fs::remove_all(p.program);
  return 0;
}
