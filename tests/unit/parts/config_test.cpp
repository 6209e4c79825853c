/*
 * Tests how AgentConfig reads and rewrites a YAML configuration file. Each test writes raw text
 * into its own temporary directory, builds AgentConfig on that path and checks the getters. The
 * parameterized suites cover how agent_id reads back as text and which inputs end the process with
 * exit code 1 and a given error line. The set_device_name tests load the rewritten file with
 * yaml-cpp and compare nodes through canonical(), so layout and comments may change but other keys
 * and the kinds of their values must not.
 */
#include "parts/config.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "emulation.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

namespace brannix::parts::config {
namespace {

namespace fs = std::filesystem;

// A node's content with its kinds, blind to layout: a quoted scalar stays a string when read
// back, a plain one keeps its resolved kind.
std::string canonical(const YAML::Node& node) {
  // Maps and sequences recurse and put a comma after each item, so {a: 1} becomes "{plain a:plain
  // 1,}" and [x] becomes "[plain x,]".
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      std::string out = "{";
      for (const auto& entry : node)
        out += canonical(entry.first) + ":" + canonical(entry.second) + ",";
      return out + "}";
    }
    case YAML::NodeType::Sequence: {
      std::string out = "[";
      for (const auto& element : node) out += canonical(element) + ",";
      return out + "]";
    }
    case YAML::NodeType::Scalar:
      // yaml-cpp tags a quoted scalar "!", so "42" gives "string 42" and a bare 42 gives "plain
      // 42". This is how a rewrite that adds or drops quotes is caught.
      return (node.Tag() == "!" ? "string " : "plain ") + node.Scalar();
    default:
      // Every other node type lands here, so null, ~ and an empty value all compare equal as
      // "null".
      return "null";
  }
}

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and parameter instances apart. A
    // parameterized name holds a slash, so create_directories builds both levels. remove_all first
    // clears anything left by an earlier crashed run.
    directory =
        fs::temp_directory_path() / ("config-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory);
    fs::create_directories(directory);
    // This is the one file each test writes and AgentConfig reads.
    path = (directory / "default.yml").string();
  }
  void TearDown() override { fs::remove_all(directory); }

  // Binary mode writes the bytes as given, so the "\r\n" and control-byte cases reach the file
  // unchanged.
  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // Returns the file's bytes, so a test can compare them exactly with what it wrote.
  std::string read() { return *platform::read_file(path); }

  fs::path directory;
  std::string path;
};

// agent_id holds what get_text should return: nullopt where the key is absent or its value is
// null, a list or a map.
struct ReadCase {
  const char* name;
  const char* yaml;
  std::optional<std::string> agent_id;
};

// Failure output names the case instead of printing its raw YAML bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ConfigRead : public ConfigFile, public testing::WithParamInterface<ReadCase> {};

// Plain numbers come back normalized: "+012" gives "12" and "-007" gives "-7". "+-5" is no number
// and keeps its spelling. Booleans keep their spelling, and with a repeated key the last value
// wins.
TEST_P(ConfigRead, AgentIdAsText) {
  write(GetParam().yaml);
  AgentConfig config(path);
  EXPECT_EQ(config.get_text("agent_id"), GetParam().agent_id);
}

