#pragma once
// The queued-operation record shared by the asynchronous mutex and the watch channel: a waiter
// that completes by a post to its own executor and that a cancellation slot can pull out of its
// queue. Both owners keep such waiters under their own std::mutex and hand them here to complete.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

namespace brannix::platform::detail {

template <class Signature>
struct Pending {
  // Kept apart from the type-erased handler: the erased handler's own executor cannot be
  // required to be non-blocking, which posting needs.
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<Signature> handler;
  boost::asio::cancellation_slot slot;
  std::uint64_t id = 0;
};

// Wraps a fresh handler. When its cancellation slot is connected, `on_cancel(id)` is installed
// there; the owner must then take the waiter with that id out of its queue, if still there, and
// complete it. A waiter already handed a result is no longer queued, so a late cancellation
// finds nothing and the result is delivered as usual.
template <class Signature, class Handler, class OnCancel>
Pending<Signature> make_pending(Handler handler, std::uint64_t id, OnCancel on_cancel) {
  // Like any pending operation, a queued waiter keeps its executor's run() going.
  auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
  // Erased first: the erased handler installs its own forwarder in the caller's slot, so ours
  // goes in the slot it forwards to.
  boost::asio::any_completion_handler<Signature> erased(std::move(handler));
  auto slot = boost::asio::get_associated_cancellation_slot(erased);
  if (slot.is_connected()) {
    slot.assign([on_cancel = std::move(on_cancel), id](boost::asio::cancellation_type type) {
      if (type != boost::asio::cancellation_type::none) on_cancel(id);
    });
  }
  return Pending<Signature>{std::move(executor), std::move(erased), slot, id};
}

// Posts the completion. The slot is cleared on the waiter's own executor, where cancellations
// are emitted, right before the handler runs: the cancellation handler never outlives the
// operation, and it is never destroyed from inside itself.
template <class Signature, class... Args>
void complete(Pending<Signature> pending, Args... args) {
  boost::asio::post(pending.executor, [handler = std::move(pending.handler), slot = pending.slot,
                                       args = std::make_tuple(std::move(args)...)]() mutable {
    slot.clear();
    std::apply(std::move(handler), std::move(args));
  });
}

// Takes the waiter with the id out of a queue; the caller holds the owner's lock.
template <class Queue>
auto take(Queue& queue, std::uint64_t id) -> std::optional<typename Queue::value_type> {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->id == id) {
      // Move-constructed, never move-assigned: Boost 1.81's any_completion_handler move
      // assignment wraps the handler in itself without end.
      std::optional<typename Queue::value_type> found(std::in_place, std::move(*it));
      queue.erase(it);
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace brannix::platform::detail
