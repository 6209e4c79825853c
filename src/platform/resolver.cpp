#include "platform/resolver.hpp"

#include <ares.h>
#include <sys/time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace brannix::platform::net {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Once per process, before the first channel; thread-safe as a function-local static.
int library_status() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

struct Outcome {
  int status = ARES_SUCCESS;
  // Set when a socket of the lookup could not be watched; it wins over `status`.
  error_code error{};
  Endpoints endpoints{};
};

std::optional<tcp::endpoint> endpoint_of(const ares_addrinfo_node& node, std::uint16_t port) {
  if (node.ai_family != AF_INET && node.ai_family != AF_INET6) return std::nullopt;
  tcp::endpoint endpoint;
  const auto length = static_cast<std::size_t>(node.ai_addrlen);
  if (node.ai_addr == nullptr || length > endpoint.capacity()) return std::nullopt;
  std::memcpy(endpoint.data(), node.ai_addr, length);
  endpoint.resize(length);
  endpoint.port(port);
  return endpoint;
}

// One lookup on a channel of its own, so that every lookup reads /etc/resolv.conf and
// /etc/hosts afresh: a device whose network changes asks its new name servers at once. Lives
// on a strand, since a channel is not safe to share between threads. c-ares opens and closes
// its sockets itself and reports each one through the socket-state callback: the lookup only
// waits for them to be readable or writable (never closing them) and for c-ares' next
// time-out, and hands every event back to ares_process_fd.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  Lookup(const asio::any_io_executor& strand, std::uint16_t port)
      : strand_(strand), timer_(strand), done_(strand), port_(port) {}
  ~Lookup() { close(); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  int open(const std::string& servers) {
    if (const int status = library_status(); status != ARES_SUCCESS) return status;
    ares_options options{};
    options.sock_state_cb = &Lookup::on_socket_state;
    options.sock_state_cb_data = this;
    // The hosts file, then DNS, whatever nsswitch.conf says: there is no NSS to follow.
    std::string lookups = "fb";
    options.lookups = lookups.data();
    int status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS);
    if (status != ARES_SUCCESS) {
      channel_ = nullptr;
      return status;
    }
    if (!servers.empty()) status = ares_set_servers_ports_csv(channel_, servers.c_str());
    return status;
  }

  // Asks for IPv4 and IPv6 addresses at once. No service: the port is set here, never looked
  // up by name.
  void start(const std::string& host) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::on_answer, this);
    if (!outcome_) arm_timer();
  }

  // Waits for the answer until the deadline; the lookup's own time-outs end it earlier.
  asio::awaitable<void> wait(const Deadline& deadline) {
    if (outcome_) co_return;
    done_.expires_at(deadline ? *deadline : Clock::time_point::max());
    co_await done_.async_wait(kTuple);
  }

  // Cancels a lookup still running and frees the channel with its sockets. The handlers still
  // queued find the channel gone and end.
  Outcome close() {
    closing_ = true;
    if (channel_ != nullptr) {
      ares_cancel(channel_);
      ares_destroy(channel_);
      channel_ = nullptr;
    }
    timer_.cancel();
    for (auto& [fd, watch] : watches_) forget(*watch);
    watches_.clear();
    return outcome_.value_or(Outcome{ARES_ECANCELLED});
  }

 private:
  struct Watch {
    explicit Watch(const asio::any_io_executor& strand) : descriptor(strand) {}
    // Holds c-ares' socket without owning it: released, never closed.
    asio::posix::stream_descriptor descriptor;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  static void forget(Watch& watch) {
    watch.gone = true;
    (void)watch.descriptor.release();
  }

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Lookup*>(data)->socket_state(fd, readable != 0, writable != 0);
  }

  void socket_state(ares_socket_t fd, bool readable, bool writable) {
    auto found = watches_.find(fd);
    if (!readable && !writable) {
      // c-ares closes the socket right after this.
      if (found != watches_.end()) {
        forget(*found->second);
        watches_.erase(found);
      }
      return;
    }
    if (found == watches_.end()) {
      auto watch = std::make_shared<Watch>(strand_);
      error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) {
        if (!outcome_) finish(Outcome{ARES_SUCCESS, ec});
        return;
      }
      found = watches_.emplace(fd, std::move(watch)).first;
    }
    const auto& watch = found->second;
    watch->want_read = readable;
    watch->want_write = writable;
    if (closing_) return;
    await_ready(watch, false);
    await_ready(watch, true);
  }

  // A wait no longer wanted is left to complete: processing a ready socket does no harm.
  void await_ready(const std::shared_ptr<Watch>& watch, bool write) {
    bool& pending = write ? watch->writing : watch->reading;
    if (pending || watch->gone || !(write ? watch->want_write : watch->want_read)) return;
    pending = true;
    const auto type =
        write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
    watch->descriptor.async_wait(type, [self = shared_from_this(), watch, write](error_code ec) {
      (write ? watch->writing : watch->reading) = false;
      if (ec || watch->gone || self->channel_ == nullptr) return;
      const ares_socket_t fd = watch->descriptor.native_handle();
      self->process(write ? ARES_SOCKET_BAD : fd, write ? fd : ARES_SOCKET_BAD);
      self->await_ready(watch, write);
    });
  }

  void process(ares_socket_t read, ares_socket_t write) {
    ares_process_fd(channel_, read, write);
    arm_timer();
  }

  // Resending a query and giving up on a server happen only in ares_process_fd: it is called
  // again when c-ares' next time-out comes. Setting the expiry cancels the wait before.
  void arm_timer() {
    if (channel_ == nullptr || closing_) return;
    timeval wait{};
    if (ares_timeout(channel_, nullptr, &wait) == nullptr) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(wait.tv_sec) +
                         std::chrono::microseconds(wait.tv_usec));
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->channel_ == nullptr || self->closing_) return;
      self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
  }

  static void on_answer(void* data, int status, int /*timeouts*/, ares_addrinfo* answer) {
    auto* self = static_cast<Lookup*>(data);
    Outcome outcome{status};
    if (answer != nullptr) {
      for (const ares_addrinfo_node* node = answer->nodes; node != nullptr; node = node->ai_next) {
        if (auto endpoint = endpoint_of(*node, self->port_)) {
          outcome.endpoints.push_back(*endpoint);
        }
      }
      ares_freeaddrinfo(answer);
    }
    if (outcome.status == ARES_SUCCESS && outcome.endpoints.empty()) outcome.status = ARES_ENODATA;
    self->finish(std::move(outcome));
  }

  void finish(Outcome outcome) {
    outcome_ = std::move(outcome);
    if (!closing_) done_.cancel();
  }

  asio::any_io_executor strand_;
  ares_channel channel_ = nullptr;
  // c-ares' own time-outs.
  asio::steady_timer timer_;
  // Cancelled when the answer is in; the caller waits on it until the deadline.
  asio::steady_timer done_;
  std::uint16_t port_;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  std::optional<Outcome> outcome_;
  bool closing_ = false;
};

