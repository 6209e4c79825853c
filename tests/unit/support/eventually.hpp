#pragma once
// The one wait of the unit tests for an effect: poll a condition until it holds or a deadline
// passes. A wait returns as soon as its effect shows, so a generous deadline costs a passing test
// nothing; it only bounds how long a failing one hangs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

namespace brannix::testing_support {

// The default deadline: 30 seconds, stretched by KORVANE_TIMEOUT_SCALE for a slower build
// (sanitizers, qemu) as the system tests' deadline is. A scale that is set but not a positive
// number fails the wait that asks for it.
std::chrono::milliseconds patience();

// Polls `condition` on the calling thread: true once it holds, false once `limit` has passed.
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit = patience());

// The same inside a coroutine whose own context runs on the calling thread: it waits on a timer
// between looks instead of blocking, so that context goes on meanwhile.
[[nodiscard]] boost::asio::awaitable<bool> eventually_async(
    std::function<bool()> condition, std::chrono::milliseconds limit = patience());

}  // namespace brannix::testing_support
