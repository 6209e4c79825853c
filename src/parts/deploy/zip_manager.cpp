/*
 * Downloads a program's zip bundle into a temporary file in the programs directory and unpacks it
 * into a fresh directory named by the program id. download_and_extract_zip drives the run: it
 * sweeps away leftover downloads, creates the temporary file and streams the HTTP body into it
 * piece by piece. It then refuses an id whose directory would contain the log positions directory,
 * and unpacks. File-system steps run through run_blocking so they do not hold the coroutine's
 * workers. Unpacking deletes the old program directory first and skips entries that are links or
 * whose paths would climb out of it.
 */
#include "parts/deploy/zip_manager.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/archive.hpp"
#include "platform/blocking.hpp"
#include "platform/fd.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace brannix::parts::deploy {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using platform::Error;
using platform::Result;

constexpr std::string_view kTarget = kZipManagerTarget;

// Generic and system category errors carry an errno value and become the matching errno error; any
// other category keeps only its message.
Error filesystem_error(const std::error_code& code) {
  return code.category() == std::generic_category() || code.category() == std::system_category()
             ? platform::errno_error(code.value())
             : platform::make_error(platform::ErrorKind::Other, code.message());
}

constexpr std::string_view kDownloadPrefix = ".bundle-";
// What mkostemp puts in place of the pattern's six X.
constexpr std::size_t kDownloadSuffixLength = 6;

// Matches only names that BundleFile creates, such as ".bundle-a1B2c3"; a suffix of another
// length, or one with any non-alphanumeric character, is left alone.
bool is_download_name(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix)) return false;
  const auto suffix = name.substr(kDownloadPrefix.size());
  return suffix.size() == kDownloadSuffixLength &&
         std::all_of(suffix.begin(), suffix.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// A run that ended during a download (killed, or the fatal exit) never removed its file. Only
// plain files of the download's own name go; one download runs at a time.
void remove_earlier_downloads(const std::string& programs_directory) {
  // A failure to open the directory or to step through it ends the sweep quietly; it never stops
  // the download.
  std::error_code code;
  for (fs::directory_iterator it(programs_directory, code), end; !code && it != end;
       it.increment(code)) {
    const std::string name = it->path().filename().string();
    std::error_code status_code;
    // symlink_status looks at the entry itself, so a link with a download-like name is not
    // followed or removed; a status error gives a type other than regular, so the entry is
    // skipped.
    if (!is_download_name(name) ||
        it->symlink_status(status_code).type() != fs::file_type::regular) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) {
      log::info(kTarget, "Removed a bundle download left by an earlier run: '{}'",
                it->path().string());
    } else {
      log::warn(kTarget, "Failed to remove a bundle download left by an earlier run '{}': {}",
                it->path().string(), platform::errno_error(errno).message);
    }
  }
}

// The downloaded body. It lives in the programs directory, so it is on the same file system as
// the program directory it is unpacked into, and it is removed however the operation ends.
class BundleFile {
 public:
  static Result<std::unique_ptr<BundleFile>> create(const std::string& programs_directory) {
    std::string path = ZipManager::ensure_trailing_slash(programs_directory) +
                       std::string(kDownloadPrefix) + std::string(kDownloadSuffixLength, 'X');
    // mkostemp rewrites the six X in place inside path, so the stored path names the real file;
    // O_CLOEXEC keeps the descriptor out of spawned processes.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return platform::errno_error(errno, "cannot create a file for the bundle");
    return std::unique_ptr<BundleFile>(new BundleFile(std::move(path), fd));
  }
  // The file is unlinked when its owner drops it, after success and failure alike; an unlink error
  // is ignored, and the descriptor is closed afterwards by fd_.
  ~BundleFile() { ::unlink(path_.c_str()); }
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // Either the whole piece is written or an error naming the file is returned.
  Result<void> append(std::string_view piece) {
    auto written = platform::write_all(fd_.get(), piece);
    if (!written) return written.error().with_context("cannot write the bundle to " + path_);
    return {};
  }

 private:
  // The constructor is private, so an instance exists only for a file that mkostemp has actually
  // opened.
  BundleFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  platform::UniqueFd fd_;
};

