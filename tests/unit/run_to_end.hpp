#pragma once
// Runs a coroutine to its end on the test's own thread, on a strand like the agent's tasks.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace brannix::testing_support {

// The context is never destroyed: a blocking-pool thread that has just posted a completion may
// still be inside the context's post when run() returns, as it may in the agent, whose context
// lives for the whole process.
inline boost::asio::io_context& test_context() {
  static auto* context = new boost::asio::io_context;
  return *context;
}

template <class Make>
auto run_on_strand(Make make) {
  auto& context = test_context();
  context.restart();
  auto strand = boost::asio::make_strand(context);
  auto done = boost::asio::co_spawn(strand, make(strand), boost::asio::use_future);
  context.run();
  return done.get();
}

template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  return run_on_strand([&task](auto&&) { return std::move(task); });
}

}  // namespace brannix::testing_support
