#pragma once
// Spawning the agent's long-lived tasks: each coroutine runs on its own strand of the run time's
// pool, or on a strand its owner already holds, and an exception that ends one is logged
// instead of taking the process down.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <string>

namespace brannix::platform {

using Executor = boost::asio::any_io_executor;

// Starts `task` on a new strand of `pool`. Nobody waits for it.
void spawn(const Executor& pool, std::string name, boost::asio::awaitable<void> task);

// Starts `task` on `strand` itself, for a task that shares its state with others on that
// strand (a connection's reader). Nobody waits for it.
void spawn_on(const Executor& strand, std::string name, boost::asio::awaitable<void> task);

// Calls `f` with `executor` as the strand it holds, of that strand's own type (a strand of the
// pool, as spawn makes them, or of an io_context), or with `executor` itself when it holds none.
template <class F>
decltype(auto) visit_strand(const Executor& executor, F&& f) {
  if (const auto* strand = executor.target<boost::asio::strand<Executor>>()) return f(*strand);
  using ContextStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const auto* strand = executor.target<ContextStrand>()) return f(*strand);
  return f(executor);
}

// The executor under `executor` and any strands it is nested in, else `executor` itself: a task
// hands it to spawn to start another task on a strand of its own beside itself, rather than one
// that shares the caller's strand.
Executor pool_of(const Executor& executor);

}  // namespace brannix::platform
