/*
 * Starts detached, named coroutines on strands and finds the executor under a strand. spawn wraps
 * the pool in a new strand and hands off to spawn_on, whose completion handler logs any exception
 * that ended the task.
 */
#include "platform/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <type_traits>

#include "platform/log.hpp"

namespace brannix::platform {

void spawn(const Executor& pool, std::string name, boost::asio::awaitable<void> task) {
  spawn_on(boost::asio::make_strand(pool), std::move(name), std::move(task));
}

void spawn_on(const Executor& strand, std::string name, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(
      strand, std::move(task), [name = std::move(name)](const std::exception_ptr& failure) {
        // A null pointer means the task returned normally.
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          log::error("brannix::platform::task", "Task {} failed: {}", name, e.what());
        } catch (...) {
          log::error("brannix::platform::task", "Task {} failed", name);
        }
      });
}

Executor pool_of(const Executor& executor) {
  // Each call strips one strand; the recursion stops when visit_strand passes the plain Executor.
  return visit_strand(executor, []<class Inner>(const Inner& inner) -> Executor {
    if constexpr (std::is_same_v<Inner, Executor>) {
      return inner;
    } else {
      return pool_of(inner.get_inner_executor());
    }
  });
}

}  // namespace brannix::platform
