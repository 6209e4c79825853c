#pragma once
// Replacing a file in one step: the new content goes to a temporary file in the same directory,
// is flushed, and then renamed over the old name, so a concurrent reader finds either the old or
// the new content, never a partly written file.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brannix::platform {

// Writes `content` to `path` in one step. A new file gets `mode` (less the umask); an existing
// file keeps its own mode.
Result<void> replace_file(const std::string& path, std::string_view content, mode_t mode = 0666);

// Reads a whole file.
Result<std::string> read_file(const std::string& path);

}  // namespace brannix::platform
