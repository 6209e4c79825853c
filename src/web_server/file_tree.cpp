/*
 * Looks up an embedded file by scanning the table in order and comparing whole paths exactly; the
 * first match wins.
 */
#include "web_server/file_tree.hpp"

#include <algorithm>

namespace brannix::web_server {

std::optional<std::string_view> FileTree::find_file(std::string_view path) const {
  const auto found = std::find_if(files_.begin(), files_.end(),
                                  [path](const EmbeddedFile& file) { return file.path == path; });
  if (found == files_.end()) return std::nullopt;
  return found->bytes;
}

}  // namespace brannix::web_server
