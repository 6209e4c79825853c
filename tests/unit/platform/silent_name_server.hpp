#pragma once
// A name server that never answers, for tests of how long a lookup may take. The calling
// thread moves into a mount and a network namespace of its own, where /etc/resolv.conf names
// 127.0.0.1 alone (30-second time-outs, five attempts) and a UDP socket on 127.0.0.1:53 reads
// every query and answers none; sockets opened and files read on that thread, and threads it
// starts later, see both.
// The rest of the process and the machine see nothing of it. Needs root (CAP_SYS_ADMIN).

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brannix::testing_support {

class SilentNameServer {
 public:
  // Set up on the calling thread; `failure()` says why when that was not possible.
  SilentNameServer() { failure_ = set_up(); }
  ~SilentNameServer() {
    if (server_.joinable()) {
      wake('q');
      server_.join();
    }
    for (int fd : {socket_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (!resolv_conf_.empty()) std::filesystem::remove(resolv_conf_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

  // From now on every query, the ones already read included, gets "no such name", so that a
  // lookup left running ends and its thread can be joined.
  void release() { wake('r'); }

 private:
  std::optional<std::string> set_up() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return why("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("mount");
    std::string pattern = (std::filesystem::temp_directory_path() / "kvn-resolv-XXXXXX").string();
    const int file = ::mkstemp(pattern.data());
    if (file < 0) return why("mkstemp");
    ::close(file);
    resolv_conf_ = pattern;
    std::ofstream(resolv_conf_) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    if (::mount(resolv_conf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      return why("bind mount over /etc/resolv.conf");
    }
    if (auto down = loopback_up()) return down;

    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return why("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return why("bind 127.0.0.1:53");
    }
    if (::pipe2(wake_.data(), O_CLOEXEC) != 0) return why("pipe2");
    server_ = std::thread([this] { serve(); });
    return std::nullopt;
  }

  static std::optional<std::string> loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return why("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::optional<std::string> failed;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
      failed = why("SIOCGIFFLAGS");
    } else {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failed = why("SIOCSIFFLAGS");
    }
    ::close(fd);
    return failed;
  }

  static std::string why(const std::string& step) { return step + ": " + std::strerror(errno); }

  void wake(char what) {
    if (wake_[1] >= 0) (void)!::write(wake_[1], &what, 1);
  }

  struct Query {
    sockaddr_in from{};
    std::string bytes;
  };

  // The query's header and question as an answer: response, recursion available, NXDOMAIN, no
  // records. None for bytes that hold no whole question.
  static std::optional<std::string> no_such_name(const std::string& query) {
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) at += 1 + static_cast<unsigned char>(query[at]);
    const std::size_t end = at + 1 + 4;
    if (at >= query.size() || end > query.size()) return std::nullopt;
    std::string answer = query.substr(0, end);
    answer[2] = static_cast<char>(0x80 | (query[2] & 0x79));
    answer[3] = static_cast<char>(0x80 | 3);
    for (std::size_t i = 6; i < 12; ++i) answer[i] = 0;
    return answer;
  }

  void answer(const Query& query) const {
    if (auto bytes = no_such_name(query.bytes)) {
      (void)::sendto(socket_, bytes->data(), bytes->size(), 0,
                     reinterpret_cast<const sockaddr*>(&query.from), sizeof query.from);
    }
  }

  void serve() {
    bool answering = false;
    std::vector<Query> unanswered;
    for (;;) {
      std::array<pollfd, 2> polled{{{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polled[1].revents != 0) {
        char what = 0;
        if (::read(wake_[0], &what, 1) != 1 || what == 'q') return;
        answering = true;
        for (const auto& query : unanswered) answer(query);
        unanswered.clear();
      }
      if (polled[0].revents != 0) {
        Query query;
        std::array<char, 512> buffer{};
        socklen_t length = sizeof query.from;
        const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&query.from), &length);
        if (n <= 0) continue;
        query.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
        if (answering) {
          answer(query);
        } else {
          unanswered.push_back(std::move(query));
        }
      }
    }
  }

  std::optional<std::string> failure_;
  std::string resolv_conf_;
  int socket_ = -1;
  std::array<int, 2> wake_{-1, -1};
  std::thread server_;
};

template <class T>
struct Unanswered {
  // Why the name server could not be set up; the rest is then empty.
  std::optional<std::string> skipped;
  T outcome{};
  std::chrono::steady_clock::duration took{};
};

// Runs `call` on a thread of its own, with a context of its own, where names get no answer
// (see SilentNameServer). A call still waiting after `patience` has its lookups answered "no
// such name", so that a client without a deadline fails a test instead of hanging it.
template <class T>
Unanswered<T> without_answers(std::function<boost::asio::awaitable<T>()> call,
                              std::chrono::seconds patience = std::chrono::seconds(10)) {
  Unanswered<T> run;
  std::exception_ptr failure;
  std::thread([&] {
    SilentNameServer dns;
    if (dns.failure()) {
      run.skipped = dns.failure();
      return;
    }
    // Destroyed before the server: a lookup still waiting on it, for the answers that
    // release() brings, ends with it.
    boost::asio::io_context context;
    boost::asio::steady_timer watchdog(context, patience);
    watchdog.async_wait([&dns](boost::system::error_code ec) {
      if (!ec) dns.release();
    });
    auto body = [&]() -> boost::asio::awaitable<void> {
      const auto start = std::chrono::steady_clock::now();
      run.outcome = co_await call();
      run.took = std::chrono::steady_clock::now() - start;
      watchdog.cancel();
      dns.release();
    };
    boost::asio::co_spawn(context, body(), [&failure](std::exception_ptr e) { failure = e; });
    context.run();
  }).join();
  if (failure) std::rethrow_exception(failure);
  return run;
}

}  // namespace brannix::testing_support
