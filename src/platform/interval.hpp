#pragma once
// A periodic timer for the agent's periodic tasks: the first tick completes at once, and ticks
// that fall due while a pass runs are made up at once, one after another, rather than skipped.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace brannix::platform {

class Interval {
 public:
  Interval(const boost::asio::any_io_executor& executor,
           std::chrono::steady_clock::duration period);

  // Waits for the next tick.
  boost::asio::awaitable<void> tick();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// Sleeps for `duration` without blocking the thread.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace brannix::platform
