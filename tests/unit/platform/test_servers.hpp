#pragma once
// Real local servers for the network clients' tests: a TCP server on 127.0.0.1 that runs one
// session per connection on its own thread, scripted HTTP answers, and a throw-away PKI made with
// the openssl command line.

#include <stdlib.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brannix::testing_support {

// What the servers saw, read by the test thread while the server thread may still write.
class Recorder {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Accepts on 127.0.0.1 and runs one session per connection on its own thread.
class TestServer {
 public:
  using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  explicit TestServer(Session session)
      : session_(std::move(session)),
        acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        port_(acceptor_.local_endpoint().port()) {
    boost::asio::co_spawn(context_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~TestServer() {
    context_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_.load(); }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      // A session that fails (a refused handshake, a peer that left) just ends.
      boost::asio::co_spawn(context_, session_(std::move(socket)),
                            [](const std::exception_ptr&) {});
    }
  }

  // Declared first so that the sessions' frames, destroyed with the context, outlive nothing.
  Session session_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

inline std::size_t content_length(std::string head) {
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = head.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
}

// The head and, by its Content-Length, the body.
template <class Stream>
boost::asio::awaitable<std::string> read_request(Stream& stream) {
  namespace asio = boost::asio;
  std::string data;
  const std::size_t head = co_await asio::async_read_until(stream, asio::dynamic_buffer(data),
                                                           "\r\n\r\n", asio::use_awaitable);
  const std::size_t total = head + content_length(data.substr(0, head));
  if (data.size() < total) {
    co_await asio::async_read(stream, asio::dynamic_buffer(data),
                              asio::transfer_exactly(total - data.size()), asio::use_awaitable);
  }
  co_return data;
}

template <class Stream>
boost::asio::awaitable<void> answer(Stream& stream, Recorder* recorder, const std::string& reply) {
  recorder->add(co_await read_request(stream));
  co_await boost::asio::async_write(stream, boost::asio::buffer(reply), boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> scripted(boost::asio::ip::tcp::socket socket,
                                             Recorder* recorder, std::string reply) {
  co_await answer(socket, recorder, reply);
}

// Records each request and answers it with `reply`, whatever it asked for.
inline TestServer::Session scripted_session(Recorder& recorder, std::string reply) {
  return [&recorder, reply](boost::asio::ip::tcp::socket socket) {
    return scripted(std::move(socket), &recorder, reply);
  };
}

// Takes whatever comes and never answers, until the client gives up.
inline boost::asio::awaitable<void> silent(boost::asio::ip::tcp::socket socket) {
  std::array<char, 4096> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(
        boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
  }
}

// A CA and leaf certificates made once per run with the openssl command line.
struct Pki {
  struct Leaf {
    std::string certificate;
    std::string key;
  };
  std::filesystem::path dir;
  std::string ca;
  Leaf localhost;  // localhost and 127.0.0.1, from the trusted CA
  Leaf other;      // other.example only, from the trusted CA
  Leaf rogue;      // localhost and 127.0.0.1, from a CA nobody trusts
  Leaf rsa;        // like localhost, with an RSA key
  Leaf p384;       // like localhost, with a P-384 key
  Leaf weak_rsa;   // like localhost, with an RSA key of 1024 bits

  Pki() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvn-pki-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    ca = make_ca("trusted");
    make_ca("rogue");
    localhost = make_leaf("localhost", "DNS:localhost,IP:127.0.0.1", "trusted", 2);
    other = make_leaf("other", "DNS:other.example", "trusted", 3);
    rogue = make_leaf("rogue-localhost", "DNS:localhost,IP:127.0.0.1", "rogue", 4);
    rsa = make_leaf("rsa-localhost", "DNS:localhost,IP:127.0.0.1", "trusted", 5, "rsa:2048");
    p384 = make_leaf("p384-localhost", "DNS:localhost,IP:127.0.0.1", "trusted", 6,
                     "ec -pkeyopt ec_paramgen_curve:secp384r1");
    weak_rsa =
        make_leaf("weak-rsa-localhost", "DNS:localhost,IP:127.0.0.1", "trusted", 7, "rsa:1024");
  }
  ~Pki() { std::filesystem::remove_all(dir); }

  [[nodiscard]] std::string path(const std::string& name) const { return (dir / name).string(); }

  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  }

  std::string make_ca(const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=" +
        name + "-ca -keyout " + path(name + ".key") + " -out " + path(name + ".pem") +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    return path(name + ".pem");
  }

  Leaf make_leaf(const std::string& name, const std::string& names, const std::string& issuer,
                 int serial, const std::string& key = "ec -pkeyopt ec_paramgen_curve:prime256v1") {
    std::ofstream(path(name + ".ext"))
        << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n"
        << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey " + key + " -nodes -subj /CN=" + name + " -keyout " +
        path(name + ".key") + " -out " + path(name + ".csr"));
    run("openssl x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path(issuer + ".pem") +
        " -CAkey " + path(issuer + ".key") + " -set_serial " + std::to_string(serial) +
        " -extfile " + path(name + ".ext") + " -out " + path(name + ".pem"));
    return {path(name + ".pem"), path(name + ".key")};
  }
};

inline const Pki& pki() {
  static const Pki instance;
  return instance;
}

// `max_version` caps the protocol (TLS1_2_VERSION for TLS 1.2's own way of resuming).
inline std::shared_ptr<boost::asio::ssl::context> server_tls_context(const Pki::Leaf& leaf,
                                                                     int max_version = 0) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  context->use_certificate_chain_file(leaf.certificate);
  context->use_private_key_file(leaf.key, boost::asio::ssl::context::pem);
  if (max_version != 0) SSL_CTX_set_max_proto_version(context->native_handle(), max_version);
  return context;
}

