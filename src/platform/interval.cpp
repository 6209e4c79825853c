#include "platform/interval.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brannix::platform {

Interval::Interval(const boost::asio::any_io_executor& executor,
                   std::chrono::steady_clock::duration period)
    : timer_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}

boost::asio::awaitable<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  // The schedule stays fixed: a late pass leaves the next deadline in the past, so the
  // missed tick completes at once.
  next_ += period_;
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace brannix::platform
