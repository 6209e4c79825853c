#include "platform/tls.hpp"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <utility>
#include <vector>

namespace brannix::platform::tls {
namespace {

struct FreeSession {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, FreeSession>;

// The latest session of each peer, keyed by the verified name and the port ("host:port"). The
// agent talks to a few cloud hosts, so a handful of entries, oldest dropped first.
class SessionCache {
 public:
  static constexpr std::size_t kCapacity = 8;

  void put(const std::string& key, Session session) {
    std::lock_guard lock(mutex_);
    erase_locked(key);
    if (entries_.size() == kCapacity) entries_.erase(entries_.begin());
    entries_.push_back({key, std::move(session)});
  }

  void erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    erase_locked(key);
  }

  // Hands the peer's session to `ssl`, which takes a reference of its own.
  void offer(const std::string& key, SSL* ssl) {
    std::lock_guard lock(mutex_);
    const auto entry = find(key);
    if (entry == entries_.end()) return;
    if (SSL_SESSION_is_resumable(entry->session.get()) != 1 ||
        SSL_set_session(ssl, entry->session.get()) != 1) {
      entries_.erase(entry);
    }
  }

 private:
  struct Entry {
    std::string key;
    Session session;
  };

  std::vector<Entry>::iterator find(const std::string& key) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&key](const Entry& entry) { return entry.key == key; });
  }
  void erase_locked(const std::string& key) {
    if (const auto entry = find(key); entry != entries_.end()) entries_.erase(entry);
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Never destroyed: a connection on another thread may still hand in a session while the process
// exits.
SessionCache& sessions() {
  static auto* cache = new SessionCache;
  return *cache;
}

void free_key(void* /*parent*/, void* key, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/,
              void* /*argp*/) {
  delete static_cast<std::string*>(key);
}

// Where each connection keeps the key of its peer's entry, for the callbacks that see only the
// SSL object.
int key_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_key);
  return index;
}

const std::string* key_of(SSL* ssl) {
  return static_cast<const std::string*>(SSL_get_ex_data(ssl, key_index()));
}

// TLS 1.3 tickets arrive after the handshake, so sessions are taken here rather than when the
// handshake ends. The cache keeps a copy: OpenSSL marks the connection's own session unusable
// when the connection ends without a close_notify, which is how both clients end theirs.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  const std::string* key = key_of(ssl);
  if (key == nullptr) return 0;
  if (SSL_SESSION_is_resumable(session) != 1) {
    sessions().erase(*key);
    return 0;
  }
  if (Session copy(SSL_SESSION_dup(session)); copy) sessions().put(*key, std::move(copy));
  return 0;  // the connection's reference stays the connection's
}

Result<std::shared_ptr<boost::asio::ssl::context>> build_client_context() {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (!ec) context->set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (ec) return make_error(ErrorKind::Tls, "cannot load the CA certificates: " + ec.message());
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // At least 112 bits of security (RSA and DH keys of 2048 bits, no SHA-1 signatures), as
  // Debian's openssl.cnf asks: the device's OpenSSL reads no configuration file.
  SSL_CTX_set_security_level(native, 2);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, on_new_session);
  return context;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> client_context() {
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<boost::asio::ssl::context> context;
  };
  static auto* shared = new Shared;  // never destroyed, like the sessions its callback fills
  std::lock_guard lock(shared->mutex);
  if (!shared->context) {
    auto built = build_client_context();
    if (!built) return built.error();
    shared->context = std::move(*built);
  }
  return shared->context;
}

Result<void> prepare_client_stream(SSL* native_handle, const net::Address& peer) {
  const std::string& name = peer.host;
  boost::system::error_code not_an_address;
  boost::asio::ip::make_address(name, not_an_address);
  SSL_set_hostflags(native_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named = !not_an_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native_handle),
                                                                     name.c_str()) == 1
                                     : SSL_set_tlsext_host_name(native_handle, name.c_str()) == 1 &&
                                           SSL_set1_host(native_handle, name.c_str()) == 1;
  if (!named) return make_error(ErrorKind::Tls, "cannot set the name to verify");

  auto key = std::make_unique<std::string>(peer.authority());
  if (SSL_set_ex_data(native_handle, key_index(), key.get()) != 1) return {};  // no resumption
  const std::string* kept = key.release();  // the connection frees it
  sessions().offer(*kept, native_handle);
  return {};
}

Error handshake_error(SSL* native_handle, const boost::system::error_code& ec,
                      std::string_view context, const net::Deadline& deadline) {
  if (const std::string* key = key_of(native_handle)) sessions().erase(*key);
  if (net::timed_out(ec, deadline)) return net::failure(context, ec, deadline);
  std::string why = ec.message();
  if (const long verdict = SSL_get_verify_result(native_handle); verdict != X509_V_OK) {
    why = std::string("certificate verify failed (") + X509_verify_cert_error_string(verdict) + ")";
  }
  return make_error(ErrorKind::Tls, std::string(context) + ": " + why);
}

}  // namespace brannix::platform::tls
