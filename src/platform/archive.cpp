/*
 * Opens a ZIP file and checks its whole layout before any entry is read. The end record, widened
 * by the zip64 records when its fields are saturated, locates the central directory. Each
 * directory record is parsed and compared with its local header, and all entries must lie apart
 * from each other and before the directory. next_entry then gives libarchive a fresh reader over
 * just that entry's window of the file and reads its first data block at once; copy_content hands
 * that block and the rest to the sink. Names are decoded here from the directory's bytes.
 */
#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <optional>

#include "platform/fd.hpp"
#include "platform/text.hpp"

namespace brannix::platform::archive {
namespace {

// Everything about an entry comes from its central directory record and the one local header
// that record points at. libarchive gives an entry's name only through the locale's character
// set, which loses the names of UTF-8 entries under the C locale and cannot tell a UTF-8 entry
// from a code page 437 one, so names and flags are read here; and an archive walked by its local
// headers could give one record's name another header's content, so libarchive reads each entry
// alone, from a window over its own header and data.
struct DirectoryRecord {
  // The name bytes exactly as the central directory stores them; they are decoded only when the
  // entry is taken, according to the UTF-8 flag.
  std::string raw_name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;
  // Set from the Unix mode in the record's external attributes, and only when the record was made
  // on a Unix host.
  bool is_link = false;
  // Where the entry's data ends, and where the bytes libarchive may read for it end: a data
  // descriptor after the data is read with as many bytes as its longest form needs.
  std::uint64_t data_end = 0;
  // Stays zero when the local header is damaged; such an entry fails on its damage before any
  // window is opened.
  std::uint64_t window_end = 0;
  // Why the local header cannot be read; the entry fails when it is taken.
  std::string damage;
};

constexpr std::uint16_t kEncryptedFlag = 0x0001;
constexpr std::uint16_t kDescriptorFlag = 0x0008;
constexpr std::uint16_t kUtf8NameFlag = 0x0800;
// A 32-bit size or offset with every bit set means the true value sits in the zip64 extra field.
constexpr std::uint32_t kSaturated = 0xFFFFFFFF;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// Signature 4, checksum 4 and two zip64 sizes of 8 each: the longest data descriptor.
constexpr std::size_t kMaxDescriptorSize = 24;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
// Each read_window call reads at most this much into the window's block.
constexpr std::size_t kReadBlockSize = 64 * 1024;
constexpr unsigned kUnixHost = 3;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixLinkType = 0120000;

// Stored, deflated, bzip2 and zstd, the methods bundles are made with. libarchive would also
// decode LZMA, XZ and PPMd; those entries fail before it sees them.
bool is_read_method(std::uint16_t method) {
  // Method numbers: 0 stored, 8 deflated, 12 bzip2, 93 zstd.
  return method == 0 || method == 8 || method == 12 || method == 93;
}

Error invalid(std::string message) {
  return make_error(ErrorKind::InvalidData, "invalid Zip archive: " + std::move(message));
}

// Reads `width` bytes at `at` as an unsigned little-endian number, from the highest byte down. For
// example, bytes 0x34 0x12 with width 2 give 0x12 first, then 0x12 << 8 | 0x34 = 0x1234. The
// caller keeps at + width within bytes.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  }
  return value;
}

class File {
 public:
  explicit File(int fd) : fd_(fd) {}

