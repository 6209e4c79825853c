#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/silent_name_server.hpp"
#include "platform/test_servers.hpp"
#include "run_to_end.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using brannix::platform::Error;
using brannix::platform::ErrorKind;
using brannix::platform::Result;
using brannix::platform::http::Client;
using brannix::platform::http::Header;
using brannix::platform::http::ProxySettings;
using brannix::platform::http::reply_status;
using brannix::platform::http::Request;
using brannix::platform::http::Response;
using brannix::platform::http::ResponseHead;
using brannix::testing_support::pki;
using brannix::testing_support::Pki;
using brannix::testing_support::read_request;
using brannix::testing_support::Recorder;
using brannix::testing_support::run_to_end;
using brannix::testing_support::ScopedEnv;
using brannix::testing_support::scripted_session;
using brannix::testing_support::server_tls_context;
using brannix::testing_support::silent;
using brannix::testing_support::TestServer;
using brannix::testing_support::tls_scripted;
using brannix::testing_support::tls_session;
using brannix::testing_support::TlsServerOptions;
using brannix::testing_support::TrustTestCa;
using brannix::testing_support::WithoutProxies;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 4096> buffer{};
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (read_error) break;
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer, n), kTuple);
    if (write_error) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Records each request head; a CONNECT is answered and relayed to 127.0.0.1 at its port, any
// other request is answered with `reply` as an origin server would.
asio::awaitable<void> proxy(tcp::socket client, Recorder* recorder, std::string reply) {
  using namespace asio::experimental::awaitable_operators;
  const std::string head = co_await read_request(client);
  recorder->add(head);
  if (!head.starts_with("CONNECT ")) {
    co_await asio::async_write(client, asio::buffer(reply), asio::use_awaitable);
    co_return;
  }
  const auto port_end = head.find(' ', 8);
  const auto port_start = head.rfind(':', port_end) + 1;
  const auto port =
      static_cast<unsigned short>(std::stoul(head.substr(port_start, port_end - port_start)));
  tcp::socket upstream(client.get_executor());
  co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(established), asio::use_awaitable);
  co_await (pump(client, upstream) && pump(upstream, client));
}

// Every test starts without proxies and with the test CA as the only extra trust anchor; the
// variables as they were come back afterwards.
class HttpTest : public ::testing::Test {
 protected:
  static Result<Response> send(Request request) {
    const Client client;
    return run_to_end(client.send(std::move(request)));
  }

  static std::string local(unsigned short port, const std::string& rest = "/") {
    return "http://127.0.0.1:" + std::to_string(port) + rest;
  }

 private:
  TrustTestCa trust_;
  WithoutProxies without_proxies_;
};

class HttpRequest : public HttpTest {};
class HttpReply : public HttpTest {};
class HttpStreaming : public HttpTest {};
class HttpFailures : public HttpTest {};
class HttpTls : public HttpTest {};
class HttpProxy : public HttpTest {};

Request request_to(std::string url, std::vector<Header> headers = {}, std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

const std::string kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

TEST_F(HttpRequest, SendsExactlyTheGivenRequest) {
  Recorder recorder;
  TestServer server(scripted_session(recorder, kNoContent));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    const char* name;
    std::string method;
    std::string rest;
    std::vector<Header> headers;
    std::optional<std::string> body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"header letters and order kept",
       "GET",
       "/v1/items?b=2&a=%2F",
       {{"Agent-Id", "one"}, {"Agent-ID", "two"}, {"accept", "*/*"}},
       {},
       "GET /v1/items?b=2&a=%2F HTTP/1.1\r\n" + host +
           "Agent-Id: one\r\nAgent-ID: two\r\naccept: */*\r\n\r\n"},
      {"body with its length",
       "POST",
       "/submit",
       {{"Content-Type", "application/json"}},
       R"({"a":1})",
       "POST /submit HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"empty body still has a length",
       "PUT",
       "/e",
       {},
       "",
       "PUT /e HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
      {"no path", "GET", "", {}, {}, "GET / HTTP/1.1\r\n" + host + "\r\n"},
      {"address used as written",
       "PURGE",
       "/a%20b/%7Ec?x=%7e&&y",
       {},
       {},
       "PURGE /a%20b/%7Ec?x=%7e&&y HTTP/1.1\r\n" + host + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_to(local(server.port(), c.rest), c.headers, c.method);
    request.body = c.body;
    auto response = send(std::move(request));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 204u);
    EXPECT_EQ(recorder.entries().back(), c.expected);
  }
}

