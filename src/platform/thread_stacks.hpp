#pragma once
// The stack of every thread the agent starts: the run-time workers, the blocking pool and the
// threads of their own that waits with no bound get. glibc gives a new thread a stack as large
// as RLIMIT_STACK, 8 MiB on Debian, which on a 256 MB device is address space and overcommit
// spent on nothing; main sets a smaller default before it starts the first thread.

#include <cstddef>

namespace brannix::platform {

// The deepest stack the agent's work needs is yaml-cpp's on a configuration nested up to the
// parser's own limit, where it gives up: under 192 KiB. A TLS handshake, a bundle read through
// libarchive and JSON at its depth limit need far less. The unit tests run that work on a
// thread of exactly this size.
inline constexpr std::size_t kThreadStackBytes = 512 * 1024;

// Whether this build keeps glibc's default: a sanitizer's instrumentation and its redzones make
// every frame several times larger.
bool keeps_default_thread_stacks();

// Makes kThreadStackBytes the stack of every thread created from here on that asks for no size
// of its own (std::thread, Asio's pools). Call it before the first thread starts. A build that
// keeps the default changes nothing. Returns 0 or the error number of the failure.
int use_agent_thread_stacks();

}  // namespace brannix::platform
