#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace brannix::platform::log {
namespace {

struct LevelCase {
  const char* name;
  std::optional<std::string_view> value;
  Level expected;
};

void PrintTo(const LevelCase& c, std::ostream* out) {
  *out << c.name << " (" << (c.value ? testing::PrintToString(std::string(*c.value)) : "unset")
       << ")";
}

class LogFilterLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(LogFilterLevel, SelectsTheLevel) {
  EXPECT_EQ(parse_level(GetParam().value), GetParam().expected);
}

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
  void SetUp() override {
    set_sink_for_tests([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    set_sink_for_tests(nullptr);
    install(Level::Info);
  }
  std::vector<std::string> lines;
};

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
  info("brannix", "Agent version {}", "1.0.16");
  ASSERT_EQ(lines.size(), 1u);
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Korvane Agent\] INFO: Agent version 1\.0\.16
)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
}

TEST_F(LogWrite, NothingBeforeInstallation) {
  install(static_cast<Level>(0));
  error("brannix", "lost");
  EXPECT_TRUE(lines.empty());
}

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

}  // namespace
}  // namespace brannix::platform::log