// On the strand from start to end.
asio::awaitable<Outcome> look_up(std::string servers, std::string host, std::uint16_t port,
                                 Deadline deadline) {
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor, port);
  if (const int status = lookup->open(servers); status != ARES_SUCCESS) {
    lookup->close();
    co_return Outcome{status};
  }
  lookup->start(host);
  co_await lookup->wait(deadline);
  co_return lookup->close();
}

Result<Endpoints> result_of(Outcome outcome, const std::string& context, const Deadline& deadline) {
  if (outcome.error) return failure(context, outcome.error, deadline);
  switch (outcome.status) {
    case ARES_SUCCESS:
      return std::move(outcome.endpoints);
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      // Only the deadline cancels a lookup.
      return failure(context, boost::beast::error::timeout);
    default:
      break;
  }
  if (timed_out({}, deadline)) return failure(context, boost::beast::error::timeout);
  ErrorKind kind = ErrorKind::Other;
  switch (outcome.status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      kind = ErrorKind::HostNotFound;
      break;
    case ARES_ETIMEOUT:
      kind = ErrorKind::TimedOut;
      break;
    case ARES_ECONNREFUSED:
      kind = ErrorKind::ConnectionRefused;
      break;
    default:
      break;
  }
  return make_error(kind, context + ": " + ares_strerror(outcome.status));
}

}  // namespace

asio::awaitable<Result<Endpoints>> resolve_through(std::string servers, Address address,
                                                   std::string what, Deadline deadline) {
  const std::string context = "error resolving " + what;
  std::uint16_t port = 0;
  const auto* end = address.port.data() + address.port.size();
  if (auto [at, ec] = std::from_chars(address.port.data(), end, port);
      ec != std::errc{} || at != end || port == 0) {
    co_return make_error(ErrorKind::InvalidInput, context + ": invalid port " + address.port);
  }
  error_code not_literal;
  const auto literal = asio::ip::make_address(address.host, not_literal);
  if (!not_literal) co_return Endpoints{tcp::endpoint(literal, port)};

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto outcome = co_await asio::co_spawn(
      strand, look_up(std::move(servers), std::move(address.host), port, deadline),
      asio::use_awaitable);
  co_return result_of(std::move(outcome), context, deadline);
}

asio::awaitable<Result<Endpoints>> resolve(Address address, std::string what, Deadline deadline) {
  return resolve_through({}, std::move(address), std::move(what), deadline);
}

}  // namespace brannix::platform::net
