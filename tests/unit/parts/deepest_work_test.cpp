// The agent's deepest work, each piece on a thread whose stack is exactly the agent's: the
// configuration read past the YAML parser's nesting limit, and the JSON parser at its own.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "parts/config.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/thread_stacks.hpp"

namespace brannix::platform {
namespace {

namespace fs = std::filesystem;

// Runs `work` on a thread whose stack is exactly the agent's, and ends the process with its
// status: a stack too small for the work ends it with SIGSEGV instead.
[[noreturn]] void exit_with_work_on_agent_stack(const std::function<int()>& work) {
  struct Call {
    const std::function<int()>* work;
    int status;
  } call{&work, -1};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    auto* self = static_cast<Call*>(arg);
    self->status = (*self->work)();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, entry, &call) != 0) std::_Exit(4);
  pthread_join(thread, nullptr);
  std::_Exit(call.status);
}

std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

struct DeepCase {
  const char* name;
  std::function<int(const fs::path& directory)> work;
  int status;
  const char* output;  // the regex of what the process writes
};

void PrintTo(const DeepCase& c, std::ostream* out) { *out << c.name; }

// A configuration whose one extra value nests far past what the parser accepts.
DeepCase nested_config_case(const char* name, std::string open, std::string close) {
  return {name,
          [open, close](const fs::path& directory) {
            const auto path = (directory / "default.yml").string();
            std::ofstream(path) << "agent_id: a\nagent_secret: s\nnested: "
                                << nested(open, close, 5000) << "\n";
            log::install(log::Level::Info);
            parts::config::AgentConfig config(path);
            (void)config.get_agent_id();
            return 0;
          },
          1, "KVN-E10007"};
}

class DeepestWork : public testing::TestWithParam<DeepCase> {};

TEST_P(DeepestWork, FitsTheAgentStack) {
  if (keeps_default_thread_stacks()) GTEST_SKIP() << "sanitizer builds keep the default";
  const fs::path directory =
      fs::temp_directory_path() / ("thread-stacks-" + std::to_string(::getpid()) + "-" +
                                   testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::create_directories(directory);
  EXPECT_EXIT(exit_with_work_on_agent_stack([&] { return GetParam().work(directory); }),
              testing::ExitedWithCode(GetParam().status), GetParam().output);
  fs::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeepestWork,
    testing::Values(
        // yaml-cpp descends until its own nesting limit and gives up there: the agent's
        // configuration read goes deepest here, and must end with the malformed-file error.
        nested_config_case("config_nested_past_the_parser_limit", "[", "]"),
        nested_config_case("config_of_nested_mappings_past_the_parser_limit", "{a: ", "}"),
        // The parser's depth limit: the deepest document that is read, and written back.
        DeepCase{"json_at_its_depth_limit_read_and_written",
                 [](const fs::path&) {
                   const std::string text = nested("[", "]", 128);
                   auto value = json::parse_value(text);
                   if (!value) return 5;
                   return json::to_text(*value) == text ? 0 : 6;
                 },
                 0, ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace brannix::platform
