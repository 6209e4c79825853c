/*
 * Tests how LogPositions keeps, per program id, the last log timestamp and a refresh_tailing flag
 * as one compact JSON file inside a directory. The cases cover the exact bytes written, file and
 * directory modes, the texts load refuses or accepts, which ids are allowed, and how
 * update_log_position and advance_log_position change the file. LogPositionFiles gives every test
 * a private temporary root, plus helpers that write and read <directory>/<id>.json directly.
 * LogPositionCases joins that fixture with a parameter type. Asynchronous calls are driven to
 * completion with run_to_end before the file is inspected.
 */
#include "parts/log_store/log_positions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "run_to_end.hpp"

namespace brannix::parts::log_store {
namespace {

namespace fs = std::filesystem;

// Names each generated test after its case's name field. Names must therefore be unique within a
// suite and valid as gtest names.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// The exact text of a record with no programs and refresh_tailing false. It serves both as
// expected output and as seed content.
constexpr const char* kEmpty = R"({"last_position":{},"refresh_tailing":false})";

// Masks with 07777 so only permission, setuid, setgid and sticky bits remain, letting results
// compare directly with values like 0640. A failed stat records a failure and returns the bits of
// the zeroed struct.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Each test gets a fresh directory; "log_positions" below it does not exist until a test or
// the code under test makes it.
class LogPositionFiles : public testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and returns null on failure. In that case root stays
  // empty, SetUp fails the test, and the destructor removes nothing.
  LogPositionFiles() {
    std::string pattern = (fs::temp_directory_path() / "log-positions-XXXXXX").string();
    root = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    directory = (root / "log_positions").string();
  }
  ~LogPositionFiles() override {
    if (!root.empty()) fs::remove_all(root);
  }
  // A failed mkdtemp stops the test here, before any path below an empty root is used.
  void SetUp() override { ASSERT_FALSE(root.empty()); }

  // The path the code under test is expected to use: directory, a slash, the id, then ".json". An
  // empty id gives ".json".
  std::string file(const std::string& program_id) const {
    return directory + "/" + program_id + ".json";
  }
  // Seeds a file directly, creating the directory first. Binary mode writes the text byte for
  // byte.
  void write(const std::string& program_id, const std::string& text) const {
    fs::create_directories(directory);
    std::ofstream(file(program_id), std::ios::binary) << text;
  }
  // Returns the bytes on disk, or a marker carrying the error. A comparison with expected text
  // then fails with a readable message instead of throwing.
  std::string read(const std::string& program_id) const {
    auto text = platform::read_file(file(program_id));
    return text ? *text : "<unreadable: " + text.error().message + ">";
  }

  fs::path root;
  // Kept as a string so a test can point it at a deeper or blocked location before calling the
  // code under test.
  std::string directory;
};

template <class Case>
class LogPositionCases : public LogPositionFiles, public testing::WithParamInterface<Case> {};

// positions is saved under program_id, and bytes is the exact file text expected afterwards.
struct BytesCase {
  const char* name;
  LogPositions positions;
  std::string program_id;
  std::string bytes;
};

void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }

class LogPositionBytes : public LogPositionCases<BytesCase> {};

// After the byte check, loading the file back must give the same flag and the same timestamp for
// the saved id. For the empty case this compares nullopt with nullopt.
TEST_P(LogPositionBytes, SaveWritesCompactJsonAndLoadReadsItBack) {
  const auto& c = GetParam();
  ASSERT_TRUE(c.positions.save(c.program_id, directory));
  EXPECT_EQ(read(c.program_id), c.bytes);
  auto loaded = LogPositions::load(c.program_id, directory);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->refresh_tailing, c.positions.refresh_tailing);
  EXPECT_EQ(loaded->get_timestamp(c.program_id), c.positions.get_timestamp(c.program_id));
}

