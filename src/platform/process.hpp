#pragma once
// Running a child program to its end and collecting what it printed: no shell, PATH lookup,
// both output streams drained together so neither can fill up and stall the child. Captured
// bytes become text through platform/text.hpp.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace brannix::platform {

struct ProcessOptions {
  // Empty: a pipe whose writing end is already closed, so a reader sees the end at once.
  // Null: /dev/null. Inherit: the agent's own standard input, left as it is.
  enum class Stdin { Empty, Null, Inherit };
  Stdin stdin_mode = Stdin::Empty;
  // A stream that is not captured goes to /dev/null.
  bool capture_stdout = true;
  bool capture_stderr = true;
};

struct ProcessOutput {
  // Exactly one of the two is set: the exit status, or the signal that ended the child.
  std::optional<int> exit_code;
  std::optional<int> signal;
  // Raw bytes as the child wrote them; empty when not captured.
  std::string stdout_text;
  std::string stderr_text;

  // Exited with status 0.
  [[nodiscard]] bool success() const { return exit_code.has_value() && *exit_code == 0; }
};

// Starts program (looked up on PATH unless it contains a slash) with args and waits for it.
// A program that cannot be started gives the errno's Error, e.g. NotFound with "No such file
// or directory (os error 2)". Blocks the calling thread: from a coroutine use run_process.
Result<ProcessOutput> run_process_sync(const std::string& program,
                                       const std::vector<std::string>& args,
                                       ProcessOptions options = {});

// run_process_sync on a thread of its own, so a child that never ends holds no thread that other
// work waits for; resumes on the awaiting coroutine's executor.
boost::asio::awaitable<Result<ProcessOutput>> run_process(std::string program,
                                                          std::vector<std::string> args,
                                                          ProcessOptions options = {});

}  // namespace brannix::platform
