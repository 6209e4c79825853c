#pragma once
// A lock() that a cancelled task was still waiting for completes with an empty guard. A coroutine
// that may be cancelled so (a tail task told to stop mid-send) takes its guards through held():
// the cancellation then unwinds it there, as any other cancelled operation would, instead of
// letting it reach through a guard that holds nothing.

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

namespace brannix::platform {

template <class Guard>
Guard held(Guard guard) {
  if (!guard) throw boost::system::system_error(boost::asio::error::operation_aborted);
  return guard;
}

}  // namespace brannix::platform