// Anything else could name a directory other than the program's own: the base itself, its
// parent, or one further down.
bool is_one_directory_name(std::string_view id) {
  // For example, "prog" passes, while "", ".", "..", "a/b" and any name containing a NUL byte
  // fail.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Only 2xx counts as success; a redirect status is treated as a failure here.
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// A trailing slash or backslash both mark a directory entry.
bool names_a_directory(std::string_view name) {
  return name.ends_with('/') || name.ends_with('\\');
}

// Returns false only for errors that end the whole unpacking; a skipped unsafe entry returns true
// so extraction goes on. Entries come in order from next_entry, and index is used only in the log.
bool extract_entry(platform::archive::ZipReader& reader, const std::string& directory,
                   const std::string& program_id, std::size_t index) {
  auto entry = reader.next_entry();
  if (!entry) {
    log::error(kTarget, "Failed to get file at index {} from zip for program {}: {}", index,
               program_id, entry.error().message);
    return false;
  }
  // A link would let a later entry write through it to anywhere; its content is not a file.
  if (entry->is_link || !ZipManager::is_safe_entry_name(entry->name)) {
    log::info(kTarget, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}",
              entry->name, program_id);
    return true;
  }
  // A safe name cannot climb above its start, so output stays inside the program's directory.
  const std::string output = directory + "/" + entry->name;
  std::error_code code;
  if (names_a_directory(entry->name)) {
    log::info(kTarget, "Creating directory: '{}' for program {}", output, program_id);
    fs::create_directories(output, code);
    if (code) {
      log::error(kTarget, "Failed to create directory '{}': {}", output,
                 filesystem_error(code).message);
      return false;
    }
    return true;
  }

  const fs::path parent = fs::path(output).parent_path();
  // If exists fails it returns false, so creation is still attempted and any real failure is
  // reported there.
  if (!fs::exists(parent, code)) {
    fs::create_directories(parent, code);
    if (code) {
      log::error(kTarget, "Failed to create parent directory '{}': {}", parent.string(),
                 filesystem_error(code).message);
      return false;
    }
  }
  log::info(kTarget, "Extracting file: '{}' for program {}", output, program_id);
  // O_TRUNC lets a later entry with the same name overwrite an earlier one; mode 0666 is reduced
  // by the process umask.
  platform::UniqueFd file(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    log::error(kTarget, "Failed to create file '{}': {}", output,
               platform::errno_error(errno).message);
    return false;
  }
  // Each piece the reader hands over is written in full to the file, and the write's result goes
  // back to the reader.
  auto copied = reader.copy_content(
      [&file](std::string_view piece) { return platform::write_all(file.get(), piece); });
  if (!copied) {
    log::error(kTarget, "Failed to copy content to file '{}': {}", output, copied.error().message);
    return false;
  }
  return true;
}

}  // namespace

ZipManager::ZipManager(std::string programs_directory, std::string log_positions_directory)
    : programs_directory_(std::move(programs_directory)),
      log_positions_directory_(std::move(log_positions_directory)) {}

ZipManager::ZipManager(std::string programs_directory)
    : ZipManager(programs_directory, ensure_trailing_slash(programs_directory) + "log_positions") {}

// Ids that are not one directory name are refused by the unpacking itself.
bool ZipManager::holds_log_positions(const std::string& program_id) const {
  // With "/p" and "/p/log_positions", the id "log_positions" gives a relative path of ".", which
  // is non-empty and not "..", so it returns true. The id "app" gives "../log_positions", so it
  // returns false.
  if (!is_one_directory_name(program_id)) return false;
  const fs::path directory =
      fs::path(ensure_trailing_slash(programs_directory_) + program_id).lexically_normal();
  const fs::path within =
      fs::path(log_positions_directory_).lexically_normal().lexically_relative(directory);
  return !within.empty() && *within.begin() != "..";
}

// Either kind of slash counts as already present, and an empty text stays empty rather than
// becoming "/".
std::string ZipManager::ensure_trailing_slash(std::string text) {
  if (!text.empty() && !text.ends_with('/') && !text.ends_with('\\')) text += '/';
  return text;
}

// Whatever exists at path, file or directory, is removed before a fresh directory is made. mkdir
// fails if the parent is missing, and mode 0777 is reduced by the umask.
Result<void> ZipManager::recreate_directory(const std::string& path) {
  std::error_code code;
  if (fs::exists(path, code)) {
    fs::remove_all(path, code);
    if (code) return filesystem_error(code);
  }
  if (::mkdir(path.c_str(), 0777) != 0) return platform::errno_error(errno);
  return {};
}

// Tracks how deep the path goes: "a/../b" goes 1, 0, 1 and passes, while "a/../../b" drops to -1
// and fails. Empty and "." components leave the depth unchanged.
bool ZipManager::is_safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return false;
  long depth = 0;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const auto component = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// Everything after the download: file-system work that may stall, run off the run-time workers.
