#pragma once
// Where each program's container log was shipped up to, kept in one small JSON file per program
// so that log shipping resumes near that point after a restart instead of sending the whole log
// again. Several tasks load, change and save a file on their own without any lock; every save
// replaces the file in one step, so a reader always finds a whole record and the last save wins.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace brannix::parts::log_store {

// Log shipping's target: its lines about the positions log beside its own.
inline constexpr std::string_view kLogTarget = "brannix::parts::cc::program_logs";

struct LogPositionData {
  // Microseconds since the Unix epoch as signed decimal text.
  std::string timestamp;
};

// Keyed by program id. A file is only read and written under its own program's id, so in
// practice it holds that one entry.
using LastPositions = std::map<std::string, LogPositionData>;

struct LogPositions {
  LastPositions last_position;
  // While true, log shipping leaves the stored position where it is.
  bool refresh_tailing = false;

  // The empty record, for callers whose load failed: their next save replaces the bad file.
  static LogPositions create();

  // Reads the program's file; a file that cannot be examined (missing, mostly) is replaced by
  // the empty record, which is saved and returned. `directory` holds the position files.
  static platform::Result<LogPositions> load(std::string_view program_id,
                                             std::string_view directory);

  // Writes the whole record as the program's file, mode 0640. A missing directory is created
  // with mode 0750; an existing one is left as it is.
  [[nodiscard]] platform::Result<void> save(std::string_view program_id,
                                            std::string_view directory) const;

  // The stored text as it is, unchecked.
  [[nodiscard]] std::optional<std::string> get_timestamp(std::string_view program_id) const;

  // load and save on the blocking pool, for tasks that must not stall a run-time worker.
  static boost::asio::awaitable<platform::Result<LogPositions>> async_load(std::string program_id,
                                                                           std::string directory);
  static boost::asio::awaitable<platform::Result<void>> async_save(LogPositions positions,
                                                                   std::string program_id,
                                                                   std::string directory);
};

// "<directory>/<program id>.json", or an error for an id that cannot serve as one file name
// there (it holds "/" or NUL), so no file outside the directory is ever touched.
platform::Result<std::string> log_position_path(std::string_view program_id,
                                                std::string_view directory);

// Stores the position of a shipped line: its time less 60 seconds, in whole microseconds, with
// refresh_tailing cleared. A time that is not RFC 3339 changes nothing; failures are only
// logged. The file work runs on the blocking pool.
boost::asio::awaitable<void> update_log_position(std::string program_id, std::string time,
                                                 std::string directory);

// update_log_position for a line a tail task took, unless the program's refresh_tailing holds
// the position where it is. Reading the flag and storing the position make one trip to the
// blocking pool: this runs for every shipped line.
boost::asio::awaitable<void> advance_log_position(std::string program_id, std::string time,
                                                  std::string directory);

// JSON records have no map type; the record reader and writer find these by argument-dependent
// lookup for the `last_position` member.
platform::Result<void> read_into(const boost::json::value& value, LastPositions& out,
                                 const platform::json::detail::ReadContext& context);
boost::json::value to_value(const LastPositions& positions);

}  // namespace brannix::parts::log_store

namespace brannix::platform::json {

template <>
struct Record<parts::log_store::LogPositionData> {
  using T = parts::log_store::LogPositionData;
  static constexpr std::string_view name = "LogPositionData";
  static constexpr auto fields = std::make_tuple(field("timestamp", &T::timestamp));
};

template <>
struct Record<parts::log_store::LogPositions> {
  using T = parts::log_store::LogPositions;
  static constexpr std::string_view name = "LogPositions";
  static constexpr auto fields = std::make_tuple(field("last_position", &T::last_position),
                                                 field("refresh_tailing", &T::refresh_tailing));
};

}  // namespace brannix::platform::json
