#pragma once
// What the agent tells about the kernel it runs on: the uname lines and the kernel's build
// configuration as installed under /boot.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace brannix::parts::system_info {

// (`uname -a`, `uname -r`) as printed, final newline kept. Neither exit status nor standard
// error is looked at; only a program that cannot be started is an error, and then the second
// one is not run.
boost::asio::awaitable<platform::Result<std::pair<std::string, std::string>>> get_uname_info();

// The content of <root>/boot/config-<release>, release trimmed of white space at both ends.
// Nothing at that path gives NotFound "Kernel config not found"; a failed read or content that
// is not UTF-8 gives that error. root is empty except in tests. Blocks on the file read.
platform::Result<std::string> get_kernel_config(std::string_view release,
                                                const std::string& root = "");

// get_kernel_config on the blocking pool.
boost::asio::awaitable<platform::Result<std::string>> get_kernel_config_async(
    std::string release, std::string root = "");

}  // namespace brannix::parts::system_info
