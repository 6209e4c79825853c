#pragma once
// Replacing a file in one step: the new content goes to a temporary file in the same directory
// and is then renamed over the old name, so a reader finds either the old or the new content,
// never a partly written file, and a write that fails (a full file system) leaves the old one
// whole.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brannix::platform {

// Whether the new content is forced to the storage before the rename. Forced, a power cut leaves
// the old or the new file; cached, a file rewritten very often spares the device's flash, and a
// power cut may leave the old content or an empty file.
enum class Sync { ToDisk, Cached };

// Writes `content` to `path` in one step. A new file gets `mode` (less the umask); an existing
// file keeps its own mode and, where the agent may set it, its owner. A symbolic link stays a
// link: the file it leads to is replaced. Forced to disk, the directory's new entry is too.
Result<void> replace_file(const std::string& path, std::string_view content, mode_t mode = 0666,
                          Sync sync = Sync::ToDisk);

// Reads a whole file.
Result<std::string> read_file(const std::string& path);

}  // namespace brannix::platform
