#pragma once
// A cancelled coroutine whose request failed for that reason ends through
// abandon_if_cancelled(), rather than reporting the failure as the peer's.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace brannix::platform {

// Unwinds the calling coroutine when it has been cancelled (the losing side of a race).
inline boost::asio::awaitable<void> abandon_if_cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace brannix::platform
