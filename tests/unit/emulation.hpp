#pragma once

// What a test executable can rely on when it runs under user-mode emulation (the device build's
// tests under qemu-arm-static): found out by trying, so a native run never skips anything.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>

extern char** environ;

namespace brannix::testing_support {

namespace detail {

// The exit status of `program` run with `args`, or -1 when posix_spawn itself failed.
inline int spawned_status(const char* program, std::array<char*, 4> argv) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace detail

// Whether posix_spawn reports a program that cannot be executed as its own error. An emulator
// that forks for the spawn learns of the failed exec only in the child, which then exits 127.
inline bool spawn_reports_exec_failures() {
  static const bool reports = [] {
    char name[] = "/nonexistent/kvn-probe";
    return detail::spawned_status(name, {name, nullptr, nullptr, nullptr}) == -1;
  }();
  return reports;
}

// Whether this executable can start itself again, as GoogleTest's "threadsafe" death tests do.
// Under emulation the kernel cannot run the target's executables unless a handler for them is
// registered.
inline bool can_reexecute_self() {
  static const bool can = [] {
    char self[] = "/proc/self/exe";
    char list[] = "--gtest_list_tests";
    char none[] = "--gtest_filter=-*";
    return detail::spawned_status(self, {self, list, none, nullptr}) == 0;
  }();
  return can;
}

// GoogleTest's "threadsafe" style where the executable can start itself again, else "fast": the
// child then runs the death test's statement forked, in the state the test left.
inline const char* death_test_style() { return can_reexecute_self() ? "threadsafe" : "fast"; }

}  // namespace brannix::testing_support
