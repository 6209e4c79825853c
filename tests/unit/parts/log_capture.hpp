#pragma once
// Collects the agent's log lines while it lives, for tests that assert on what was logged, or
// on what never was. Any thread may log meanwhile; afterwards records are discarded again, as
// before any logger is installed.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"
#include "platform/test_servers.hpp"

namespace brannix::testing_support {

class LogCapture {
 public:
  explicit LogCapture(platform::log::Level level = platform::log::Level::Debug) {
    // The sink keeps the recorder alive: a task that logs late writes into it, not into freed
    // memory.
    platform::log::set_sink_for_tests(
        [lines = lines_](std::string_view line) { lines->add(std::string(line)); });
    platform::log::install(level);
  }
  ~LogCapture() {
    platform::log::install(static_cast<platform::log::Level>(0));
    platform::log::set_sink_for_tests(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines, as they would reach standard error.
  [[nodiscard]] std::vector<std::string> lines() const { return lines_->entries(); }

  // What each line says after its time, name and "LEVEL: ", without the line break.
  [[nodiscard]] std::vector<std::string> messages() const {
    std::vector<std::string> messages;
    for (const auto& line : lines()) {
      const auto level = line.find("] ");
      const auto text = line.find(": ", level) + 2;
      messages.push_back(line.substr(text, line.size() - text - 1));
    }
    return messages;
  }

  [[nodiscard]] bool saw(std::string_view message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }

 private:
  std::shared_ptr<Recorder> lines_ = std::make_shared<Recorder>();
};

}  // namespace brannix::testing_support