// escaped_id shows that a quote and backslash in the id are escaped in the JSON key. The timestamp
// is stored as the given text, here "-5".
INSTANTIATE_TEST_SUITE_P(
    LogPosition, LogPositionBytes,
    testing::Values(
        BytesCase{"empty", LogPositions::create(), "p1", kEmpty},
        BytesCase{"one_entry", LogPositions{{{"p1", {"1714557570123456"}}}, true}, "p1",
                  R"({"last_position":{"p1":{"timestamp":"1714557570123456"}},)"
                  R"("refresh_tailing":true})"},
        BytesCase{"escaped_id", LogPositions{{{"a\"b\\c", {"-5"}}}, false}, "a\"b\\c",
                  R"({"last_position":{"a\"b\\c":{"timestamp":"-5"}},"refresh_tailing":false})"}),
    case_name<BytesCase>);

// async_load on a missing file does not fail. It returns an empty record and writes kEmpty,
// creating the directory along the way.
TEST_F(LogPositionFiles, FirstLoadWritesTheEmptyRecord) {
  auto loaded = testing_support::run_to_end(LogPositions::async_load("p1", directory));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(loaded->last_position.empty());
  EXPECT_FALSE(loaded->refresh_tailing);
  EXPECT_EQ(read("p1"), kEmpty);
}

// Lookup is exact and case sensitive. The stored text is returned without being checked as a
// number.
TEST(LogPositionRecord, GetTimestampGivesTheStoredTextUnchecked) {
  const LogPositions positions{{{"p", {"not a number"}}}, false};
  EXPECT_EQ(positions.get_timestamp("p"), "not a number");
  EXPECT_EQ(positions.get_timestamp("P"), std::nullopt);
  EXPECT_EQ(positions.get_timestamp(""), std::nullopt);
}

