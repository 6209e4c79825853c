#include "platform/result.hpp"

#include <cerrno>
#include <cstring>

namespace brannix::platform {

namespace {

std::string errno_kind(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EINTR:
      return "Interrupted";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ETIMEDOUT:
      return "TimedOut";
    default:
      return "Other";
  }
}

}  // namespace

Error errno_error(int error_number, std::string_view context) {
  std::string message = std::strerror(error_number);
  message += " (os error " + std::to_string(error_number) + ")";
  Error error{errno_kind(error_number), std::move(message)};
  return context.empty() ? error : error.with_context(context);
}

}  // namespace brannix::platform
