#include "platform/blocking.hpp"

namespace brannix::platform {

boost::asio::thread_pool& blocking_pool() {
  // A handful of threads: the work here waits on the kernel, not on the CPU. Leaked on purpose:
  // destroying the pool at exit would join threads that may be stuck in a slow read.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace brannix::platform
