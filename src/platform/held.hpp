#pragma once
// A lock() that a cancelled task was still waiting for completes with an empty guard. A coroutine
// that may be cancelled so (a tail task told to stop mid-send) takes its guards through held():
// the cancellation then unwinds it there, as any other cancelled operation would, instead of
// letting it reach through a guard that holds nothing. Likewise a cancelled coroutine whose
// request failed for that reason ends through abandon_if_cancelled(), rather than reporting
// the failure as the peer's.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

namespace brannix::platform {

template <class Guard>
Guard held(Guard guard) {
  if (!guard) throw boost::system::system_error(boost::asio::error::operation_aborted);
  return guard;
}

// Unwinds the calling coroutine when it has been cancelled (the losing side of a race).
inline boost::asio::awaitable<void> abandon_if_cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace brannix::platform