// existing_file is the mode set on a seeded file before the save. umask applies only around the
// save. directory_after is the directory's expected mode afterwards.
struct ModeCase {
  const char* name;
  std::optional<mode_t> existing_directory;  // nullopt: the save creates it
  std::optional<mode_t> existing_file;
  mode_t umask;
  mode_t directory_after;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class LogPositionModes : public LogPositionCases<ModeCase> {};

// Whatever the umask or prior mode, the saved file ends at 0640; for example, 0666 and 0600 both
// become 0640. A directory the save creates gets 0750 even under umask 077, while an existing
// directory keeps its mode, even 0777.
TEST_P(LogPositionModes, DirectoryAndFileModes) {
  const auto& c = GetParam();
  // Missing parents are created as well.
  directory = (root / "programs" / "log_positions").string();
  if (c.existing_directory) {
    fs::create_directories(directory);
    ASSERT_EQ(::chmod(directory.c_str(), *c.existing_directory), 0);
  }
  if (c.existing_file) {
    write("p", kEmpty);
    ASSERT_EQ(::chmod(file("p").c_str(), *c.existing_file), 0);
  }
  // umask is process wide, so it is put back right after the save, before any assertion could
  // return early.
  const mode_t previous = ::umask(c.umask);
  auto saved = LogPositions::create().save("p", directory);
  ::umask(previous);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(mode_of(directory), c.directory_after);
  EXPECT_EQ(mode_of(file("p")), 0640u);
}

INSTANTIATE_TEST_SUITE_P(
    LogPosition, LogPositionModes,
    testing::Values(ModeCase{"new_directory", std::nullopt, std::nullopt, 022, 0750},
                    ModeCase{"new_directory_tight_umask", std::nullopt, std::nullopt, 077, 0750},
                    ModeCase{"existing_directory_kept", 0700, std::nullopt, 022, 0700},
                    ModeCase{"existing_open_directory_kept", 0777, std::nullopt, 022, 0777},
                    ModeCase{"existing_file_reset", 0755, 0666, 022, 0755},
                    ModeCase{"existing_private_file_reset", 0755, 0600, 077, 0755}),
    case_name<ModeCase>);

// error only has to appear somewhere inside the returned message.
struct RefusedCase {
  const char* name;
  std::string text;
  std::string error;  // part of the message
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class LogPositionLoadRefused : public LogPositionCases<RefusedCase> {};

// Load must fail with a message containing the case's text. The file must stay byte for byte as it
// was, not be replaced.
TEST_P(LogPositionLoadRefused, FailsAndLeavesTheFile) {
  write("p", GetParam().text);
  auto loaded = LogPositions::load("p", directory);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message.find(GetParam().error), std::string::npos)
      << loaded.error().message;
  EXPECT_EQ(read("p"), GetParam().text);
}

// The messages show the rules load keeps: both top-level fields are required, each entry needs a
// timestamp, and repeated fields or program keys are refused. Types must match, an array form
// needs two elements, and only whitespace may follow. A truncated or empty file is invalid JSON.
INSTANTIATE_TEST_SUITE_P(
    LogPosition, LogPositionLoadRefused,
    testing::Values(
        RefusedCase{"no_refresh_tailing", R"({"last_position":{}})",
                    "missing field `refresh_tailing`"},
        RefusedCase{"no_last_position", R"({"refresh_tailing":false})",
                    "missing field `last_position`"},
        RefusedCase{"no_timestamp", R"({"last_position":{"p":{}},"refresh_tailing":false})",
                    "missing field `timestamp`"},
        RefusedCase{"repeated_refresh_tailing",
                    R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":true})",
                    "duplicate field `refresh_tailing`"},
        RefusedCase{"repeated_timestamp",
                    R"({"last_position":{"p":{"timestamp":"1","timestamp":"2"}},)"
                    R"("refresh_tailing":false})",
                    "duplicate field `timestamp`"},
        RefusedCase{"repeated_program",
                    R"({"last_position":{"p":{"timestamp":"1"},"p":{"timestamp":"2"}},)"
                    R"("refresh_tailing":false})",
                    "duplicate key `p`"},
        RefusedCase{"not_an_object", "5", "expected struct LogPositions"},
        RefusedCase{"entry_not_an_object", R"({"last_position":{"p":5},"refresh_tailing":false})",
                    "expected struct LogPositionData"},
        RefusedCase{"timestamp_not_text",
                    R"({"last_position":{"p":{"timestamp":5}},"refresh_tailing":false})",
                    "expected a string"},
        RefusedCase{"short_array", R"([{}])", "expected struct LogPositions with 2 elements"},
        RefusedCase{"trailing_text", std::string(kEmpty) + "x", "trailing characters"},
        RefusedCase{"partial", R"({"last_position":{"p":{"time)", "invalid JSON"},
        RefusedCase{"empty_file", "", "invalid JSON"}),
    case_name<RefusedCase>);

// timestamp is what get_timestamp("p") must return after loading; it is nullopt when the record
// has no "p".
struct AcceptedCase {
  const char* name;
  std::string text;
  std::optional<std::string> timestamp;  // of "p"
  bool refresh_tailing;
};

void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

class LogPositionLoadAccepted : public LogPositionCases<AcceptedCase> {};

TEST_P(LogPositionLoadAccepted, Reads) {
  write("p", GetParam().text);
  auto loaded = LogPositions::load("p", directory);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->get_timestamp("p"), GetParam().timestamp);
  EXPECT_EQ(loaded->refresh_tailing, GetParam().refresh_tailing);
}

// Load also accepts the array form, [map, flag] with each entry as a one-element array. It skips
// unknown keys at both levels and allows trailing whitespace.
INSTANTIATE_TEST_SUITE_P(
    LogPosition, LogPositionLoadAccepted,
    testing::Values(AcceptedCase{"array_form", R"([{"p":["7"]},true])", "7", true},
                    AcceptedCase{"unknown_keys_skipped",
                                 R"({"x":1,"last_position":{"p":{"timestamp":"8","y":[]}},)"
                                 R"("refresh_tailing":true,"x":2})",
                                 "8", true},
                    AcceptedCase{"trailing_whitespace", std::string(kEmpty) + "\n \t", std::nullopt,
                                 false}),
    case_name<AcceptedCase>);

