/*
 * Tracks the served connections against a cap and closes the longest-idle one when a new client
 * needs room. Connections holds one Tenant per ConnectionSlot under one mutex; slots mark their
 * tenant Busy or Idle, and an eviction marks one Closing and posts its close function to the
 * connection's strand. make_room waits on the changes_ Watch, which leave and idle send to, and
 * scans again after each change. A slot joins the list when constructed and leaves it when
 * destroyed, after which its close function no longer runs.
 */
#include "web_server/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brannix::web_server {

boost::asio::awaitable<void> Connections::make_room() {
  for (;;) {
    // The version is read before the scan, so a change that lands between the scan and the wait
    // still wakes it.
    const auto seen = changes_.version();
    std::shared_ptr<Tenant> chosen;
    {
      std::lock_guard lock(mutex_);
      if (tenants_.size() < cap_) co_return;
      bool closing = false;
      for (const auto& tenant : tenants_) {
        if (tenant->state == State::Closing) closing = true;
        if (tenant->state == State::Idle && tenant->close &&
            (!chosen || tenant->idle_since < chosen->idle_since)) {
          chosen = tenant;
        }
      }
      // One closed connection makes room for one client.
      if (!closing && chosen) {
        chosen->state = State::Closing;
        close(chosen);
      }
    }
    co_await changes_.wait_changed(seen, boost::asio::use_awaitable);
  }
}

void Connections::leave(const std::shared_ptr<Tenant>& tenant) {
  {
    std::lock_guard lock(mutex_);
    tenants_.remove(tenant);
    // Dropped here, on the connection's strand, with the connection's own copies of it.
    tenant->close = nullptr;
    tenant->strand = {};
  }
  changes_.send(true);
}

// With the mutex held, so that the connection cannot leave meanwhile.
void Connections::close(const std::shared_ptr<Tenant>& tenant) {
  boost::asio::post(tenant->strand, [self = shared_from_this(), tenant] {
    std::function<void()> close;
    {
      std::lock_guard lock(self->mutex_);
      close = tenant->close;
    }
    // On the connection's strand: it is alive as long as its slot has not been given back.
    if (close) close();
  });
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<Connections> connections)
    : connections_(std::move(connections)) {
  if (!connections_) return;
  tenant_ = std::make_shared<Connections::Tenant>();
  std::lock_guard lock(connections_->mutex_);
  connections_->tenants_.push_back(tenant_);
}

ConnectionSlot::~ConnectionSlot() {
  if (connections_) connections_->leave(tenant_);
}

void ConnectionSlot::closes_by(platform::Executor strand, std::function<void()> close) {
  if (!connections_) return;
  std::lock_guard lock(connections_->mutex_);
  tenant_->strand = std::move(strand);
  tenant_->close = std::move(close);
}

void ConnectionSlot::idle() {
  if (!connections_) return;
  {
    std::lock_guard lock(connections_->mutex_);
    // Only a Busy tenant turns Idle, so a Closing one stays Closing and repeated calls do not
    // reset idle_since.
    if (tenant_->state != Connections::State::Busy) return;
    tenant_->state = Connections::State::Idle;
    tenant_->idle_since = std::chrono::steady_clock::now();
  }
  connections_->changes_.send(true);
}

bool ConnectionSlot::busy() {
  // Without a Connections, the slot always counts as busy and its requests are never refused.
  if (!connections_) return true;
  std::lock_guard lock(connections_->mutex_);
  if (tenant_->state == Connections::State::Closing) return false;
  tenant_->state = Connections::State::Busy;
  return true;
}

}  // namespace brannix::web_server
