/*
 * Implements the polling waits of the unit tests. `patience` scales a 30 second default by
 * KORVANE_TIMEOUT_SCALE. `eventually` sleeps the calling thread 2 ms between looks, while
 * `eventually_async` awaits a steady timer on the coroutine's own executor so that its context
 * keeps running. In both, the condition is checked before the deadline, so a condition that
 * already holds yields true even with a zero limit.
 */
#include "support/eventually.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace brannix::testing_support {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDefaultPatience = 30s;
constexpr auto kPoll = 2ms;

// Read as the system tests read it: unset or empty is 1.
double timeout_scale() {
  const char* text = std::getenv("KORVANE_TIMEOUT_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  const std::string value(text);
  double scale = 0;
  std::size_t used = 0;
  try {
    scale = std::stod(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The value counts only if stod consumed something and nothing but spaces, tabs or newlines
  // follows. So "1.5\n" passes, while "2x", "abc" or "nan" fail.
  const bool whole = used > 0 && value.find_first_not_of(" \t\n", used) == std::string::npos;
  if (!whole || !std::isfinite(scale)) {
    throw std::runtime_error("KORVANE_TIMEOUT_SCALE=" + value + " is not a number");
  }
  if (scale <= 0) throw std::runtime_error("KORVANE_TIMEOUT_SCALE=" + value + " is not positive");
  return scale;
}

}  // namespace

std::chrono::milliseconds patience() {
  // The scale is read once per process. If timeout_scale throws, the static stays uninitialised,
  // so every later call reads the variable again and throws again.
  static const double scale = timeout_scale();
  // For example, a scale of 1.5 gives 45000 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultPatience * scale);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    // The deadline is tested only after a failed look, and the sleep can overshoot it by up to one
    // poll.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

boost::asio::awaitable<bool> eventually_async(std::function<bool()> condition,
                                              std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) co_return false;
    timer.expires_after(kPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace brannix::testing_support
