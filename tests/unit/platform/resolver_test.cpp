#include "platform/resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "run_to_end.hpp"

namespace brannix::platform::net {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// The one name the responder knows, with its one IPv4 address.
constexpr const char* kKnownName = "kvn-device.test";
constexpr std::array<unsigned char, 4> kKnownAddress{192, 0, 2, 7};

// The question's name in dotted form, its type, and where the question ends; none for bytes
// that hold no whole question.
struct Question {
  std::string name;
  unsigned type = 0;
  std::size_t end = 0;
};

std::optional<Question> question_of(const std::string& query) {
  Question question;
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    const auto length = static_cast<unsigned char>(query[at]);
    if (!question.name.empty()) question.name += '.';
    question.name += query.substr(at + 1, length);
    at += 1 + length;
  }
  question.end = at + 1 + 4;
  if (at >= query.size() || question.end > query.size()) return std::nullopt;
  question.type =
      static_cast<unsigned char>(query[at + 1]) * 256u + static_cast<unsigned char>(query[at + 2]);
  return question;
}

// The query's header and question as an answer: the A record of the known name, no records for
// its other types, "no such name" for every other name.
std::optional<std::string> answer_to(const std::string& query) {
  auto question = question_of(query);
  if (!question) return std::nullopt;
  std::string answer = query.substr(0, question->end);
  const bool known = question->name == kKnownName;
  const bool record = known && question->type == 1;
  answer[2] = static_cast<char>(0x80 | (query[2] & 0x79));
  answer[3] = static_cast<char>(0x80 | (known ? 0 : 3));
  for (std::size_t i = 6; i < 12; ++i) answer[i] = 0;
  if (record) {
    answer[7] = 1;
    // The question's name by reference, IN A, a minute to live, four bytes of address.
    answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
    for (unsigned char byte : kKnownAddress) answer += static_cast<char>(byte);
  }
  return answer;
}

// A name server on the test's context: answers every query as answer_to() says.
class Responder {
 public:
  explicit Responder(asio::io_context& context)
      : socket_(context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    receive();
  }
  [[nodiscard]] std::string server() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }
  void stop() { socket_.close(); }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_,
                               [this](boost::system::error_code ec, std::size_t n) {
                                 if (ec) return;
                                 if (auto answer = answer_to(std::string(buffer_.data(), n))) {
                                   boost::system::error_code ignored;
                                   socket_.send_to(asio::buffer(*answer), from_, 0, ignored);
                                 }
                                 receive();
                               });
  }

  udp::socket socket_;
  udp::endpoint from_;
  std::array<char, 512> buffer_{};
};

enum class Server { System, Responder, Silent };

struct LookupCase {
  const char* name;
  std::string host;
  Server server = Server::System;
  // Endpoints that must be among the answer, "address:port" with IPv6 in brackets.
  std::vector<std::string> endpoints{};
  // Whether they are the whole answer.
  bool exact = true;
  // On failure: the kind and the message.
  std::optional<ErrorKind> kind{};
  std::string message{};
  std::chrono::milliseconds timeout = 5s;
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name << " (" << c.host << ")"; }

std::string text_of(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(endpoint.port());
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

class Resolver : public testing::TestWithParam<LookupCase> {};

TEST_P(Resolver, LooksUpWithinTheDeadline) {
  const auto& c = GetParam();
  // Both name servers live on a context of their own, so that the lookup's context ends as
  // soon as the lookup leaves nothing behind.
  asio::io_context servers;
  Responder responder(servers);
  udp::socket silent(servers, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread serving([&servers] { servers.run(); });
  std::string server;
  if (c.server == Server::Responder) server = responder.server();
  if (c.server == Server::Silent) {
    server = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  }

  // The shared test context opens descriptors of its own with its first timer.
  { const asio::steady_timer first(testing_support::test_context()); }
  const std::size_t descriptors = open_descriptors();
  const auto start = Clock::now();
  const Deadline deadline = start + c.timeout;
  auto result = testing_support::run_to_end(
      resolve_through(server, Address{c.host, "8080", false}, "the host", deadline));
  const auto took = Clock::now() - start;
  // Every socket c-ares opened is closed again, a cancelled lookup's included.
  EXPECT_EQ(open_descriptors(), descriptors);
  std::size_t unread = 0;
  asio::post(servers, [&] {
    unread = silent.available();
    responder.stop();
    silent.close();
  });
  serving.join();

  // run() returns only once nothing of the lookup is left waiting; c-ares on its own would
  // still be waiting for its first try's five seconds.
  EXPECT_LT(took, c.timeout + 2s);
  if (c.kind) {
    ASSERT_FALSE(result) << "answered " << (result->empty() ? "" : text_of(result->front()));
    EXPECT_EQ(result.error().kind, *c.kind);
    EXPECT_EQ(result.error().message, c.message);
    if (*c.kind == ErrorKind::TimedOut) {
      EXPECT_GE(took, c.timeout);
      // The query went to the server the lookup was given.
      EXPECT_GT(unread, 0u);
    }
    return;
  }
  ASSERT_TRUE(result) << result.error().message;
  std::vector<std::string> found;
  for (const auto& endpoint : *result) found.push_back(text_of(endpoint));
  for (const auto& expected : c.endpoints) {
    EXPECT_NE(std::find(found.begin(), found.end(), expected), found.end()) << expected;
  }
  if (c.exact) {
    EXPECT_EQ(found.size(), c.endpoints.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, Resolver,
    testing::Values(
        LookupCase{"localhost_from_the_hosts_file",
                   "localhost",
                   Server::Silent,
                   {"127.0.0.1:8080"},
                   false},
        LookupCase{"ipv4_literal", "192.0.2.1", Server::Silent, {"192.0.2.1:8080"}},
        LookupCase{"ipv6_literal", "2001:db8::1", Server::Silent, {"[2001:db8::1]:8080"}},
        LookupCase{"answer_from_a_name_server", kKnownName, Server::Responder, {"192.0.2.7:8080"}},
        LookupCase{"name_nobody_knows",
                   "kvn-missing.test",
                   Server::Responder,
                   {},
                   true,
                   ErrorKind::HostNotFound,
                   "error resolving the host: Domain name not found"},
        LookupCase{"name_server_that_never_answers",
                   kKnownName,
                   Server::Silent,
                   {},
                   true,
                   ErrorKind::TimedOut,
                   "error resolving the host: operation timed out",
                   300ms}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace brannix::platform::net
