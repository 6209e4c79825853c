/*
 * Reads, changes and writes the per-program position files. A program id is first checked to be a
 * usable file name. A load that cannot stat the file saves and returns an empty record. A save
 * makes the directory if needed, replaces the file and forces its mode. update_log_position and
 * advance_log_position both load the record (or start an empty one), store the line time less a
 * 60-second lead in microseconds, and save it; advance skips this while refresh_tailing is set.
 * read_into and to_value convert the map member to and from a JSON object and reject repeated
 * keys.
 */
#include "parts/log_store/log_positions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "parts/log_store/payload.hpp"
#include "platform/atomic_file.hpp"
#include "platform/blocking.hpp"
#include "platform/log.hpp"

namespace brannix::parts::log_store {

namespace {

constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0640;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// A stored position lies one minute before its line: a restart ships the last minute again
// rather than risk a gap.
constexpr std::int64_t kPositionLeadSeconds = 60;

// Any existing path counts as present, since only stat is checked, and its mode is left alone.
// Only a directory made here gets 0750, and chmod reaches just the last component, not parents
// that create_directories also made.
platform::Result<void> ensure_directory(const std::string& directory) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0) return {};
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return platform::errno_error(error.value());
  if (::chmod(directory.c_str(), kDirectoryMode) != 0) {
    return platform::errno_error(errno);
  }
  return {};
}

// Whole microseconds (rounded down) of the line's time less the lead.
std::int64_t position_micros(const LineTime& line) {
  // parse_line_time floors to the second, so nanoseconds are never negative; a line at 100 s and
  // 123456789 ns gives (100 - 60) * 1000000 + 123456 = 40123456.
  return (line.seconds - kPositionLeadSeconds) * kMicrosPerSecond + line.nanoseconds / 1000;
}

// Puts the line's position into a record just read (or the empty one) and saves it.
void store_into(LogPositions positions, const std::string& program_id, const std::string& time,
                const std::string& directory) {
  // An unparseable time leaves the file untouched and is reported only at debug level.
  const auto line = parse_line_time(time);
  if (!line) {
    platform::log::debug(kLogTarget, "Failed to parse log timestamp: {}", time);
    return;
  }
  positions.last_position.insert_or_assign(program_id,
                                           LogPositionData{std::to_string(position_micros(*line))});
  // Every stored position clears the flag, so advance_log_position resumes moving after any
  // update_log_position call.
  positions.refresh_tailing = false;
  if (auto saved = positions.save(program_id, directory); !saved) {
    platform::log::debug(kLogTarget, "Error saving log positions for program {}: {}", program_id,
                         saved.error().message);
  }
}

LogPositions load_or_empty(const std::string& program_id, const std::string& directory) {
  auto loaded = LogPositions::load(program_id, directory);
  // A file that fails to read or parse yields the empty record, so the following save overwrites
  // it with just the new entry.
  return loaded ? std::move(*loaded) : LogPositions::create();
}

}  // namespace

platform::Result<std::string> log_position_path(std::string_view program_id,
                                                std::string_view directory) {
  // The ".json" suffix keeps "", "." and ".." ordinary names; only a separator or a NUL could
  // lead out of the directory or cut the name short.
  if (program_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return platform::make_error(platform::ErrorKind::InvalidInput,
                                "program id cannot serve as a file name: it holds \"/\" or NUL");
  }
  std::string path(directory);
  path += '/';
  path += program_id;
  path += ".json";
  return path;
}

LogPositions LogPositions::create() { return LogPositions{}; }

platform::Result<LogPositions> LogPositions::load(std::string_view program_id,
                                                  std::string_view directory) {
  auto path = log_position_path(program_id, directory);
  if (!path) return path.error();
  struct stat info {};
  // Any stat failure, not only a missing file, leads to writing an empty record; if that save
  // fails, its error is returned instead.
  if (::stat(path->c_str(), &info) != 0) {
    LogPositions empty = create();
    if (auto saved = empty.save(program_id, directory); !saved) return saved.error();
    return empty;
  }
  auto text = platform::read_file(*path);
  if (!text) return text.error();
  // Malformed JSON is returned as an error; load_or_empty turns it into the empty record.
  return platform::json::parse<LogPositions>(*text);
}

platform::Result<void> LogPositions::save(std::string_view program_id,
                                          std::string_view directory) const {
  auto path = log_position_path(program_id, directory);
  if (!path) return path.error();
  if (auto made = ensure_directory(std::string(directory)); !made) return made;
  if (auto written =
          platform::replace_file(*path, platform::json::to_text(platform::json::to_value(*this)),
                                 kFileMode, platform::Sync::Cached);
      !written) {
    return written;
  }
  // An existing file keeps its mode through the replacement; the position file's mode is fixed.
  if (::chmod(path->c_str(), kFileMode) != 0) return platform::errno_error(errno);
  return {};
}

std::optional<std::string> LogPositions::get_timestamp(std::string_view program_id) const {
  // The map's default comparator is not transparent, so find needs a std::string key.
  const auto entry = last_position.find(std::string(program_id));
  if (entry == last_position.end()) return std::nullopt;
  return entry->second.timestamp;
}

boost::asio::awaitable<platform::Result<LogPositions>> LogPositions::async_load(
    std::string program_id, std::string directory) {
  // Capturing the parameters by reference works because the coroutine frame holding them lives
  // until the awaited blocking call finishes.
  co_return co_await platform::run_blocking(
      [&program_id, &directory] { return load(program_id, directory); });
}

boost::asio::awaitable<platform::Result<void>> LogPositions::async_save(LogPositions positions,
                                                                        std::string program_id,
                                                                        std::string directory) {
  co_return co_await platform::run_blocking([&] { return positions.save(program_id, directory); });
}

boost::asio::awaitable<void> update_log_position(std::string program_id, std::string time,
                                                 std::string directory) {
  co_await platform::run_blocking(
      [&] { store_into(load_or_empty(program_id, directory), program_id, time, directory); });
}

boost::asio::awaitable<void> advance_log_position(std::string program_id, std::string time,
                                                  std::string directory) {
  co_await platform::run_blocking([&] {
    // One read serves both the test and the update: a second one right after would find the
    // same record.
    LogPositions positions = load_or_empty(program_id, directory);
    // While the flag holds, nothing is written and the stored position stays where it was.
    if (positions.refresh_tailing) return;
    store_into(std::move(positions), program_id, time, directory);
  });
}

platform::Result<void> read_into(const boost::json::value& value, LastPositions& out,
                                 const platform::json::detail::ReadContext& context) {
  const auto* object = value.if_object();
  if (object == nullptr) return platform::json::detail::invalid_type(value, "a map");
  // Cleared first so entries already in `out` never mix with the ones read.
  out.clear();
  for (const auto& member : *object) {
    std::string key(platform::json::detail::member_key(member.key(), context));
    // A key repeated in the object is an error, rather than letting one copy silently replace the
    // other.
    if (out.contains(key)) {
      return platform::make_error(platform::ErrorKind::Json,
                                  "duplicate key `" + key + "` in last_position");
    }
    LogPositionData data;
    if (auto read = platform::json::detail::read_into(member.value(), data, context); !read) {
      return read;
    }
    out.emplace(std::move(key), std::move(data));
  }
  return {};
}

boost::json::value to_value(const LastPositions& positions) {
  boost::json::object object;
  // The map iterates in sorted id order, so the written object lists programs in that order.
  object.reserve(positions.size());
  for (const auto& [program_id, data] : positions) {
    object.emplace(program_id, platform::json::to_value(data));
  }
  return object;
}

}  // namespace brannix::parts::log_store
