#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/fd.hpp"

namespace brannix::platform {

namespace {

std::string temporary_name(const std::string& path) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix.push_back(kLetters[generator() % (sizeof kLetters - 1)]);
  auto slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return directory + "." + base + ".tmp-" + suffix;
}

}  // namespace

Result<void> replace_file(const std::string& path, std::string_view content, mode_t mode,
                          Sync sync) {
  struct stat existing {};
  bool exists = ::stat(path.c_str(), &existing) == 0;
  std::string temporary = temporary_name(path);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno_error(errno);

  auto fail = [&](int error_number) -> Result<void> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return errno_error(error_number);
  };
  if (exists) {
    if (::fchmod(fd, existing.st_mode & 07777) != 0) return fail(errno);
    // Keeping the owner needs privileges the agent normally has; without them the new file
    // belongs to the agent, which is the best that can be done.
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM) return fail(errno);
  }
  if (auto written = write_all(fd, content); !written) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return written.error();
  }
  if (sync == Sync::ToDisk && ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int error_number = errno;
    ::unlink(temporary.c_str());
    return errno_error(error_number);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error_number = errno;
    ::unlink(temporary.c_str());
    return errno_error(error_number);
  }
  return {};
}

Result<void> overwrite_file(const std::string& path, std::string_view content, mode_t mode,
                            Sync sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno_error(errno);
  auto fail = [fd](int error_number) -> Result<void> {
    ::close(fd);
    return errno_error(error_number);
  };
  if (auto written = write_all(fd, content); !written) {
    ::close(fd);
    return written.error();
  }
  if (sync == Sync::ToDisk && ::fsync(fd) != 0) return fail(errno);
  // A write-back error may show only here.
  if (::close(fd) != 0) return errno_error(errno);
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