struct IdCase {
  const char* name;
  std::string program_id;
  bool accepted;
};

void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class LogPositionProgramId : public LogPositionCases<IdCase> {};

// save and load must agree on every id. An accepted id yields exactly one file in the directory,
// holding kEmpty.
TEST_P(LogPositionProgramId, OnlyOneFileNameInsideTheDirectory) {
  const auto& c = GetParam();
  auto saved = LogPositions::create().save(c.program_id, directory);
  auto loaded = LogPositions::load(c.program_id, directory);
  EXPECT_EQ(saved.has_value(), c.accepted);
  EXPECT_EQ(loaded.has_value(), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(read(c.program_id), kEmpty);
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);
  } else {
    // Refused before anything is touched: not even the directory is made.
    EXPECT_EQ(
        std::distance(fs::recursive_directory_iterator(root), fs::recursive_directory_iterator()),
        0);
  }
}

// Empty, "." and ".." are accepted, since each still names a single file: ".json", "..json" and
// "...json". Any id containing a slash or a NUL byte is refused, including absolute and parent
// paths.
INSTANTIATE_TEST_SUITE_P(LogPosition, LogPositionProgramId,
                         testing::Values(IdCase{"plain", "5f0c-program", true},
                                         IdCase{"empty", "", true}, IdCase{"dot", ".", true},
                                         IdCase{"dot_dot", "..", true},
                                         IdCase{"space_and_utf8", "my app \xc3\xa9", true},
                                         IdCase{"slash", "a/b", false},
                                         IdCase{"parent", "../escape", false},
                                         IdCase{"absolute", "/tmp/x", false},
                                         IdCase{"nul", std::string("a\0b", 3), false}),
                         case_name<IdCase>);

// before seeds the file, time is the log line's time, after is the expected file text, and
// debug_line is the single DEBUG message expected, if any.
struct UpdateCase {
  const char* name;
  std::optional<std::string> before;  // the file's text; nullopt: no file
  const char* time;
  std::string after;
  std::optional<std::string> debug_line;
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class LogPositionUpdate : public LogPositionCases<UpdateCase> {
 protected:
  // Captures every line through the test sink at debug level. TearDown removes the sink before
  // going back to Info, so a later log call no longer writes into this fixture's vector.
  void SetUp() override {
    LogPositionFiles::SetUp();
    platform::log::install(platform::log::Level::Debug);
    platform::log::set_sink_for_tests([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    platform::log::set_sink_for_tests(nullptr);
    platform::log::install(platform::log::Level::Info);
  }
  // Keeps the text after " DEBUG: " (eight characters), line break included. That is why the test
  // appends "\n" to the expected message.
  std::vector<std::string> debug_messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      const auto at = line.find(" DEBUG: ");
      if (at != std::string::npos) out.push_back(line.substr(at + 8));
    }
    return out;
  }
  std::vector<std::string> lines;
};

// The stored value is the line time less one minute, in microseconds since the epoch. For example,
// 2024-05-01T10:00:30Z gives 09:59:30Z, which is 1714557570 seconds, stored as 1714557570000000,
// and refresh_tailing drops to false. A time that does not parse leaves the file as it was and
// logs one debug line.
TEST_P(LogPositionUpdate, StoresTheLineTimeLessOneMinute) {
  const auto& c = GetParam();
  if (c.before) write("p", *c.before);
  testing_support::run_to_end(update_log_position("p", c.time, directory));
  EXPECT_EQ(read("p"), c.after);
  std::vector<std::string> expected;
  if (c.debug_line) expected.push_back(*c.debug_line + "\n");
  EXPECT_EQ(debug_messages(), expected);
}

// A record with refresh_tailing true. It is the starting state and, for times that do not parse,
// also the expected unchanged result.
constexpr const char* kRefreshing =
    R"({"last_position":{"p":{"timestamp":"1"}},"refresh_tailing":true})";

// The exact text save writes for program p with the given microsecond count and refresh_tailing
// false.
std::string stored(const char* micros) {
  return std::string(R"({"last_position":{"p":{"timestamp":")") + micros +
         R"("}},"refresh_tailing":false})";
}