// The last argument names each instance after its case, so the name appears in test output and in
// the directory name.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigRead,
    testing::Values(ReadCase{"text", "agent_id: abc\n", "abc"},
                    ReadCase{"quoted", "agent_id: \"12345\"\n", "12345"},
                    ReadCase{"number", "agent_id: 12345\n", "12345"},
                    ReadCase{"signed_number", "agent_id: +012\n", "12"},
                    ReadCase{"negative_number", "agent_id: -007\n", "-7"},
                    ReadCase{"two_signs", "agent_id: +-5\n", "+-5"},
                    ReadCase{"boolean", "agent_id: true\n", "true"},
                    ReadCase{"quoted_boolean", "agent_id: 'True'\n", "True"},
                    ReadCase{"null", "agent_id: null\n", std::nullopt},
                    ReadCase{"tilde", "agent_id: ~\n", std::nullopt},
                    ReadCase{"empty_value", "agent_id:\n", std::nullopt},
                    ReadCase{"list", "agent_id: [1, 2]\n", std::nullopt},
                    ReadCase{"mapping", "agent_id: {a: 1}\n", std::nullopt},
                    ReadCase{"absent", "agent_secret: s\n", std::nullopt},
                    ReadCase{"repeated_key_last_counts", "agent_id: a\nagent_id: b\n", "b"},
                    ReadCase{"empty_file", "", std::nullopt},
                    ReadCase{"only_comments", "# nothing here\n", std::nullopt},
                    ReadCase{"windows_line_ends", "agent_id: abc\r\nagent_secret: s\r\n", "abc"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Either the file is absent or it holds yaml; expected must match the end of the child's output.
struct FatalCase {
  const char* name;
  std::optional<std::string> yaml;  // none: no file
  const char* expected;             // the regex of the fatal line's end
};

void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

class ConfigFatal : public ConfigFile, public testing::WithParamInterface<FatalCase> {};

// The agent id is read before the secret. A file lacking both therefore reports the agent ID
// error, and the secret error appears only once an id is present.
TEST_P(ConfigFatal, EndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, brannix::testing_support::death_test_style());
  if (GetParam().yaml) write(*GetParam().yaml);
  // Logging is installed inside the child, because only the child's output is matched against the
  // regex.
  EXPECT_EXIT(
      {
        platform::log::install(platform::log::Level::Info);
        AgentConfig config(path);
        (void)config.get_agent_id();
        (void)config.get_agent_secret();
      },
      testing::ExitedWithCode(1), GetParam().expected);
}

// The escaped dot and the trailing "\n$" require the error to be the last line written.
constexpr const char* kMalformed =
    "ERROR: Error: KVN-E10007 - The configuration YAML file is malformed or missing\\.\n$";

// An empty file parses and counts as missing the agent ID. Two documents and a bare scalar
// document count as malformed.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigFatal,
    testing::Values(
        FatalCase{"missing_file", std::nullopt, kMalformed},
        FatalCase{"not_yaml", "agent_id: [unclosed\n", kMalformed},
        FatalCase{"two_documents", "agent_id: a\n---\nagent_id: b\n", kMalformed},
        FatalCase{"scalar_document", "hello\n", kMalformed},
        // yaml-cpp would take these, and a device-name rewrite would replace them.
        FatalCase{"not_utf8", "agent_id: a\xff\nagent_secret: s\n", kMalformed},
        FatalCase{"control_character", "agent_id: a\x0e\nagent_secret: s\n", kMalformed},
        FatalCase{"lone_carriage_return", "agent_id: a\r \nagent_secret: s\n", kMalformed},
        // yaml-cpp's reader of every document would run on these for ever.
        FatalCase{"stray_comma", ",\n", kMalformed},
        FatalCase{"stray_comma_after_a_document", "agent_id: a\n...\n, b\n", kMalformed},
        FatalCase{"empty_file", "",
                  "ERROR: Error: KVN-E10008 - The configuration YAML file is missing the agent "
                  "ID key\\.\n$"},
        FatalCase{"null_agent_id", "agent_id: null\nagent_secret: s\n",
                  "ERROR: Error: KVN-E10008 - The configuration YAML file is missing the agent "
                  "ID key\\.\n$"},
        FatalCase{"missing_secret", "agent_id: a\n",
                  "ERROR: Error: KVN-E10009 - The configuration YAML file is missing the Agent "
                  "secret key\\.\n$"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// An instance keeps the values it loaded when it was built. Only a new instance sees the rewritten
// file.
TEST_F(ConfigFile, ReadsTheFileAfreshAtEachUse) {
  write("agent_id: first\nagent_secret: s\n");
  AgentConfig before(path);
  write("agent_id: second\nagent_secret: s\n");
  EXPECT_EQ(before.get_agent_id(), "first");
  EXPECT_EQ(AgentConfig(path).get_agent_id(), "second");
}

// The file mixes comments, quoted and plain scalars, null, a list and nested maps, so every kind
// of value has to survive the rewrite.
TEST_F(ConfigFile, SetDeviceNameKeepsEveryOtherKeyAndValue) {
  write(
      "# the device's identity\n"
      "extra_list: [1, two, \"3\"]\n"
      "agent_secret: 's3cr#t'  # trailing comment\n"
      "device_name: Line 1\n"
      "agent_id: 12345\n"
      "flag: yes\n"
      "quoted_number: \"42\"\n"
      "nothing: null\n"
      "nested:\n"
      "  inner: {deep: true}\n");
  // The file is parsed before the rewrite, so each key can be compared afterwards.
  YAML::Node original = YAML::LoadFile(path);
  AgentConfig config(path);
  config.set_device_name("Line 3");

  std::string text = read();
  EXPECT_EQ(text.find('#' + std::string(" the device")), std::string::npos);
  EXPECT_EQ(text.find("trailing comment"), std::string::npos);

  AgentConfig reloaded(path);
  EXPECT_EQ(reloaded.get_text("device_name"), "Line 3");
  EXPECT_EQ(reloaded.get_agent_id(), "12345");
  EXPECT_EQ(reloaded.get_agent_secret(), "s3cr#t");
  // Writing does not refresh the instance that wrote, so it still reports the old name.
  EXPECT_EQ(config.get_text("device_name"), "Line 1") << "the loaded config keeps its values";

  YAML::Node rewritten = YAML::LoadFile(path);
  ASSERT_TRUE(rewritten.IsMap());
  // device_name already existed, so an equal key count means no key was lost or added.
  EXPECT_EQ(rewritten.size(), original.size());
  for (const auto& entry : original) {
    std::string key = entry.first.Scalar();
    if (key == "device_name") continue;
    // canonical compares kinds as well as text: "42" must stay quoted and yes must stay plain.
    EXPECT_EQ(canonical(rewritten[key]), canonical(entry.second)) << key;
  }
}

// device_name is absent here, so the rewrite adds it. "yes" would read back as a boolean if left
// plain.
TEST_F(ConfigFile, SetDeviceNameAddsTheKeyAndQuotesTheName) {
  write("agent_id: a\nagent_secret: b\n");
  AgentConfig(path).set_device_name("yes");
  YAML::Node rewritten = YAML::LoadFile(path);
  EXPECT_EQ(rewritten["device_name"].Tag(), "!") << "a name that reads as a boolean is quoted";
  EXPECT_EQ(AgentConfig(path).get_text("device_name"), "yes");
  EXPECT_EQ(AgentConfig(path).get_agent_id(), "a");
}

// The 20000-byte secret makes each write long enough for a torn read to show. The reader counts
// any moment when the file is absent or the secret differs.
TEST_F(ConfigFile, ConcurrentReaderNeverSeesAPartialFile) {
  std::string long_value(20000, 'x');
  write("agent_id: a\nagent_secret: " + long_value + "\n");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      // A nullopt means the file was missing at that moment, and that counts as bad too.
      auto text = platform::read_file(path);
      if (!text) {
        ++bad;
        continue;
      }
      YAML::Node node = YAML::Load(*text);
      if (!node["agent_secret"] || node["agent_secret"].Scalar() != long_value) ++bad;
    }
  });
  AgentConfig config(path);
  // After 200 rewrites the last name, "name 199", must be the one on disk.
  for (int i = 0; i < 200; ++i) config.set_device_name("name " + std::to_string(i));
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(AgentConfig(path).get_text("device_name"), "name 199");
}

