#pragma once
// The small process-wide thread pool for work that may stall (file reads and writes), and
// run_blocking, which hands such work over and resumes the awaiting coroutine on its own
// executor, so the run-time workers never wait on it. run_on_own_thread does the same on a
// thread of the work's own, for waits with no bound (a child process that may never end), which
// must not take a pool thread from everyone else.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/task.hpp"

namespace brannix::platform {

// Created on first use and never destroyed, so the process can exit while a child is still
// being waited for.
boost::asio::thread_pool& blocking_pool();

namespace detail {

// Where handed-over work runs.
enum class Where { Pool, OwnThread };

template <class Task>
void launch(Where where, Task task) {
  if (where == Where::OwnThread) {
    try {
      std::thread(std::move(task)).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the pool still gets the work done, only later.
    }
  }
  boost::asio::post(blocking_pool(), std::move(task));
}

// Runs fn where `where` says, keeps `home` busy meanwhile, and posts the completion back to it.
template <class Home, class Handler, class F, class Slot>
void hand_over(Where where, Home home, Handler handler, F& fn, std::optional<Slot>& result) {
  using R = std::invoke_result_t<F>;
  // A tracked copy keeps `home`'s context from running out of work while fn runs.
  auto tracked =
      boost::asio::prefer(std::move(home), boost::asio::execution::outstanding_work.tracked);
  launch(where,
         [&fn, &result, handler = std::move(handler), tracked = std::move(tracked)]() mutable {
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
           auto back = std::move(tracked);
           boost::asio::post(back, [handler = std::move(handler), failure]() mutable {
             std::move(handler)(failure);
           });
         });
}

// Runs fn where `where` says; the awaiting coroutine resumes on its own executor (a strand
// stays a strand) with fn's result, or with fn's exception rethrown.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_handed_over(Where where, F fn) {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // fn and the result live in this coroutine's frame, which stays alive while it is suspended
  // here: the frame is owned by the completion handler, and the pool task holds that handler
  // until it is done with both.
  std::optional<Slot> result;

  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(std::exception_ptr)>(
      [where, &fn, &result](auto handler) {
        // A strand travels to the pool as itself, not inside the type-erased executor: that one
        // is shared through a count whose last release relies on a fence, and a pool thread
        // dropping its copy just after the post looks like a race to TSan whenever the task
        // ends right after resuming.
        const Executor executor = boost::asio::get_associated_executor(handler);
        visit_strand(executor, [&](const auto& home) {
          hand_over(where, home, std::move(handler), fn, result);
        });
      },
      boost::asio::use_awaitable);

  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace detail

// Runs fn on the blocking pool; the awaiting coroutine resumes on its own executor (a strand
// stays a strand) with fn's result, or with fn's exception rethrown.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  co_return co_await detail::run_handed_over(detail::Where::Pool, std::move(fn));
}

// As run_blocking, on a thread of fn's own: for work whose wait has no bound.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_own_thread(F fn) {
  co_return co_await detail::run_handed_over(detail::Where::OwnThread, std::move(fn));
}

}  // namespace brannix::platform
