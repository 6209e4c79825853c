/*
 * Tests run_process_sync, which starts a program, gathers its stdout and stderr and reports either
 * its exit code or the signal that killed it. It also tests run_blocking, which runs a callable
 * away from the awaiting strand and then resumes there, and run_process, which is awaited the same
 * way. Most cases are table rows checked under SCOPED_TRACE. Some tests change process-wide state
 * around a single call, such as PATH, standard input or the SIGPIPE disposition, and put it back
 * before asserting. The asynchronous tests record what their coroutines saw into plain values and
 * check them after the context has finished.
 */
#include "platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "emulation.hpp"
#include "platform/blocking.hpp"
#include "run_to_end.hpp"

namespace {

namespace asio = boost::asio;
using brannix::platform::ProcessOptions;
using brannix::platform::ProcessOutput;
using brannix::platform::run_process_sync;

// Owns a fresh directory made from a unique mkdtemp pattern and deletes it with its contents on
// destruction, so files written by a test are removed even when an assertion returns early.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvn-process-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in the buffer itself, which is why pattern is a mutable
    // string and its data() is passed.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

  // The temporary ofstream is flushed and closed at the end of its statement, before chmod runs.
  // chmod then sets exactly the given mode, without the umask filtering it. The full path is
  // returned so it can be used as a program name.
  std::string write(const std::string& name, const std::string& content, mode_t mode) const {
    const auto file = path_ / name;
    std::ofstream(file) << content;
    ::chmod(file.c_str(), mode);
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

using brannix::platform::ErrorKind;
using brannix::testing_support::run_on_strand;

// One row of the outcome table. An empty exit_code or signal means the child is not expected to
// end that way, so a killed child expects no exit code.
struct OutcomeCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  ProcessOptions options;
  std::string out;
  std::string err;
  std::optional<int> exit_code;
  std::optional<int> signal;
};

TEST(ProcessRunSync, ReportsOutputAndHowTheChildEnded) {
  // Null gives the child no input stream. The default options must also give cat end of input at
  // once, as the "empty stdin ends" row shows.
  const ProcessOptions null_stdin{.stdin_mode = ProcessOptions::Stdin::Null};
  // With both captures off nothing is gathered, so the "discarded" row expects empty text even
  // though the shell writes to both streams.
  const ProcessOptions discard{.capture_stdout = false, .capture_stderr = false};
  // "bytes kept" builds its expected text with an explicit length of three, so the NUL between a
  // and b is part of the comparison.
  const std::vector<OutcomeCase> cases = {
      {"both streams", "sh", {"-c", "echo out; echo err >&2"}, {}, "out\n", "err\n", 0, {}},
      {"exit status", "sh", {"-c", "echo partial; exit 3"}, {}, "partial\n", "", 3, {}},
      {"killed", "sh", {"-c", "kill -9 $$"}, {}, "", "", {}, SIGKILL},
      {"bytes kept", "printf", {"a\\000b"}, {}, std::string("a\0b", 3), "", 0, {}},
      {"empty stdin ends", "cat", {}, {}, "", "", 0, {}},
      {"null stdin ends", "cat", {}, null_stdin, "", "", 0, {}},
      {"discarded", "sh", {"-c", "echo out; echo err >&2"}, discard, "", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_process_sync(c.program, c.args, c.options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->stdout_text, c.out);
    EXPECT_EQ(result->stderr_text, c.err);
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(result->signal, c.signal);
    // success() must be true exactly when the exit code is 0. Exit 3 counts as failure, and so
    // does death by a signal, where exit_code is empty.
    EXPECT_EQ(result->success(), c.exit_code == 0);
  }
}

TEST(ProcessRunSync, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far beyond a pipe's buffer, stderr first: a reader that waited on stdout first would stall.
  auto result = run_process_sync(
      "sh", {"-c", "head -c 1048576 /dev/zero >&2; head -c 1048577 /dev/zero; exit 0"});
  ASSERT_TRUE(result) << result.error().message;
  // One MiB goes to stderr and one byte more to stdout, so swapping the two streams would show in
  // the sizes.
  EXPECT_EQ(result->stderr_text.size(), 1048576u);
  EXPECT_EQ(result->stdout_text.size(), 1048577u);
  EXPECT_TRUE(result->success());
}

// Both failures must come back as errors with an ErrorKind and an errno-style message, not as a
// child that exits with some status.
TEST(ProcessRunSync, ProgramsThatCannotStartAreErrors) {
  if (!brannix::testing_support::spawn_reports_exec_failures()) {
    GTEST_SKIP() << "posix_spawn does not report a failed exec here (user-mode emulation)";
  }
  TempDir dir;
  // Mode 0644 leaves the script without execute permission, which must map to PermissionDenied
  // (errno 13). The unknown name must map to NotFound (errno 2).
  const std::string not_executable = dir.write("plain", "#!/bin/sh\necho no\n", 0644);
  struct Case {
    std::string program;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"kvn-no-such-program", ErrorKind::NotFound, "No such file or directory (os error 2)"},
      {not_executable, ErrorKind::PermissionDenied, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = run_process_sync(c.program, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(ProcessRunSync, LooksTheProgramUpOnPath) {
  TempDir dir;
  dir.write("kvn-path-probe", "#!/bin/sh\necho found \"$1\"\n", 0755);
  // getenv's result is copied before setenv, because setenv may replace the storage it points to.
  // The temporary directory goes first on PATH so that the probe is found there.
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  auto result = run_process_sync("kvn-path-probe", {"it"});
  ::setenv("PATH", old_path.c_str(), 1);
  // Assertions come only after PATH is restored, because a failing ASSERT returns from the test
  // and would otherwise leave the probe directory on PATH for later tests.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->stdout_text, "found it\n");
}

TEST(ProcessRunSync, InheritedStdinIsTheAgentsOwn) {
  // Our standard input becomes a pipe holding a known line for the span of the run; only a child
  // that really shares it can print that line back.
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe(fds.data()), 0);
  const std::string line = "from the agent's stdin\n";
  // The short line fits in the pipe's buffer, so the write cannot block. Closing the write end
  // afterwards lets cat reach end of file once it has read the line.
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fds[1]);
  // A duplicate of the real stdin is kept so that dup2 can put it back right after the run, before
  // any assertion.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  auto result = run_process_sync("cat", {}, {.stdin_mode = ProcessOptions::Stdin::Inherit});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->stdout_text, line);
}

TEST(ProcessRunSync, ChildGetsTheDefaultSigpipeBack) {
  // As in the agent: ignored here. A shell cannot undo a signal ignored when it started, so the
  // child only dies of it if the runner restored the default.
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  // The shell sends SIGPIPE to itself. If it were still ignored, the shell would go on to exit 0
  // and signal would be empty.
  auto result = run_process_sync("sh", {"-c", "kill -PIPE $$; exit 0"});
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->signal, SIGPIPE);
}

TEST(ProcessRunSync, ChildHoldsOnlyTheThreeStandardStreams) {
  // What the agent may hold while it spawns, none of it close-on-exec here: a listener, a
  // connection to it and a plain file.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel choose a free port. getsockname then reads that port back
  // into address for connect.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int connection = ::socket(AF_INET, SOCK_STREAM, 0);
  // connect completes without accept because the listen backlog of 1 holds the connection.
  ASSERT_EQ(::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);

  // Builtins only, so that no listing holds a descriptor of its own.
  const std::vector<std::string> args{
      "-c",
      "i=0; while [ $i -lt 1024 ]; do [ -e /proc/$$/fd/$i ] && printf '%s ' $i; i=$((i+1)); done"};
  // The check runs with default options and again with inherited stdin and uncaptured stderr, so
  // both ways of wiring the standard streams are covered.
  const std::vector<ProcessOptions> choices = {
      {}, {.stdin_mode = ProcessOptions::Stdin::Inherit, .capture_stderr = false}};
  for (const auto& options : choices) {
    auto result = run_process_sync("sh", args, options);
    ASSERT_TRUE(result) << result.error().message;
    // The loop prints every descriptor number below 1024 that exists under /proc/$$/fd. Exactly "0
    // 1 2 " means neither a pipe end nor the three descriptors opened above reached the shell.
    EXPECT_EQ(result->stdout_text, "0 1 2 ");
  }
  ::close(plain);
  ::close(connection);
  ::close(listener);
}

// Flags set inside the coroutine and compared as one value, so a failure shows every check at
// once. The defaulted operator== compares member by member.
struct ResumeChecks {
  bool ran_elsewhere = false;
  bool back_on_strand = false;
  bool void_ran = false;
  bool still_on_strand = false;
  std::string process_output;
  bool operator==(const ResumeChecks&) const = default;
};

TEST(ProcessRunBlocking, ResumesOnTheAwaitingStrandWithTheResult) {
  auto checks = run_on_strand([](auto strand) -> asio::awaitable<ResumeChecks> {
    ResumeChecks seen;
    const auto here = std::this_thread::get_id();
    const auto worker =
        co_await brannix::platform::run_blocking([] { return std::this_thread::get_id(); });
    // A different thread id shows the callable ran away from the strand's thread.
    // running_in_this_thread then shows the coroutine resumed on its own strand.
    seen.ran_elsewhere = worker != here;
    seen.back_on_strand = strand.running_in_this_thread();
    co_await brannix::platform::run_blocking([&seen] { seen.void_ran = true; });
    std::vector<std::string> args{"-c", "echo hi"};
    auto output = co_await brannix::platform::run_process(std::string("sh"), std::move(args));
    seen.still_on_strand = strand.running_in_this_thread();
    // On failure the error message is stored instead of the output, so a failing comparison prints
    // why the process did not run.
    seen.process_output = output ? output->stdout_text : output.error().message;
    co_return seen;
  });
  EXPECT_EQ(checks, (ResumeChecks{true, true, true, true, "hi\n"}));
}

TEST(ProcessRunBlocking, ExceptionsReachTheAwaitingCoroutine) {
  auto message = run_on_strand([](auto) -> asio::awaitable<std::string> {
    try {
      // The callable throws on the worker thread. The exception must be rethrown at this co_await
      // for the catch below to see it.
      co_await brannix::platform::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  });
  EXPECT_EQ(message, "boom");
}

// Children that never end must not hold up the pool's other work: more of them than the pool has
// threads, and a pool task still runs while every one of them waits.
TEST(ProcessRunBlocking, ChildrenThatDoNotEndLeaveThePoolFree) {
  TempDir dir;
  const std::string flag = (dir.path() / "go").string();
  // Each shell loops until the flag file exists, checking every 50 ms, so none of the children can
  // end before something creates the file.
  constexpr int kChildren = 8;
  auto& context = brannix::testing_support::test_context();
  // restart() lets the shared context run again after an earlier run() has returned.
  context.restart();
  int ended = 0;
  // Stays -1 unless the pool task runs. A value of 0 means no child had ended when it did.
  int ended_before_pool_task = -1;
  for (int i = 0; i < kChildren; ++i) {
    asio::co_spawn(
        asio::make_strand(context),
        [&]() -> asio::awaitable<void> {
          std::vector<std::string> args{"-c", "while [ ! -e \"$1\" ]; do sleep 0.05; done", "child",
                                        flag};
          (void)co_await brannix::platform::run_process(std::string("sh"), std::move(args));
          ++ended;
        },
        asio::detached);
  }
  // Should the pool be held up after all, the children are let go after a while, so the test
  // ends and fails instead of hanging.
  asio::steady_timer watchdog(context, std::chrono::seconds(60));
  // Creating the flag file ends every child's loop. The error code is ignored, so a cancelled wait
  // also creates the file, which does no harm once the pool task has already created it.
  watchdog.async_wait([&](boost::system::error_code) { std::ofstream{flag}; });
  asio::co_spawn(
      asio::make_strand(context),
      [&]() -> asio::awaitable<void> {
        co_await brannix::platform::run_blocking([] {});
        ended_before_pool_task = ended;
        // The children are released only after ended has been recorded, so a count of zero proves
        // the pool task ran while all eight were still waiting.
        std::ofstream{flag};
        watchdog.cancel();
      },
      asio::detached);
  // run() returns once every child has ended and the watchdog's wait has completed, because
  // nothing else is left for the context to do.
  context.run();
  EXPECT_EQ(ended_before_pool_task, 0);
  EXPECT_EQ(ended, kChildren);
}

}  // namespace