// Records "resumed" or "full" for a handshake the server completed.
inline void record_handshake(SSL* ssl, Recorder* handshakes) {
  if (handshakes) handshakes->add(SSL_session_reused(ssl) == 1 ? "resumed" : "full");
}

// How a TLS test server treats sessions. With forget_sessions each connection gets a context,
// and so ticket keys, of its own: no session the server issued before is accepted again.
struct TlsServerOptions {
  Recorder* handshakes = nullptr;  // see record_handshake
  bool forget_sessions = false;
  int max_version = 0;  // see server_tls_context
};

inline boost::asio::awaitable<void> tls_scripted(boost::asio::ip::tcp::socket socket,
                                                 std::shared_ptr<boost::asio::ssl::context> context,
                                                 Recorder* recorder, std::string reply,
                                                 Recorder* handshakes) {
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(std::move(socket), *context);
  co_await tls.async_handshake(boost::asio::ssl::stream_base::server, boost::asio::use_awaitable);
  record_handshake(tls.native_handle(), handshakes);
  co_await answer(tls, recorder, reply);
}

// Like scripted_session, over TLS with `leaf` as the server's certificate.
inline TestServer::Session tls_session(const Pki::Leaf& leaf, Recorder& recorder, std::string reply,
                                       TlsServerOptions options = {}) {
  auto context = server_tls_context(leaf, options.max_version);
  return [context, &leaf, &recorder, reply, options](boost::asio::ip::tcp::socket socket) {
    return tls_scripted(
        std::move(socket),
        options.forget_sessions ? server_tls_context(leaf, options.max_version) : context,
        &recorder, reply, options.handshakes);
  };
}

// An environment variable holds `value` while this lives; as it was comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// SSL_CERT_FILE names the test CA while it lives. The clients read the trust store once per
// process, so every test that may make one build its TLS context holds one of these.
class TrustTestCa {
 public:
  TrustTestCa() : variable_("SSL_CERT_FILE", pki().ca) {}

 private:
  ScopedEnv variable_;
};

// No proxy variable is set while it lives, so requests to the local servers go straight to
// them; the variables as they were come back afterwards.
class WithoutProxies {
 public:
  WithoutProxies() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~WithoutProxies() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  WithoutProxies(const WithoutProxies&) = delete;
  WithoutProxies& operator=(const WithoutProxies&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace brannix::testing_support
