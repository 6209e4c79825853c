#include "platform/thread_stacks.hpp"

#include <pthread.h>

namespace brannix::platform {

bool keeps_default_thread_stacks() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

int use_agent_thread_stacks() {
  if (keeps_default_thread_stacks()) return 0;
  pthread_attr_t attr;
  if (int failed = pthread_attr_init(&attr)) return failed;
  int failed = pthread_attr_setstacksize(&attr, kThreadStackBytes);
  if (!failed) failed = pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  return failed;
}

}  // namespace brannix::platform