  // Up to `size` bytes; fewer only where the file ends.
  Result<std::size_t> read_some_at(std::uint64_t offset, char* into, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
      // pread leaves the file position alone, so one File serves the directory checks and every
      // window. A call interrupted by a signal is retried, and a zero read means the end of the
      // file.
      const ssize_t n =
          ::pread(fd_.get(), into + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno_error(errno);
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  Result<std::string> read_at(std::uint64_t offset, std::size_t size) const {
    std::string bytes(size, '\0');
    auto done = read_some_at(offset, bytes.data(), size);
    if (!done) return done.error();
    // A short read means a record runs past the end of the file, which is reported as a damaged
    // archive rather than an I/O error.
    if (*done < size) return invalid("the file ends inside a record");
    return bytes;
  }

 private:
  // Owns the descriptor and closes it when the File goes.
  UniqueFd fd_;
};

// Where the central directory lies and how many records it claims, taken from the end record or
// its zip64 form.
struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
};

Result<EndRecord> read_end_record(const File& file, std::uint64_t file_size) {
  if (file_size < kEndRecordSize) return invalid("could not find the central directory's end");
  // The end record is 22 bytes plus a comment of at most 65535, so it starts within the last 65557
  // bytes; a shorter file is read whole.
  const std::size_t tail_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(file_size, kEndRecordSize + kMaxCommentSize));
  auto tail = file.read_at(file_size - tail_size, tail_size);
  if (!tail) return tail.error();
  // The end record is searched from the back: its comment may hold anything.
  for (std::size_t at = tail_size - kEndRecordSize + 1; at-- > 0;) {
    if (tail->compare(at, 4, "PK\x05\x06") != 0) continue;
    // A candidate counts only when its comment length, at offset 20, does not run past the tail.
    // With a 100-byte tail, a signature at 70 passes with a comment length up to 8 and is skipped
    // with 9.
    if (at + kEndRecordSize + little_endian(*tail, at + 20, 2) > tail_size) continue;
    // Offsets 10, 12 and 16 hold the total entry count, the directory's size and its offset.
    EndRecord end{little_endian(*tail, at + 10, 2), little_endian(*tail, at + 12, 4),
                  little_endian(*tail, at + 16, 4)};
    const std::uint64_t end_offset = file_size - tail_size + at;
    // Any saturated field sends the reader to the zip64 end record. Its locator sits in the 20
    // bytes right before the end record.
    const bool zip64 = end.entries == 0xFFFF || end.directory_size == kSaturated ||
                       end.directory_offset == kSaturated;
    if (zip64 && end_offset >= kZip64LocatorSize) {
      auto locator = file.read_at(end_offset - kZip64LocatorSize, kZip64LocatorSize);
      if (!locator) return locator.error();
      // Without the locator's signature, the 32-bit values stand as read.
      if (locator->compare(0, 4, "PK\x06\x07") == 0) {
        // The locator's offset 8 holds where the zip64 end record starts. That record's offsets
        // 32, 40 and 48 hold the entry count, the directory size and the directory offset.
        auto record = file.read_at(little_endian(*locator, 8, 8), kZip64EndRecordSize);
        if (!record) return record.error();
        if (record->compare(0, 4, "PK\x06\x06") != 0) return invalid("damaged zip64 end record");
        end = {little_endian(*record, 32, 8), little_endian(*record, 40, 8),
               little_endian(*record, 48, 8)};
      }
    }
    return end;
  }
  return invalid("could not find the central directory's end");
}

// The values of `fields` that are saturated at 32 bits, from the zip64 extra field, which holds
// them in this order: size, compressed size, local header offset.
void widen(std::string_view extra, std::initializer_list<std::uint64_t*> fields) {
  // Extra field blocks are a 2-byte id, a 2-byte size and that many bytes. A block running past
  // the end stops the walk and leaves the values as they were.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto size = static_cast<std::size_t>(little_endian(extra, at + 2, 2));
    if (at + 4 + size > extra.size()) return;
    if (little_endian(extra, at, 2) == 0x0001) {
      std::size_t field = at + 4;
      for (std::uint64_t* value : fields) {
        // Only saturated values take a slot, in the given order. With size and offset saturated
        // but not the compressed size, the first 8 bytes are the size and the next 8 are the
        // offset.
        if (*value != kSaturated) continue;
        if (field + 8 > at + 4 + size) return;
        *value = little_endian(extra, field, 8);
        field += 8;
      }
      return;
    }
    at += 4 + size;
  }
}

