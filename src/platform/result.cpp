/*
 * Turns errno values into Errors and ErrorKinds into their names. errno_error reads the kind from
 * errno_kind and the message from strerror, then adds the caller's context. kind_name gives each
 * enumerator's name, and operator<< prints kinds through it.
 */
#include "platform/result.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace brannix::platform {

namespace {

// Only the errno values listed here get a kind of their own; any other, such as ECONNREFUSED or
// EPIPE, becomes Other. EACCES and EPERM both give PermissionDenied, and ENOENT gives NotFound,
// never FileNotFound.
ErrorKind errno_kind(int error_number) {
  switch (error_number) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EINTR:
      return ErrorKind::Interrupted;
    case EISDIR:
      return ErrorKind::IsADirectory;
    case ENOTDIR:
      return ErrorKind::NotADirectory;
    case ENOSPC:
      return ErrorKind::StorageFull;
    case EROFS:
      return ErrorKind::ReadOnlyFilesystem;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace

// The returned text is exactly the enumerator's name, so a printed kind reads the same as in the
// source.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other:
      return "Other";
    case ErrorKind::Empty:
      return "Empty";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::InvalidData:
      return "InvalidData";
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::FileNotFound:
      return "FileNotFound";
    case ErrorKind::PermissionDenied:
      return "PermissionDenied";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::Interrupted:
      return "Interrupted";
    case ErrorKind::IsADirectory:
      return "IsADirectory";
    case ErrorKind::NotADirectory:
      return "NotADirectory";
    case ErrorKind::StorageFull:
      return "StorageFull";
    case ErrorKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case ErrorKind::TimedOut:
      return "TimedOut";
    case ErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case ErrorKind::ConnectionReset:
      return "ConnectionReset";
    case ErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case ErrorKind::ConnectionClosed:
      return "ConnectionClosed";
    case ErrorKind::HostNotFound:
      return "HostNotFound";
    case ErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case ErrorKind::Http:
      return "Http";
    case ErrorKind::Tls:
      return "Tls";
    case ErrorKind::Proxy:
      return "Proxy";
    case ErrorKind::WebSocket:
      return "WebSocket";
    case ErrorKind::Status:
      return "Status";
    case ErrorKind::Stream:
      return "Stream";
    case ErrorKind::Json:
      return "Json";
    case ErrorKind::Base64:
      return "Base64";
    case ErrorKind::Utf8:
      return "Utf8";
    case ErrorKind::Rfc3339:
      return "Rfc3339";
    case ErrorKind::Timestamp:
      return "Timestamp";
    case ErrorKind::Process:
      return "Process";
    case ErrorKind::Unauthorized:
      return "Unauthorized";
  }
  // Reached only by a value that is no enumerator, such as an integer cast to ErrorKind; it reads
  // as Other so that something is always returned.
  return "Other";
}

std::ostream& operator<<(std::ostream& out, ErrorKind kind) { return out << kind_name(kind); }

Error errno_error(int error_number, std::string_view context) {
  // The message keeps the number beside strerror's text, in the form "<text> (os error N)", so the
  // errno stays visible even when the text is vague.
  std::string message = std::strerror(error_number);
  message += " (os error " + std::to_string(error_number) + ")";
  Error error = make_error(errno_kind(error_number), std::move(message));
  // An empty context leaves the error as built: run_process_sync's errno_error(spawned) relies on
  // this.
  return context.empty() ? error : error.with_context(context);
}

}  // namespace brannix::platform
