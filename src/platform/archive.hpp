#pragma once
// Reading ZIP archives from a file: entries one after another, each with its name decoded to
// UTF-8 and its content handed on piece by piece, so no entry is ever held whole in memory.
// Only the reading side exists here: callers decide where (and whether) an entry is written,
// and nothing in this layer ever creates a file or a link.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace brannix::platform::archive {

struct ZipEntry {
  // The name as stored, decoded: UTF-8 when the entry says so, otherwise code page 437.
  std::string name;
  // A symbolic or hard link: its content is the link's target, never a file's.
  bool is_link = false;
};

// One archive opened from a file; move-only. The file must stay in place while it is read.
class ZipReader {
 public:
  // Reads the archive's directory and each entry's local header. A file that is not a ZIP
  // archive, and one whose entries share or overlap their headers and data or whose local
  // headers contradict their directory records, is an InvalidData error.
  static Result<ZipReader> open(const std::string& path);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  [[nodiscard]] std::size_t entry_count() const;

  // Moves to the next entry in directory order. Fails for a damaged header, an encrypted entry
  // and a compression method other than stored, deflated, bzip2 and zstd, before any of its
  // content is handed on.
  Result<ZipEntry> next_entry();

  // Hands the current entry's decompressed content to `sink`, piece by piece. A read error of
  // the archive (a checksum mismatch included) or a sink error ends it.
  Result<void> copy_content(const std::function<Result<void>(std::string_view)>& sink);

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Bytes in code page 437 as UTF-8 text (the bytes below 0x80 as ASCII).
std::string decode_cp437(std::string_view bytes);

}  // namespace brannix::platform::archive