// A rewrite that would not read back is never written: the device keeps its configuration.
TEST_F(ConfigFile, SetDeviceNameThatWouldNotReadBackIsFatalAndKeepsTheFile) {
  GTEST_FLAG_SET(death_test_style, brannix::testing_support::death_test_style());
  // This text still parses as a value of some kind, but a rewrite with a new name would not read
  // back.
  const std::string original = " ... l: x\n agent_id: a\n";
  write(original);
  EXPECT_EXIT(
      {
        platform::log::install(platform::log::Level::Info);
        AgentConfig(path).set_device_name("n");
      },
      testing::ExitedWithCode(1),
      "ERROR: Error: KVN-E10007 - Could not serialize updated config\n$");
  // This read runs in the parent after the child has exited, and it must find the original bytes.
  EXPECT_EQ(read(), original);
}

// The instance loads before the directory is removed, so only the write fails.
TEST_F(ConfigFile, SetDeviceNameWriteFailureIsFatal) {
  GTEST_FLAG_SET(death_test_style, brannix::testing_support::death_test_style());
  write("agent_id: a\n");
  EXPECT_EXIT(
      {
        platform::log::install(platform::log::Level::Info);
        AgentConfig config(path);
        fs::remove_all(directory);
        config.set_device_name("n");
      },
      testing::ExitedWithCode(1),
      "ERROR: Error: KVN-E10007 - Failed to write updated config to file\n$");
}

}  // namespace
}  // namespace brannix::parts::config
