#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <utility>

#include "platform/blocking.hpp"
#include "platform/fd.hpp"

namespace brannix::platform {

namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// O_CLOEXEC from the start: another thread may be spawning at the same moment, and its child
// must not inherit our ends (a leaked writing end would keep our reader from ever seeing EOF).
Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return errno_error(errno, "pipe2");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

// Wires one of the child's standard streams: to the pipe end when there is one, else to
// /dev/null. dup2 in the child clears O_CLOEXEC on the target, and only there.
void wire_stream(SpawnSetup& setup, int target, const UniqueFd& pipe_end, int null_flags) {
  if (pipe_end.open()) {
    ::posix_spawn_file_actions_adddup2(setup.actions(), pipe_end.get(), target);
  } else {
    ::posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null", null_flags, 0);
  }
}

// Reads both streams until each reaches its end, whichever the child writes first. Reading them
// one after the other would stall as soon as the child filled the other pipe.
Result<void> drain(UniqueFd& out, UniqueFd& err, std::string& out_text, std::string& err_text) {
  std::array<char, 65536> buffer{};
  while (out.open() || err.open()) {
    std::array<pollfd, 2> polled{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno, "poll");
    }
    std::array<std::pair<UniqueFd*, std::string*>, 2> streams{
        {{&out, &out_text}, {&err, &err_text}}};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      auto [fd, text] = streams[i];
      if (!fd->open() || polled[i].revents == 0) continue;
      ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno_error(errno, "read");
      }
      if (n == 0) {
        fd->reset();
      } else {
        text->append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }
  return {};
}

Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno_error(errno, "waitpid");
  }
  return status;
}

}  // namespace

Result<ProcessOutput> run_process_sync(const std::string& program,
                                       const std::vector<std::string>& args,
                                       ProcessOptions options) {
  UniqueFd child_stdin;
  if (options.stdin_mode == ProcessOptions::Stdin::Empty) {
    auto pipe = make_pipe();
    if (!pipe) return pipe.error();
    // Closed before the child starts: its first read sees the end of input.
    pipe->write_end.reset();
    child_stdin = std::move(pipe->read_end);
  }

  UniqueFd out_read, out_write, err_read, err_write;
  if (options.capture_stdout) {
    auto pipe = make_pipe();
    if (!pipe) return pipe.error();
    out_read = std::move(pipe->read_end);
    out_write = std::move(pipe->write_end);
  }
  if (options.capture_stderr) {
    auto pipe = make_pipe();
    if (!pipe) return pipe.error();
    err_read = std::move(pipe->read_end);
    err_write = std::move(pipe->write_end);
  }

  SpawnSetup setup;
  if (options.stdin_mode != ProcessOptions::Stdin::Inherit) {
    wire_stream(setup, STDIN_FILENO, child_stdin, O_RDONLY);
  }
  wire_stream(setup, STDOUT_FILENO, out_write, O_WRONLY);
  wire_stream(setup, STDERR_FILENO, err_write, O_WRONLY);
  // Nothing but the three streams reaches the child: not a listener, a connection or a file of
  // the agent's that was opened without O_CLOEXEC, which a child that hangs would keep open.
  ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);

  // The agent ignores SIGPIPE for itself, and an ignored signal survives exec: without this a
  // child writing into a pipe whose reader is gone would get EPIPE and could keep running, where
  // every shell tool expects to be ended. The mask is cleared too: whatever the spawning thread
  // blocks is no business of the child's.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  ::posix_spawnattr_setsigmask(setup.attr(), &mask);
  ::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  // Only the child may hold these now; the reader must see EOF once the child is gone.
  child_stdin.reset();
  out_write.reset();
  err_write.reset();
  if (spawned != 0) {
    return errno_error(spawned);
  }

  ProcessOutput output;
  auto drained = drain(out_read, err_read, output.stdout_text, output.stderr_text);
  // Reaped whatever happened while reading, so no zombie is left behind.
  out_read.reset();
  err_read.reset();
  auto status = wait_for(pid);
  if (!drained) return drained.error();
  if (!status) return status.error();

  if (WIFEXITED(*status)) {
    output.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    output.signal = WTERMSIG(*status);
  }
  return output;
}

boost::asio::awaitable<Result<ProcessOutput>> run_process(std::string program,
                                                          std::vector<std::string> args,
                                                          ProcessOptions options) {
  co_return co_await run_on_own_thread([&] { return run_process_sync(program, args, options); });
}

}  // namespace brannix::platform
