#pragma once
// The interface's files, compiled into the executable at build time (cmake/EmbedTree.cmake
// writes the table): each file by its path relative to the tree's root, with "/" between the
// parts. Files with identical bytes share one copy.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace brannix::web_server {

struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

class FileTree {
 public:
  constexpr explicit FileTree(std::span<const EmbeddedFile> files) : files_(files) {}

  // The bytes of the file at exactly `path`; only files match, never a directory's name.
  [[nodiscard]] std::optional<std::string_view> find_file(std::string_view path) const;

  [[nodiscard]] std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// The tree of src/web_server/ui, the one the agent serves.
const FileTree& built_in_tree();

}  // namespace brannix::web_server
