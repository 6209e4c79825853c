/*
 * Tests the logging layer. parse_level maps an optional setting string to a Level, install sets
 * the threshold, format_line builds one output line, and set_sink_for_tests diverts finished lines
 * to a callback. The LogWrite fixture collects lines through that sink and resets both sink and
 * level after each test, so that global state does not leak into the next test. The last test
 * drops the sink and reads real standard error through a pipe, while several threads log lines
 * longer than the pipe buffer.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brannix::platform::log {
namespace {

struct LevelCase {
  const char* name;
  std::optional<std::string_view> value;
  Level expected;
};

// Lets gtest show each case by name and quoted value, or "unset", in failure output.
void PrintTo(const LevelCase& c, std::ostream* out) {
  *out << c.name << " (" << (c.value ? testing::PrintToString(std::string(*c.value)) : "unset")
       << ")";
}

class LogFilterLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(LogFilterLevel, SelectsTheLevel) {
  EXPECT_EQ(parse_level(GetParam().value), GetParam().expected);
}

// Only the exact lowercase names select a level. Unset, capitals, surrounding whitespace, "off",
// "warning" and bytes that are not UTF-8 all fall back to Info.
INSTANTIATE_TEST_SUITE_P(Values, LogFilterLevel,
                         testing::Values(LevelCase{"unset", std::nullopt, Level::Info},
                                         LevelCase{"trace", "trace", Level::Trace},
                                         LevelCase{"debug", "debug", Level::Debug},
                                         LevelCase{"info", "info", Level::Info},
                                         LevelCase{"warn", "warn", Level::Warn},
                                         LevelCase{"error", "error", Level::Error},
                                         LevelCase{"capitals", "DEBUG", Level::Info},
                                         LevelCase{"leading_blank", " debug", Level::Info},
                                         LevelCase{"trailing_newline", "debug\n", Level::Info},
                                         LevelCase{"off", "off", Level::Info},
                                         LevelCase{"empty", "", Level::Info},
                                         LevelCase{"not_utf8", "\xff\xfe", Level::Info},
                                         LevelCase{"warning", "warning", Level::Info}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

class LogWrite : public testing::Test {
 protected:
  // Every written line is captured as one whole string, newline included.
  void SetUp() override {
    set_sink_for_tests([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Restores the default sink and level, which are process-wide and would otherwise carry into
  // later tests.
  void TearDown() override {
    set_sink_for_tests(nullptr);
    install(Level::Info);
  }
  std::vector<std::string> lines;
};

// The timestamp is whole seconds since the Unix epoch, printed in UTC with a trailing Z. The
// message is kept verbatim, an embedded newline included, and one newline ends the line.
TEST_F(LogWrite, LineFormat) {
  EXPECT_EQ(format_line(1714552200, Level::Info, "Agent version 1.0.16"),
            "2024-05-01T08:30:00Z [Korvane Agent] INFO: Agent version 1.0.16\n");
  EXPECT_EQ(format_line(0, Level::Error, ""), "1970-01-01T00:00:00Z [Korvane Agent] ERROR: \n");
  EXPECT_EQ(format_line(1714552200, Level::Warn, "two\nlines"),
            "2024-05-01T08:30:00Z [Korvane Agent] WARN: two\nlines\n");
  EXPECT_EQ(format_line(1714552200, Level::Debug, "x"),
            "2024-05-01T08:30:00Z [Korvane Agent] DEBUG: x\n");
  EXPECT_EQ(format_line(1714552200, Level::Trace, "x"),
            "2024-05-01T08:30:00Z [Korvane Agent] TRACE: x\n");
}

TEST_F(LogWrite, WrittenLineCarriesTheCurrentSecondInUtc) {
  install(Level::Info);
  // The arguments are formatted into the {} placeholder before the line is written.
  info("brannix", "Agent version {}", "1.0.16");
  ASSERT_EQ(lines.size(), 1u);
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Korvane Agent\] INFO: Agent version 1\.0\.16
)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
}

TEST_F(LogWrite, NothingBeforeInstallation) {
  // With the Level made from 0 installed, not even an error record gets through.
  install(static_cast<Level>(0));
  error("brannix", "lost");
  EXPECT_TRUE(lines.empty());
}

// Records at Warn and above pass, in the order they were logged; info, debug and trace are
// dropped.
TEST_F(LogWrite, LevelFilter) {
  install(Level::Warn);
  error("brannix", "e");
  warn("brannix", "w");
  info("brannix", "i");
  debug("brannix", "d");
  trace("brannix", "t");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR: e"), std::string::npos);
  EXPECT_NE(lines[1].find("WARN: w"), std::string::npos);
}

// The two client targets and "platform::http::tls" stay silent even at Trace. Targets that merely
// contain "http" or "docker", or that share only leading characters as "platform::httpd" does,
// still pass.
TEST_F(LogWrite, ClientLayersAreSilentEvenAtTrace) {
  install(Level::Trace);
  error(kHttpClientTarget, "http");
  trace("platform::http::tls", "http child");
  error(kDockerClientTarget, "docker");
  trace("brannix::parts::api", "own http module");
  trace("brannix::platform::docker", "own docker module");
  debug("platform::httpd", "another module that only shares a prefix");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("own http module"), std::string::npos);
  EXPECT_NE(lines[1].find("own docker module"), std::string::npos);
  EXPECT_NE(lines[2].find("shares a prefix"), std::string::npos);
}

// Points standard error at a pipe for as long as it lives; the pipe's read end is `read_end`.
class StandardErrorToPipe {
 public:
  // If the pipe or the dup fails, read_end stays -1, which the test checks before going on.
  StandardErrorToPipe() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    if (saved_ < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      return;
    }
    ::close(ends[1]);
    read_end = ends[0];
  }
  StandardErrorToPipe(const StandardErrorToPipe&) = delete;
  StandardErrorToPipe& operator=(const StandardErrorToPipe&) = delete;
  ~StandardErrorToPipe() { restore(); }

  // Puts the old standard error back, which closes the pipe's last write end: the reader sees
  // the end of the data.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  int read_end = -1;

 private:
  int saved_ = -1;
};

// Retries reads cut short by a signal, and stops at end of data or on any other error.
std::string read_to_end(int fd) {
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(LogToStandardError, LongLinesFromManyThreadsStayWhole) {
  // Longer than a pipe's buffer (64 KiB), so that the kernel may split the write of one line.
  constexpr std::size_t kMessageLength = 200 * 1024;
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 8;
  constexpr std::string_view kMarker = " [Korvane Agent] INFO: ";

  // With no test sink, records go to real standard error, which is now the pipe.
  set_sink_for_tests(nullptr);
  install(Level::Info);
  StandardErrorToPipe redirect;
  ASSERT_GE(redirect.read_end, 0);
  std::string output;
  // The reader drains the pipe while the writers run; otherwise they would block once the pipe
  // filled.
  std::thread reader([&] { output = read_to_end(redirect.read_end); });

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      std::string message(kMessageLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i) info("brannix", "{}", message);
    });
  }
  for (auto& writer : writers) writer.join();
  // Standard error must be restored before joining the reader, or the reader would wait forever
  // for end of data.
  redirect.restore();
  reader.join();
  ::close(redirect.read_end);
  install(Level::Info);

  std::map<char, int> whole_lines;
  std::size_t start = 0;
  int line_number = 0;
  // Each line must hold a level marker followed by exactly one thread's message, whole and
  // uninterrupted; each thread's letter must then appear on exactly eight lines.
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    std::string_view line(output.data() + start, end - start);
    ++line_number;
    std::size_t marker = line.find(kMarker);
    ASSERT_NE(marker, std::string_view::npos) << "line " << line_number << " has no level";
    std::string_view message = line.substr(marker + kMarker.size());
    ASSERT_EQ(message.size(), kMessageLength) << "line " << line_number << " is torn";
    ASSERT_EQ(message.find_first_not_of(message.front()), std::string_view::npos)
        << "line " << line_number << " holds the text of more than one record";
    ++whole_lines[message.front()];
    start = end + 1;
  }
  std::map<char, int> expected;
  for (int t = 0; t < kThreads; ++t) expected[static_cast<char>('a' + t)] = kLinesPerThread;
  EXPECT_EQ(whole_lines, expected);
}

}  // namespace
}  // namespace brannix::platform::log