bool ZipManager::unpack(const std::string& bundle_path, const std::string& programs_directory,
                        const std::string& program_id) {
  // The id is checked here as well, so unpack never builds a path from an id containing a slash or
  // equal to "." or "..", even when called on its own.
  if (!is_one_directory_name(program_id)) {
    log::error(kTarget, "Cannot unpack the bundle: the program id {} is not one directory name",
               platform::quoted(program_id));
    return false;
  }
  const std::string directory = ensure_trailing_slash(programs_directory) + program_id;
  log::info(kTarget, "Preparing bundle directory at '{}'", platform::utf8_lossy(directory));
  // The lossy form is logged first, so a name that is not valid UTF-8 still appears readably in
  // the log.
  if (!platform::is_valid_utf8(directory)) {
    log::error(kTarget, "Program path is not valid UTF-8: {}", platform::utf8_lossy(directory));
    return false;
  }
  // The old program directory is removed before the archive is opened, so a bundle that fails to
  // open leaves no program files behind.
  auto recreated = recreate_directory(directory);
  if (!recreated) {
    log::error(kTarget, "Failed to recreate directory '{}': {}", directory,
               recreated.error().message);
    return false;
  }
  auto reader = platform::archive::ZipReader::open(bundle_path);
  if (!reader) {
    log::error(kTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               reader.error().message);
    return false;
  }
  log::info(kTarget, "Starting file extraction to '{}' for program {}", directory, program_id);
  // The first entry that fails stops the loop and leaves a partly extracted directory.
  for (std::size_t index = 0; index < reader->entry_count(); ++index) {
    if (!extract_entry(*reader, directory, program_id, index)) return false;
  }
  log::info(kTarget, "File extraction complete for program {}", program_id);
  return true;
}

boost::asio::awaitable<bool> ZipManager::download_and_extract_zip(std::string bundle_url,
                                                                  std::string program_id) const {
  log::info(kTarget, "About to process bundle file for program {}", program_id);
  // The sweep runs before the new file is made, so it cannot remove this run's own download.
  auto bundle = co_await platform::run_blocking([this] {
    remove_earlier_downloads(programs_directory_);
    return BundleFile::create(programs_directory_);
  });
  if (!bundle) {
    log::error(kTarget, "Failed to download ZIP from {}: {}", bundle_url, bundle.error().message);
    co_return false;
  }

  platform::http::Request request;
  request.url = bundle_url;
  bool body_started = false;
  const platform::http::Client client;
  // Each piece is written on the blocking pool: a slow flash write must not hold a run-time
  // worker.
  BundleFile& file = **bundle;
  // The last callback tests the reply's head for a 2xx status before any body pieces are taken.
  auto head = co_await client.send_streaming(
      std::move(request),
      [&body_started, &file](std::string_view piece) -> boost::asio::awaitable<Result<void>> {
        // Records that body data has arrived, so a later failure is logged as a read error rather
        // than as a failed download.
        body_started = true;
        // Only the view is copied into the lambda, not the bytes; this callback does not finish
        // until the blocking write has completed.
        co_return co_await platform::run_blocking([&file, piece] { return file.append(piece); });
      },
      [](const platform::http::ResponseHead& reply) { return is_success(reply.status); });
  if (!head) {
    if (body_started) {
      log::error(kTarget, "Failed to read bytes from HTTP response: {}", head.error().message);
    } else {
      log::error(kTarget, "Failed to download ZIP from {}: {}", bundle_url, head.error().message);
    }
    co_return false;
  }
  // A reply refused by the status test is turned away here with its status text.
  if (!is_success(head->status)) {
    log::error(kTarget, "Failed to download ZIP: {} returned status {}", bundle_url,
               platform::http::status_text(head->status));
    co_return false;
  }
  log::info(kTarget, "Bundle downloaded successfully for program {}", program_id);
  // This check comes before unpacking because unpack first deletes the whole program directory,
  // which would take every program's log positions with it.
  if (holds_log_positions(program_id)) {
    log::error(kTarget,
               "Cannot unpack the bundle: the program id {} names the directory of every "
               "program's log positions",
               platform::quoted(program_id));
    co_return false;
  }

  // The bundle file lives until this coroutine ends, so it is unlinked only after the unpacking
  // has finished.
  co_return co_await platform::run_blocking(
      [&] { return unpack((*bundle)->path(), programs_directory_, program_id); });
}

}  // namespace brannix::parts::deploy
