/*
 * Asks about the running kernel. uname is run as a child process, first with -a and then with -r,
 * and its standard output is turned into text. The kernel build configuration is read from a file
 * under /boot, named after the release. That file read blocks, so the asynchronous form moves it
 * onto the blocking pool.
 */
#include "parts/system_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/blocking.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brannix::parts::system_info {

namespace {

using platform::Result;

// Standard output as text; uname output is expected to be ASCII, but a stray byte must not cost
// the whole line.
boost::asio::awaitable<Result<std::string>> uname_output(std::string flag) {
  std::vector<std::string> args{std::move(flag)};
  auto output = co_await platform::run_process(std::string("uname"), std::move(args));
  if (!output) co_return output.error();
  co_return platform::utf8_lossy(output->stdout_text);
}

}  // namespace

boost::asio::awaitable<Result<std::pair<std::string, std::string>>> get_uname_info() {
  auto full = co_await uname_output("-a");
  if (!full) co_return full.error();
  auto release = co_await uname_output("-r");
  if (!release) co_return release.error();
  co_return std::pair{std::move(*full), std::move(*release)};
}

Result<std::string> get_kernel_config(std::string_view release, const std::string& root) {
  // The release as uname -r prints it ends with a newline, and trimming keeps that newline out of
  // the path: "R\n" with an empty root gives /boot/config-R.
  const std::string path = root + "/boot/config-" + std::string(platform::trim(release));
  struct stat info {};
  // Any stat failure, not only a missing file, is reported as NotFound, and no read is tried after
  // it.
  if (::stat(path.c_str(), &info) != 0) {
    return platform::make_error(platform::ErrorKind::NotFound, "Kernel config not found");
  }
  auto content = platform::read_file(path);
  if (!content) {
    return content.error();
  }
  if (!platform::is_valid_utf8(*content)) {
    return platform::make_error(platform::ErrorKind::InvalidData,
                                "stream did not contain valid UTF-8");
  }
  return content;
}

boost::asio::awaitable<Result<std::string>> get_kernel_config_async(std::string release,
                                                                    std::string root) {
  // The lambda takes release and root by reference. They live in this coroutine's frame, which
  // stays alive across the co_await until the blocking call returns.
  co_return co_await platform::run_blocking([&] { return get_kernel_config(release, root); });
}

}  // namespace brannix::parts::system_info