Result<std::vector<DirectoryRecord>> read_directory(const File& file, const EndRecord& end,
                                                    std::uint64_t file_size) {
  // The directory must end inside the file and have room for the 46 fixed bytes of every record it
  // claims.
  if (end.directory_offset + end.directory_size > file_size ||
      end.directory_size < end.entries * kCentralHeaderSize) {
    return invalid("the central directory lies outside the file");
  }
  // A 32-bit device cannot hold a directory that a zip64 record may claim.
  const auto directory_size = static_cast<std::size_t>(end.directory_size);
  // Where size_t is 32 bits, the cast drops the high bits, and this comparison catches it.
  if (directory_size != end.directory_size) return invalid("the central directory is too large");
  auto directory = file.read_at(end.directory_offset, directory_size);
  if (!directory) return directory.error();
  const std::string_view bytes = *directory;
  std::vector<DirectoryRecord> records;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    // Each record starts with the central header signature. Its name, extra field and comment
    // lengths, at 28, 30 and 32, give where the next record starts.
    if (at + kCentralHeaderSize > bytes.size() || bytes.compare(at, 4, "PK\x01\x02") != 0) {
      return invalid("damaged central directory header " + std::to_string(i));
    }
    const auto name_size = static_cast<std::size_t>(little_endian(bytes, at + 28, 2));
    const auto extra_size = static_cast<std::size_t>(little_endian(bytes, at + 30, 2));
    const auto comment_size = static_cast<std::size_t>(little_endian(bytes, at + 32, 2));
    const std::size_t next = at + kCentralHeaderSize + name_size + extra_size + comment_size;
    if (next > bytes.size())
      return invalid("damaged central directory header " + std::to_string(i));
    DirectoryRecord record;
    // Fixed fields: flags at 8, method at 10, checksum at 16, sizes at 20 and 24, and local header
    // offset at 42.
    record.flags = static_cast<std::uint16_t>(little_endian(bytes, at + 8, 2));
    record.method = static_cast<std::uint16_t>(little_endian(bytes, at + 10, 2));
    record.crc = static_cast<std::uint32_t>(little_endian(bytes, at + 16, 4));
    record.compressed_size = little_endian(bytes, at + 20, 4);
    record.size = little_endian(bytes, at + 24, 4);
    record.header_offset = little_endian(bytes, at + 42, 4);
    record.raw_name = bytes.substr(at + kCentralHeaderSize, name_size);
    // Must come after the 32-bit reads, since only fields that are still saturated get replaced.
    widen(bytes.substr(at + kCentralHeaderSize + name_size, extra_size),
          {&record.size, &record.compressed_size, &record.header_offset});
    // Byte 5 is the host that made the entry. The upper 16 bits of the external attributes at 38
    // are its Unix mode, whose type bits are compared with the link type.
    const auto host = static_cast<unsigned>(little_endian(bytes, at + 5, 1));
    const auto unix_mode = static_cast<std::uint32_t>(little_endian(bytes, at + 38, 4) >> 16);
    record.is_link = host == kUnixHost && (unix_mode & kUnixTypeMask) == kUnixLinkType;
    records.push_back(std::move(record));
    at = next;
  }
  return records;
}

