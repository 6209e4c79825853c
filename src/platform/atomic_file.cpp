#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>

#include "platform/fd.hpp"

namespace brannix::platform {

namespace {

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string temporary_name(const std::string& path) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix.push_back(kLetters[generator() % (sizeof kLetters - 1)]);
  std::string directory = directory_of(path);
  return directory + "." + path.substr(directory.size()) + ".tmp-" + suffix;
}

// The file a chain of symbolic links ends at, which need not exist yet: renaming over the link
// itself would turn it into a plain file.
Result<std::string> final_target(std::string path) {
  // As many links as the kernel follows in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return errno_error(errno);
    target.resize(static_cast<std::size_t>(length));
    path = target.starts_with('/') ? target : directory_of(path) + target;
  }
  return errno_error(ELOOP);
}

// A rename is lasting only once the directory that holds the name is on the storage.
Result<void> sync_directory(const std::string& path) {
  const std::string directory = directory_of(path);
  UniqueFd fd(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.open()) return errno_error(errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno_error(errno);
  return {};
}

// Writes the temporary file whole: its owner and mode, then the content, forced out when asked.
Result<void> write_temporary(int fd, const struct stat* existing, std::string_view content,
                             Sync sync) {
  if (existing != nullptr) {
    // Keeping the owner needs privileges the agent normally has; without them the new file
    // belongs to the agent, which is the best that can be done. Before the mode: a change of
    // owner clears the set-id bits.
    if (::fchown(fd, existing->st_uid, existing->st_gid) != 0 && errno != EPERM) {
      return errno_error(errno);
    }
    if (::fchmod(fd, existing->st_mode & 07777) != 0) return errno_error(errno);
  }
  if (auto written = write_all(fd, content); !written) return written.error();
  if (sync == Sync::ToDisk && ::fsync(fd) != 0) return errno_error(errno);
  return {};
}

}  // namespace

Result<void> replace_file(const std::string& name, std::string_view content, mode_t mode,
                          Sync sync) {
  auto path = final_target(name);
  if (!path) return path.error();
  struct stat existing {};
  const bool exists = ::stat(path->c_str(), &existing) == 0;
  const std::string temporary = temporary_name(*path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno_error(errno);

  auto written = write_temporary(fd, exists ? &existing : nullptr, content, sync);
  // A write-back error may show only at the close.
  if (::close(fd) != 0 && written) written = errno_error(errno);
  if (written && ::rename(temporary.c_str(), path->c_str()) != 0) written = errno_error(errno);
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (sync == Sync::ToDisk) return sync_directory(*path);
  return {};
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error_number = errno;
      ::close(fd);
      return errno_error(error_number);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace brannix::platform