// Fractions are truncated to microseconds, so .123456789 keeps 123456. Before the epoch the count
// rounds down: 00:00:59.0000005 less a minute is -999999.5 µs, stored as -1000000. The 1600 case
// is -11676096000 s less 60 s, stored as -11676096060000000. An unreadable existing file is
// replaced.
INSTANTIATE_TEST_SUITE_P(
    LogPosition, LogPositionUpdate,
    testing::Values(
        UpdateCase{"whole_seconds", kRefreshing, "2024-05-01T10:00:30Z", stored("1714557570000000"),
                   std::nullopt},
        UpdateCase{"offset_and_nine_digits_truncated", kRefreshing,
                   "2024-05-01T12:00:30.123456789+02:00", stored("1714557570123456"), std::nullopt},
        UpdateCase{"no_file_yet", std::nullopt, "2024-05-01T10:00:30Z", stored("1714557570000000"),
                   std::nullopt},
        UpdateCase{"unreadable_file_replaced", R"({"last_position":{}})", "2024-05-01T10:00:30Z",
                   stored("1714557570000000"), std::nullopt},
        UpdateCase{"before_epoch_rounds_down", kRefreshing, "1970-01-01T00:00:59.0000005Z",
                   stored("-1000000"), std::nullopt},
        UpdateCase{"before_nanosecond_range", kRefreshing, "1600-01-01T00:00:00Z",
                   stored("-11676096060000000"), std::nullopt},
        UpdateCase{"empty_time", kRefreshing, "", kRefreshing, "Failed to parse log timestamp: "},
        UpdateCase{"not_rfc3339", kRefreshing, "2024-05-01 10:00:30", kRefreshing,
                   "Failed to parse log timestamp: 2024-05-01 10:00:30"}),
    case_name<UpdateCase>);

// advance_log_position writes the line time when refresh_tailing is false or no readable record
// exists; for example, a stored 5 becomes 1714557570000000. A record with refresh_tailing true is
// left exactly as it was.
TEST_F(LogPositionFiles, ATakenLineMovesThePositionOnlyWhileNothingHoldsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"held by a silent channel", kRefreshing, kRefreshing},
      {"free", stored("5"), stored("1714557570000000")},
      {"no file yet", std::nullopt, stored("1714557570000000")},
      {"unreadable", R"({"last_position":{}})", stored("1714557570000000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first stops the previous case's output from deciding this case.
    std::filesystem::remove(std::filesystem::path(directory) / "p.json");
    if (c.before) write("p", *c.before);
    testing_support::run_to_end(advance_log_position("p", "2024-05-01T10:00:30Z", directory));
    EXPECT_EQ(read("p"), c.after);
  }
}

// A regular file named "programs" makes creating the directory fail. The update does not fail; it
// logs the error once at debug level, with the program id and the system message.
TEST_F(LogPositionFiles, UpdateLogsASaveErrorAtDebug) {
  // The directory cannot be made below a regular file.
  std::ofstream(root / "programs") << "";
  directory = (root / "programs" / "log_positions").string();
  std::vector<std::string> lines;
  platform::log::install(platform::log::Level::Debug);
  platform::log::set_sink_for_tests([&](std::string_view line) { lines.emplace_back(line); });
  testing_support::run_to_end(update_log_position("p", "2024-05-01T10:00:30Z", directory));
  platform::log::set_sink_for_tests(nullptr);
  platform::log::install(platform::log::Level::Info);
  // Exactly one line is expected, so nothing else may be logged on this path.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " DEBUG: Error saving log positions for program p: Not a directory (os error 20)\n"))
      << lines[0];
}

}  // namespace
}  // namespace brannix::parts::log_store
