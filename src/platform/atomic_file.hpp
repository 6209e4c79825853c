#pragma once
// Replacing a file in one step: the new content goes to a temporary file in the same directory
// and is then renamed over the old name, so a concurrent reader finds either the old or the new
// content, never a partly written file. Also a rewrite in place, for a file whose identity
// others hold on to.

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
// file keeps its own mode.
Result<void> replace_file(const std::string& path, std::string_view content, mode_t mode = 0666,
                          Sync sync = Sync::ToDisk);

// Truncates `path` and writes `content` in its place, so an existing file keeps its inode, mode
// and owner; a new file is created with `mode` (less the umask). Not in one step: a reader may
// meet the file partly written. The directory is not created.
Result<void> overwrite_file(const std::string& path, std::string_view content, mode_t mode,
                            Sync sync = Sync::ToDisk);

// Reads a whole file.
Result<std::string> read_file(const std::string& path);

}  // namespace brannix::platform
