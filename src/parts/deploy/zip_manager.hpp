#pragma once
// Fetches a program's bundle (a ZIP archive) and unpacks it into the program's directory, which
// its container later mounts. Used by the deployment run alongside the image pull. The body goes
// to a temporary file beside the program directory and is unpacked from there, so a large
// bundle never sits in memory; errors are logged here and the caller learns only the outcome.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brannix::parts::deploy {

inline constexpr std::string_view kZipManagerTarget = "brannix::parts::deploy";

class ZipManager {
 public:
  // `programs_directory` (the endpoints' one) must exist; only the per-program directory below
  // it is made. No program directory may be or hold `log_positions_directory`.
  ZipManager(std::string programs_directory, std::string log_positions_directory);
  // With the log positions in the programs directory's entry "log_positions", as on the device.
  explicit ZipManager(std::string programs_directory);

  // Downloads `bundle_url` and unpacks it into the programs directory's entry `program_id`,
  // which is emptied first. The body of a reply whose status is not 2xx is never read. What
  // downloads of earlier runs left in the programs directory is removed first. True on success.
  [[nodiscard]] boost::asio::awaitable<bool> download_and_extract_zip(std::string bundle_url,
                                                                      std::string program_id) const;

  // Unpacks the ZIP archive at `bundle_path` into the programs directory's entry `program_id`,
  // which is emptied first; entries whose names could land elsewhere, and links, are skipped.
  // True on success; failures are logged.
  static bool unpack(const std::string& bundle_path, const std::string& programs_directory,
                     const std::string& program_id);

  // Whether an entry's name, joined to the program directory, stays inside it: relative,
  // without NUL, and never climbing above it.
  static bool is_safe_entry_name(std::string_view name);

  // The text with "/" appended, unless it is empty or already ends in "/" or a backslash.
  static std::string ensure_trailing_slash(std::string text);

  // Removes whatever is at `path` (the whole tree), then makes an empty directory there; its
  // parent must exist.
  static platform::Result<void> recreate_directory(const std::string& path);

 private:
  [[nodiscard]] bool holds_log_positions(const std::string& program_id) const;

  std::string programs_directory_;
  std::string log_positions_directory_;
};

}  // namespace brannix::parts::deploy