TEST_F(HttpRequest, RejectsInvalidInputBeforeConnecting) {
  Recorder recorder;
  TestServer server(scripted_session(recorder, kNoContent));
  const std::string url = local(server.port());
  struct Case {
    const char* name;
    Request request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"CR LF in a value", request_to(url, {{"X-A", "a\r\nInjected: 1"}}), "invalid header value"},
      {"LF in a value", request_to(url, {{"X-A", "a\nb"}}), "invalid header value"},
      {"NUL in a value", request_to(url, {{"X-A", std::string("a\0b", 3)}}),
       "invalid header value"},
      {"space in a name", request_to(url, {{"Bad Name", "v"}}), "invalid header value"},
      {"colon in a name", request_to(url, {{"X:Y", "v"}}), "invalid header value"},
      {"empty name", request_to(url, {{"", "v"}}), "invalid header value"},
      {"CR in a name", request_to(url, {{"X-A\r", "v"}}), "invalid header value"},
      {"method", request_to(url, {}, "GE T"), "invalid request method"},
      {"scheme", request_to("ftp://127.0.0.1:" + std::to_string(server.port()) + "/"),
       "unsupported URL scheme \"ftp\""},
      {"not a URL", request_to("127.0.0.1/x"), "invalid URL"},
      {"port too large", request_to("http://127.0.0.1:99999/"), "invalid port"},
      {"port zero", request_to("http://127.0.0.1:0/"), "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = send(c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::InvalidInput);
    EXPECT_NE(response.error().message.find(c.message), std::string::npos)
        << response.error().message;
  }
  // Connections are accepted in order: had any case connected, this would not be the first.
  ASSERT_TRUE(send(request_to(url)));
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(recorder.entries().size(), 1u);
}

TEST_F(HttpReply, ReadsEveryBodyFraming) {
  struct Case {
    const char* name;
    std::string method;
    std::string reply;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"content length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "hello world"},
      {"until close", "GET", "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\r\nuntil close", 200,
       "until close"},
      {"no content", "DELETE", kNoContent, 204, ""},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, ""},
      {"interim reply skipped", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201,
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TestServer server(scripted_session(recorder, c.reply));
    auto response = send(request_to(local(server.port()), {}, c.method));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
  }
}

TEST_F(HttpReply, KeepsStatusAndHeadersAsReceived) {
  Recorder recorder;
  TestServer server(scripted_session(
      recorder,
      "HTTP/1.1 404 Not Found\r\nX-Custom-HEADER: first\r\nx-custom-header: second\r\n"
      "content-type: text/plain\r\nContent-Length: 4\r\n\r\ngone"));
  auto response = send(request_to(local(server.port())));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 404u);
  EXPECT_EQ(response->body, "gone");
  const std::vector<Header> expected = {{"X-Custom-HEADER", "first"},
                                        {"x-custom-header", "second"},
                                        {"content-type", "text/plain"},
                                        {"Content-Length", "4"}};
  EXPECT_EQ(response->headers, expected);
  EXPECT_EQ(response->header("x-CUSTOM-header"), "first");
  EXPECT_EQ(response->header("Content-Type"), "text/plain");
  EXPECT_EQ(response->header("X-Missing"), std::nullopt);
}

TEST_F(HttpReply, ABodyCutShortFailsWithTheStatusOfItsHead) {
  struct Case {
    const char* name;
    std::string reply;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"content length", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 10\r\n\r\nbusy", 503},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n8\r\nwor",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TestServer server(scripted_session(recorder, c.reply));
    auto response = send(request_to(local(server.port())));
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().message.find("error reading the reply from 127.0.0.1:"),
              std::string::npos)
        << response.error().message;
    EXPECT_EQ(response.error().status, c.status);
    EXPECT_EQ(reply_status(response.error()), c.status);
  }
}

TEST_F(HttpStreaming, HandsTheBodyOnInPieces) {
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  Recorder recorder;
  TestServer server(scripted_session(
      recorder, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nX-Kind: blob\r\n\r\n" + body));
  std::vector<std::string> pieces;
  const Client client;
  auto head = run_to_end(
      client.send_streaming(request_to(local(server.port())),
                            [&pieces](std::string_view piece) -> asio::awaitable<Result<void>> {
                              pieces.emplace_back(piece);
                              co_return Result<void>{};
                            }));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("x-kind"), "blob");
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& piece : pieces) joined += piece;
  EXPECT_EQ(joined, body);
}

