/*
 * Writes the whole buffer to the descriptor, repeating the write after a signal interrupts it and
 * after each partial write until no bytes remain.
 */
#include "platform/fd.hpp"

#include <cerrno>

namespace brannix::platform {

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace brannix::platform
