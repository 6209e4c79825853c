#include "platform/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

#include "platform/log.hpp"

namespace brannix::platform {

void spawn(const Executor& pool, std::string name, boost::asio::awaitable<void> task) {
  spawn_on(boost::asio::make_strand(pool), std::move(name), std::move(task));
}

void spawn_on(const Executor& strand, std::string name, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(
      strand, std::move(task), [name = std::move(name)](const std::exception_ptr& failure) {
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
  if (const auto* strand = executor.target<boost::asio::strand<Executor>>()) {
    return strand->get_inner_executor();
  }
  using ContextStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const auto* strand = executor.target<ContextStrand>()) return strand->get_inner_executor();
  return executor;
}

}  // namespace brannix::platform