// Reads the record's local header. One that cannot be read is noted in the record; one that
// reads but tells another story than the record refuses the archive.
Result<void> check_local_header(const File& file, DirectoryRecord& record, std::size_t index,
                                std::uint64_t directory_offset) {
  // Both the header offset and the compressed size must fall below where the directory starts.
  if (record.header_offset >= directory_offset || record.compressed_size >= directory_offset) {
    return invalid("entry " + std::to_string(index) + " lies outside the archive's entries");
  }
  auto header = file.read_at(record.header_offset, kLocalHeaderSize);
  // An unreadable or unsigned header does not fail open. The record keeps the reason, plus a
  // data_end just past the fixed header, so check_apart still sees its span.
  if (!header || header->compare(0, 4, "PK\x03\x04") != 0) {
    record.damage = header ? "damaged local file header" : header.error().message;
    record.data_end = record.header_offset + kLocalHeaderSize;
    return {};
  }
  // Local header fields: flags at 6, method at 8, checksum at 14, sizes at 18 and 22, and name and
  // extra lengths at 26 and 28.
  const auto name_size = static_cast<std::size_t>(little_endian(*header, 26, 2));
  const auto extra_size = static_cast<std::size_t>(little_endian(*header, 28, 2));
  auto variable = file.read_at(record.header_offset + kLocalHeaderSize, name_size + extra_size);
  if (!variable) {
    record.damage = variable.error().message;
    record.data_end = record.header_offset + kLocalHeaderSize;
    return {};
  }
  const auto flags = little_endian(*header, 6, 2);
  std::uint64_t size = little_endian(*header, 22, 4);
  std::uint64_t compressed_size = little_endian(*header, 18, 4);
  // The local zip64 extra field follows the name, and only the two sizes are widened from it.
  widen(std::string_view(*variable).substr(name_size), {&size, &compressed_size});
  const bool described = (flags & kDescriptorFlag) != 0;
  // With a data descriptor the header may leave the checksum and sizes zero.
  const auto agrees = [described](std::uint64_t local, std::uint64_t central) {
    return local == central || (described && local == 0);
  };
  const auto mismatch = [index] {
    return invalid("entry " + std::to_string(index) + " does not match its local header");
  };
  // Name bytes, method, checksum and both sizes must all agree. That way libarchive, which reads
  // the local header, sees the same entry the directory describes.
  if (variable->compare(0, name_size, record.raw_name) != 0 ||
      little_endian(*header, 8, 2) != record.method ||
      !agrees(little_endian(*header, 14, 4), record.crc) || !agrees(size, record.size) ||
      !agrees(compressed_size, record.compressed_size)) {
    return mismatch();
  }
  // data_end uses the directory's compressed size, which matches the header's unless a descriptor
  // entry left the header's size zero.
  record.data_end =
      record.header_offset + kLocalHeaderSize + name_size + extra_size + record.compressed_size;
  record.window_end = record.data_end;
  if (!described) return {};
  // The window reaches past the data far enough for the longest descriptor, even into the next
  // entry's header. check_apart compares data_end, not window_end, so this overlap does not refuse
  // the archive.
  record.window_end += kMaxDescriptorSize;
  // The descriptor, with or without its signature, with 32-bit or zip64 sizes.
  std::array<char, kMaxDescriptorSize> bytes{};
  // A failed or short read leaves fewer bytes, and a descriptor too short for either form counts
  // as a mismatch.
  auto got = file.read_some_at(record.data_end, bytes.data(), bytes.size());
  std::string_view descriptor(bytes.data(), got ? *got : 0);
  if (descriptor.starts_with("PK\x07\x08")) descriptor.remove_prefix(4);
  // After the optional signature, the 32-bit form needs 12 bytes and the zip64 form 20. The
  // descriptor must hold the directory's checksum and sizes in one of the two forms.
  const auto holds = [&](std::size_t width) {
    return descriptor.size() >= 4 + 2 * width && little_endian(descriptor, 0, 4) == record.crc &&
           little_endian(descriptor, 4, width) == record.compressed_size &&
           little_endian(descriptor, 4 + width, width) == record.size;
  };
  if (!holds(4) && !holds(8)) return mismatch();
  return {};
}

// Every entry's header and data lie apart from every other's, and before the central directory.
Result<void> check_apart(const std::vector<DirectoryRecord>& records,
                         std::uint64_t directory_offset) {
  std::vector<const DirectoryRecord*> by_offset;
  by_offset.reserve(records.size());
  for (const auto& record : records) by_offset.push_back(&record);
  // Once sorted by header offset, each entry's span from header to data end must stop at or before
  // the next header, and the last one before the directory. Two records sharing a header fail,
  // since data_end is always at least 30 bytes past its header.
  std::sort(by_offset.begin(), by_offset.end(),
            [](const auto* a, const auto* b) { return a->header_offset < b->header_offset; });
  for (std::size_t i = 0; i < by_offset.size(); ++i) {
    const auto limit =
        i + 1 < by_offset.size() ? by_offset[i + 1]->header_offset : directory_offset;
    if (by_offset[i]->data_end > limit)
      return invalid("entries overlap each other or the central directory");
  }
  return {};
}

