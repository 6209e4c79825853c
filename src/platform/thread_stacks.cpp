/*
 * Sets the process-wide default stack size for threads created later, except in sanitizer builds,
 * which keep the library default.
 */
#include "platform/thread_stacks.hpp"

#include <pthread.h>

#include "platform/sanitizers.hpp"

namespace brannix::platform {

bool keeps_default_thread_stacks() {
#if defined(KORVANE_ADDRESS_SANITIZER) || defined(KORVANE_THREAD_SANITIZER)
  return true;
#else
  return false;
#endif
}

int use_agent_thread_stacks() {
  if (keeps_default_thread_stacks()) return 0;
  pthread_attr_t attr;
  if (int failed = pthread_attr_init(&attr)) return failed;
  int failed = pthread_attr_setstacksize(&attr, kThreadStackBytes);
  // The result is the first pthread error number met, or 0 when every step succeeded.
  if (!failed) failed = pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  return failed;
}

}  // namespace brannix::platform