TEST_F(HttpStreaming, SinkErrorEndsTheExchange) {
  Recorder recorder;
  TestServer server(scripted_session(
      recorder, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x')));
  int calls = 0;
  const Client client;
  auto head = run_to_end(client.send_streaming(
      request_to(local(server.port())),
      [&calls](std::string_view) -> asio::awaitable<Result<void>> {
        ++calls;
        co_return Result<void>(make_error(ErrorKind::StorageFull, "no space left"));
      }));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, ErrorKind::StorageFull);
  EXPECT_EQ(head.error().message, "no space left");
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpFailures, TimeOutBoundsAServerThatNeverAnswers) {
  TestServer server([](tcp::socket socket) { return silent(std::move(socket)); });
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const auto start = std::chrono::steady_clock::now();
    auto request = request_to(scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/");
    request.timeout = std::chrono::milliseconds(500);
    auto response = send(std::move(request));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::TimedOut);
    EXPECT_NE(response.error().message.find("operation timed out"), std::string::npos)
        << response.error().message;
    EXPECT_GE(elapsed, std::chrono::milliseconds(450));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
}

TEST_F(HttpFailures, TimeOutBoundsALookupWithoutAnswer) {
  auto run = brannix::testing_support::without_answers<Error>([]() -> asio::awaitable<Error> {
    auto request = request_to("http://kvn-unanswered.invalid/c");
    request.timeout = std::chrono::seconds(1);
    const Client client;
    auto response = co_await client.send(std::move(request));
    co_return response ? make_error(ErrorKind::Other, "no error") : response.error();
  });
  if (run.skipped) GTEST_SKIP() << "no name server of our own: " << *run.skipped;
  EXPECT_EQ(run.outcome.kind, ErrorKind::TimedOut);
  EXPECT_EQ(run.outcome.message, "error resolving kvn-unanswered.invalid: operation timed out");
  EXPECT_GE(run.took, std::chrono::seconds(1));
}

TEST_F(HttpFailures, ReportsARefusedConnection) {
  unsigned short port = 0;
  {
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  auto response = send(request_to(local(port, "/x")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::ConnectionRefused);
  EXPECT_EQ(response.error().message,
            "error connecting to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_EQ(reply_status(response.error()), std::nullopt);
}

TEST_F(HttpTls, VerifiesTheServerCertificateAndName) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
  struct Case {
    const char* name;
    const Pki::Leaf* leaf;
    std::string host;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"trusted name", &pki().localhost, "localhost", ""},
      {"trusted address", &pki().localhost, "127.0.0.1", ""},
      {"untrusted CA", &pki().rogue, "localhost",
       "TLS handshake with localhost failed: certificate verify failed (unable to get local "
       "issuer certificate)"},
      {"other name", &pki().other, "localhost",
       "TLS handshake with localhost failed: certificate verify failed (hostname mismatch)"},
      {"other address", &pki().other, "127.0.0.1",
       "TLS handshake with 127.0.0.1 failed: certificate verify failed (IP address mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TestServer server(tls_session(*c.leaf, recorder, ok));
    const std::string authority = c.host + ":" + std::to_string(server.port());
    auto response = send(request_to("https://" + authority + "/s?q=1", {{"X-A", "1"}}));
    if (!c.error.empty()) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, ErrorKind::Tls);
      EXPECT_EQ(response.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "secret");
    ASSERT_EQ(recorder.entries().size(), 1u);
    EXPECT_EQ(recorder.entries()[0],
              "GET /s?q=1 HTTP/1.1\r\nHost: " + authority + "\r\nX-A: 1\r\n\r\n");
  }
}

// Each request is a connection of its own; what the server saw of their handshakes, in order.
struct ResumptionCase {
  const char* name;
  int max_version;       // the server's, 0 for none
  bool forget_sessions;  // the server accepts no session it issued before
  std::vector<std::string> hosts;
  std::vector<std::string> handshakes;
};

void PrintTo(const ResumptionCase& c, std::ostream* out) { *out << c.name; }

class HttpResumption : public HttpTest, public ::testing::WithParamInterface<ResumptionCase> {};

TEST_P(HttpResumption, ResumesOnlyTheSessionOfTheSameNameAndPort) {
  const auto& c = GetParam();
  Recorder requests;
  Recorder handshakes;
  TestServer server(tls_session(pki().localhost, requests,
                                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                                {&handshakes, c.forget_sessions, c.max_version}));
  for (const auto& host : c.hosts) {
    SCOPED_TRACE(host);
    auto response = send(request_to("https://" + host + ":" + std::to_string(server.port())));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "ok");
  }
  EXPECT_EQ(handshakes.entries(), c.handshakes);
  EXPECT_EQ(server.accepted(), static_cast<int>(c.hosts.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, HttpResumption,
    ::testing::Values(
        ResumptionCase{"tls13_same_name",
                       0,
                       false,
                       {"localhost", "localhost", "localhost"},
                       {"full", "resumed", "resumed"}},
        ResumptionCase{"tls12_same_name",
                       TLS1_2_VERSION,
                       false,
                       {"localhost", "localhost"},
                       {"full", "resumed"}},
        // The certificate names both, yet a session verified for one is never offered to the other.
        ResumptionCase{"other_name_same_port",
                       0,
                       false,
                       {"localhost", "127.0.0.1", "127.0.0.1", "localhost"},
                       {"full", "full", "resumed", "resumed"}},
        ResumptionCase{"server_forgets", 0, true, {"localhost", "localhost"}, {"full", "full"}},
        ResumptionCase{"tls12_server_forgets",
                       TLS1_2_VERSION,
                       true,
                       {"localhost", "localhost"},
                       {"full", "full"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The server shows a certificate from a CA nobody trusts on its second connection, with a
// context of its own, and its first context again on the third: the session of the first
// would still be accepted, but a failed handshake forgets it.
TEST_F(HttpTls, AFailedHandshakeForgetsTheSession) {
  Recorder requests;
  Recorder handshakes;
  const auto trusted = server_tls_context(pki().localhost);
  const auto rogue = server_tls_context(pki().rogue);
  std::atomic<int> connections{0};
  TestServer server([&](tcp::socket socket) {
    return tls_scripted(std::move(socket), ++connections == 2 ? rogue : trusted, &requests,
                        "HTTP/1.1 204 No Content\r\n\r\n", &handshakes);
  });
  const std::string url = "https://localhost:" + std::to_string(server.port());
  ASSERT_TRUE(send(request_to(url)));
  auto refused = send(request_to(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Tls);
  ASSERT_TRUE(send(request_to(url)));
  EXPECT_EQ(handshakes.entries(), (std::vector<std::string>{"full", "full"}));
}

// The trust store is read once: a request made after it has gone still verifies its server.
TEST_F(HttpTls, TheTrustStoreIsReadOncePerProcess) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  Recorder first_log;
  TestServer first(tls_session(pki().localhost, first_log, ok));
  ASSERT_TRUE(send(request_to("https://localhost:" + std::to_string(first.port()))));

  const ScopedEnv gone("SSL_CERT_FILE", pki().path("no-such-bundle.pem"));
  Recorder second_log;
  Recorder handshakes;
  // A new server, so the handshake is a full one and needs the CA.
  TestServer second(tls_session(pki().localhost, second_log, ok, {&handshakes}));
  auto response = send(request_to("https://localhost:" + std::to_string(second.port())));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(handshakes.entries(), std::vector<std::string>{"full"});
}

TEST_F(HttpProxy, ChoosesTheProxyForAHost) {
  const ProxySettings all{"h", "s", "a", std::nullopt};
  const auto excluding = [&all](std::string no_proxy) {
    ProxySettings settings = all;
    settings.no_proxy = std::move(no_proxy);
    return settings;
  };
  struct Case {
    ProxySettings settings;
    std::string scheme;
    std::string host;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {all, "https", "example.com", "s"},
      {all, "http", "example.com", "h"},
      {{std::nullopt, std::nullopt, "a", std::nullopt}, "https", "example.com", "a"},
      {{"h", std::nullopt, std::nullopt, std::nullopt}, "https", "example.com", std::nullopt},
      {{}, "http", "example.com", std::nullopt},
      {excluding("*"), "https", "anything.org", std::nullopt},
      {excluding("example.com"), "https", "example.com", std::nullopt},
      {excluding("example.com"), "https", "a.b.example.com", std::nullopt},
      {excluding("example.com"), "https", "badexample.com", "s"},
      {excluding(".example.com"), "https", "example.com", std::nullopt},
      {excluding(".example.com"), "https", "a.example.com", std::nullopt},
      {excluding("EXAMPLE.com"), "https", "a.Example.COM", std::nullopt},
      {excluding(" other.org ,\texample.com:8443 "), "http", "a.example.com", std::nullopt},
      {excluding("other.org, example.net"), "http", "a.example.com", "h"},
      {excluding("127.0.0.1"), "http", "127.0.0.1", std::nullopt},
      {excluding("127.0.0.1"), "http", "127.0.0.10", "h"},
      {excluding("127.0.0.1:8080"), "http", "127.0.0.1", std::nullopt},
      {excluding("0.0.1"), "http", "127.0.0.1", "h"},
      {excluding("::1"), "https", "0:0::1", std::nullopt},
      {excluding("[::1]:443"), "https", "[::1]", std::nullopt},
      {excluding("::2"), "https", "::1", "s"},
      {excluding("10.0.0.1"), "https", "10.0.0.1.example", "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + "://" + c.host + " no_proxy=" + c.settings.no_proxy.value_or("-"));
    EXPECT_EQ(c.settings.proxy_for(c.scheme, c.host), c.expected);
  }
}

TEST_F(HttpProxy, ReadsUpperCaseFirstAndIgnoresEmptyValues) {
  ::setenv("HTTPS_PROXY", "upper", 1);
  ::setenv("https_proxy", "lower", 1);
  ::setenv("HTTP_PROXY", "", 1);
  ::setenv("http_proxy", "lower-http", 1);
  ::setenv("no_proxy", "example.com", 1);
  ::setenv("ALL_PROXY", "", 1);
  const auto settings = ProxySettings::from_environment();
  EXPECT_EQ(settings.https_proxy, "upper");
  EXPECT_EQ(settings.http_proxy, "lower-http");
  EXPECT_EQ(settings.no_proxy, "example.com");
  EXPECT_EQ(settings.all_proxy, std::nullopt);
}

TEST_F(HttpProxy, TunnelsHttpsThroughConnect) {
  Recorder origin_log;
  // Its certificate names only other.example: the name checked is the origin's, not the proxy's.
  TestServer origin(
      tls_session(pki().other, origin_log, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Recorder proxy_log;
  TestServer relay(
      [&proxy_log](tcp::socket socket) { return proxy(std::move(socket), &proxy_log, ""); });
  // No scheme: taken as http://; the password is percent-decoded.
  ::setenv("HTTPS_PROXY", ("user:p%40ss@127.0.0.1:" + std::to_string(relay.port())).c_str(), 1);
  const std::string authority = "other.example:" + std::to_string(origin.port());

  auto response = send(request_to("https://" + authority + "/secure?x=1"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "ok");
  const std::vector<std::string> connect = {"CONNECT " + authority +
                                            " HTTP/1.1\r\nHost: " + authority +
                                            "\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n"};
  EXPECT_EQ(proxy_log.entries(), connect);
  const std::vector<std::string> inner = {"GET /secure?x=1 HTTP/1.1\r\nHost: " + authority +
                                          "\r\n\r\n"};
  EXPECT_EQ(origin_log.entries(), inner);
}

TEST_F(HttpProxy, SendsPlainRequestsInAbsoluteForm) {
  Recorder proxy_log;
  TestServer relay([&proxy_log](tcp::socket socket) {
    return proxy(std::move(socket), &proxy_log,
                 "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
  });
  ::setenv("http_proxy", ("http://agent:secret@127.0.0.1:" + std::to_string(relay.port())).c_str(),
           1);
  const std::string credentials = "Proxy-Authorization: Basic YWdlbnQ6c2VjcmV0\r\n";
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://origin.example/path?q=1",
       "GET http://origin.example/path?q=1 HTTP/1.1\r\nHost: origin.example\r\n" + credentials +
           "X-Trace: 1\r\n\r\n"},
      {"http://[::1]:8080", "GET http://[::1]:8080/ HTTP/1.1\r\nHost: [::1]:8080\r\n" +
                                credentials + "X-Trace: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = send(request_to(c.url, {{"X-Trace", "1"}}));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "proxy");
    EXPECT_EQ(proxy_log.entries().back(), c.expected);
  }
}

TEST_F(HttpProxy, ReportsARefusedConnect) {
  Recorder proxy_log;
  TestServer relay(
      scripted_session(proxy_log, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(relay.port())).c_str(), 1);
  auto response = send(request_to("https://localhost/"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Proxy);
  EXPECT_EQ(response.error().message, "proxy CONNECT to localhost:443 failed with status 403");
  EXPECT_EQ(response.error().status, 403u);
  // The proxy's status, not that of a reply of the destination.
  EXPECT_EQ(reply_status(response.error()), std::nullopt);
}

}  // namespace