// Uses libarchive's own message for the reader's last failure, or a fixed text when it has none.
Error archive_failure(struct archive* reader) {
  const char* text = archive_error_string(reader);
  return make_error(ErrorKind::InvalidData, text ? text : "unknown archive error");
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  // Writes one, two or three UTF-8 bytes by range: below 0x80, below 0x800, and from 0x800 on.
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Code points for the bytes 0x80 to 0xFF, indexed by byte minus 0x80; bytes below 0x80 never reach
// it.
constexpr std::array<std::uint16_t, 128> kCp437High = {
    0xc7,   0xfc,   0xe9,   0xe2,   0xe4,   0xe0,   0xe5,   0xe7,   0xea,   0xeb,   0xe8,   0xef,
    0xee,   0xec,   0xc4,   0xc5,   0xc9,   0xe6,   0xc6,   0xf4,   0xf6,   0xf2,   0xfb,   0xf9,
    0xff,   0xd6,   0xdc,   0xa2,   0xa3,   0xa5,   0x20a7, 0x192,  0xe1,   0xed,   0xf3,   0xfa,
    0xf1,   0xd1,   0xaa,   0xba,   0xbf,   0x2310, 0xac,   0xbd,   0xbc,   0xa1,   0xab,   0xbb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x3b1,  0xdf,   0x393,  0x3c0,  0x3a3,  0x3c3,  0xb5,   0x3c4,  0x3a6,  0x398,  0x3a9,  0x3b4,
    0x221e, 0x3c6,  0x3b5,  0x2229, 0x2261, 0xb1,   0x2265, 0x2264, 0x2320, 0x2321, 0xf7,   0x2248,
    0xb0,   0x2219, 0xb7,   0x221a, 0x207f, 0xb2,   0x25a0, 0xa0,
};

struct ArchiveDeleter {
  // archive_read_free also closes the reader if it is still open.
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};

// The bytes libarchive reads for one entry: its window of the file.
struct Window {
  const File* file = nullptr;
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  // Allocated once per window and reused. libarchive gets a pointer into it that is valid until
  // the next read.
  std::unique_ptr<char[]> block = std::make_unique<char[]>(kReadBlockSize);
};

la_ssize_t read_window(struct archive* reader, void* data, const void** block) {
  auto& window = *static_cast<Window*>(data);
  // Never reads past the window's end. Once position reaches end, the read asks for 0 bytes and
  // returns 0, which libarchive takes as the end of input.
  const auto wanted = static_cast<std::size_t>(
      std::min<std::uint64_t>(kReadBlockSize, window.end - window.position));
  auto done = window.file->read_some_at(window.position, window.block.get(), wanted);
  if (!done) {
    // A read error is set on the reader so that the -1 return carries a message.
    archive_set_error(reader, EIO, "%s", done.error().message.c_str());
    return -1;
  }
  window.position += *done;
  *block = window.block.get();
  return static_cast<la_ssize_t>(*done);
}

}  // namespace

std::string decode_cp437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Each byte gives one code point, so out grows by one to three bytes per input byte.
    append_utf8(out, byte < 0x80 ? byte : kCp437High[byte - 0x80]);
  }
  return out;
}

struct ZipReader::State {
  // State sits behind a unique_ptr, so window.file and the reader keep pointing at the same
  // objects when a ZipReader is moved.
  std::unique_ptr<File> file;
  std::vector<DirectoryRecord> records;
  Window window;
  // The current entry's reader, over its window alone.
  std::unique_ptr<struct archive, ArchiveDeleter> reader;
  // Index of the record that next_entry takes next.
  std::size_t next = 0;
  // The current entry's first block, read when the entry was taken so that an entry whose
  // content cannot be read at all fails there.
  const void* block = nullptr;
  std::size_t block_size = 0;
  int block_status = ARCHIVE_EOF;
  // True only between a successful next_entry and its copy_content; copy_content refuses
  // otherwise, so content is copied at most once per entry.
  bool block_pending = false;
};

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  auto state = std::make_unique<State>();
  // Made before fstat so that the descriptor is closed on every early return.
  state->file = std::make_unique<File>(fd);
  state->window.file = state->file.get();
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno_error(errno);
  const auto file_size = static_cast<std::uint64_t>(status.st_size);
  auto end = read_end_record(*state->file, file_size);
  if (!end) return end.error();
  // An empty archive skips the directory reading and has no entries.
  if (end->entries == 0) return ZipReader(std::move(state));
  auto records = read_directory(*state->file, *end, file_size);
  if (!records) return records.error();
  // Every local header is checked at open. A contradicting one refuses the whole archive, while
  // one that cannot be read fails only its own entry when it is taken.
  for (std::size_t i = 0; i < records->size(); ++i) {
    auto checked = check_local_header(*state->file, (*records)[i], i, end->directory_offset);
    if (!checked) return checked.error();
  }
  auto apart = check_apart(*records, end->directory_offset);
  if (!apart) return apart.error();
  state->records = std::move(*records);
  return ZipReader(std::move(state));
}

