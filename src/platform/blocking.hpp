#pragma once
// The small process-wide thread pool for work that may stall (child processes, file reads), and
// run_blocking, which hands such work over and resumes the awaiting coroutine on its own
// executor, so the run-time workers never wait on it.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brannix::platform {

// Created on first use and never destroyed, so the process can exit while a child is still
// being waited for.
boost::asio::thread_pool& blocking_pool();

// Runs fn on the blocking pool; the awaiting coroutine resumes on its own executor (a strand
// stays a strand) with fn's result, or with fn's exception rethrown.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // fn and the result live in this coroutine's frame, which stays alive while it is suspended
  // here: the frame is owned by the completion handler, and the pool task holds that handler
  // until it is done with both.
  std::optional<Slot> result;

  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(std::exception_ptr)>(
      [&fn, &result](auto handler) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(blocking_pool(), [&fn, &result, handler = std::move(handler),
                                            work = std::move(work)]() mutable {
          std::exception_ptr failure;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          // Never resume inline on a pool thread: the coroutine belongs to its own executor.
          auto home = work.get_executor();
          work.reset();
          boost::asio::post(home, [handler = std::move(handler), failure]() mutable {
            std::move(handler)(failure);
          });
        });
      },
      boost::asio::use_awaitable);

  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace brannix::platform