std::size_t ZipReader::entry_count() const { return state_->records.size(); }

Result<ZipEntry> ZipReader::next_entry() {
  auto& state = *state_;
  if (state.next >= state.records.size()) {
    return make_error(ErrorKind::InvalidInput, "no entry left in the archive");
  }
  // The index moves on before any check, so a failing entry is skipped and the next call takes the
  // one after it. The previous entry's reader and pending block are dropped, so copy_content after
  // a failed next_entry fails.
  const DirectoryRecord& record = state.records[state.next++];
  state.block_pending = false;
  state.reader.reset();
  if (!record.damage.empty()) return invalid(record.damage);
  if ((record.flags & kEncryptedFlag) != 0) {
    return make_error(ErrorKind::InvalidData, "encrypted entries are not supported");
  }
  if (!is_read_method(record.method)) {
    return make_error(ErrorKind::InvalidData,
                      "unsupported compression method " + std::to_string(record.method));
  }

  state.reader.reset(archive_read_new());
  if (!state.reader) return make_error(ErrorKind::Other, "cannot allocate an archive reader");
  state.window.position = record.header_offset;
  state.window.end = record.window_end;
  // The streaming ZIP format reads the local header at the window's start, so this reader sees
  // only this one entry.
  archive_read_support_format_zip_streamable(state.reader.get());
  if (archive_read_open(state.reader.get(), &state.window, nullptr, read_window, nullptr) !=
      ARCHIVE_OK) {
    return archive_failure(state.reader.get());
  }
  struct archive_entry* entry = nullptr;
  const int status = archive_read_next_header(state.reader.get(), &entry);
  // Reaching the end of input before any header means the window held none.
  if (status == ARCHIVE_EOF) return invalid("damaged local file header");
  // A warning here is about the name in the locale's character set, which is not used.
  if (status < ARCHIVE_WARN) return archive_failure(state.reader.get());
  if (archive_entry_is_encrypted(entry) != 0) {
    return make_error(ErrorKind::InvalidData, "encrypted entries are not supported");
  }

  ZipEntry result;
  // The name comes from the directory bytes, decoded according to general purpose flag bit 11, not
  // from libarchive.
  result.name = (record.flags & kUtf8NameFlag) != 0 ? utf8_lossy(record.raw_name)
                                                    : decode_cp437(record.raw_name);
  // A link if either the directory's Unix mode or libarchive's reading of the local entry says so.
  result.is_link = record.is_link || archive_entry_filetype(entry) == AE_IFLNK ||
                   archive_entry_hardlink(entry) != nullptr ||
                   archive_entry_symlink(entry) != nullptr;

  la_int64_t offset = 0;
  // Decompression starts here. An entry whose first block fails is refused by next_entry, and any
  // other status is left for copy_content.
  state.block_status =
      archive_read_data_block(state.reader.get(), &state.block, &state.block_size, &offset);
  state.block_pending = true;
  // Damage found while decompressing is a failure of the copy.
  if (state.block_status == ARCHIVE_FAILED) return archive_failure(state.reader.get());
  return result;
}

Result<void> ZipReader::copy_content(const std::function<Result<void>(std::string_view)>& sink) {
  auto& state = *state_;
  if (!state.block_pending) {
    return make_error(ErrorKind::InvalidInput, "no entry taken from the archive");
  }
  state.block_pending = false;
  for (;;) {
    // The pending block is handed on first; an empty one is skipped.
    if (state.block_size != 0) {
      auto accepted =
          sink(std::string_view(static_cast<const char*>(state.block), state.block_size));
      if (!accepted) return accepted.error();
    }
    if (state.block_status == ARCHIVE_EOF) return {};
    // Any status other than OK and EOF ends the copy, after the block that came with it has been
    // handed on.
    if (state.block_status != ARCHIVE_OK) return archive_failure(state.reader.get());
    la_int64_t offset = 0;
    state.block_status =
        archive_read_data_block(state.reader.get(), &state.block, &state.block_size, &offset);
    // At the end of input the stale size is cleared, so the loop hands nothing more before
    // returning.
    if (state.block_status == ARCHIVE_EOF) state.block_size = 0;
  }
}

}  // namespace brannix::platform::archive
