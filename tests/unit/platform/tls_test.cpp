/*
 * Runs real TLS handshakes in memory, with no sockets, between the client context from
 * tls::client_context and a test server context. Each parameterised case pins the server to one
 * protocol version, one suite or cipher and one key-exchange group, and serves a chosen test leaf.
 * connected_ends builds both SSL ends over a BIO pair, and handshake steps them in turn until both
 * finish. The checks then read the client's verify result, version and cipher. A second test
 * serves a 1024-bit RSA key from a server with no security limits and expects the client's
 * verification to reject it.
 */
#include "platform/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "platform/test_servers.hpp"

namespace brannix::platform::tls {
namespace {

using testing_support::Pki;
using testing_support::pki;

// The device links an OpenSSL built without most of its algorithms: each key exchange, suite
// and key type a server may choose must still complete a verified handshake with the client's
// context.
struct HandshakeCase {
  std::string name;
  int version;
  std::string cipher;  // a TLS 1.3 suite, or a TLS 1.2 cipher list entry
  std::string group;
  // A pointer to a member of Pki, resolved against pki() only when the test runs, so the case list
  // can be built at static initialisation without touching the PKI.
  Pki::Leaf Pki::*leaf;
};

// Lets gtest print a case by its name in failure messages instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const HandshakeCase& c) { return out << c.name; }

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Drains OpenSSL's per-thread error queue into one "; "-separated string; each ERR_get_error
// removes its entry, so a second call shows only newer errors, and an empty queue gives "".
std::string openssl_errors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += std::string(buffer.data()) + "; ";
  }
  return text;
}

// Steps both ends over a pair of connected memory BIOs until both have finished or one fails.
bool handshake(SSL* client, SSL* server) {
  bool client_done = false;
  bool server_done = false;
  // Each round gives every unfinished end one SSL_do_handshake step; the cap of 50 rounds ends the
  // loop if the two ends stop making progress while both keep asking to read or write.
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    for (auto [end, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(end);
      if (rc == 1) {
        *done = true;
        continue;
      }
      const int error = SSL_get_error(end, rc);
      // WANT_READ and WANT_WRITE only mean the other end must move first; any other error, such as
      // a failed verification or no shared suite, ends at once with false, and its reason stays
      // queued for openssl_errors.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    }
  }
  return client_done && server_done;
}

struct Ends {
  SslPtr client{nullptr, &SSL_free};
  SslPtr server{nullptr, &SSL_free};
};

// A client end that verifies "localhost" and a server end over a pair of connected memory BIOs;
// both empty on a failure.
Ends connected_ends(SSL_CTX* client_context, SSL_CTX* server_context) {
  // SSL_set_bio below gives each end its own half of the pair for both reading and writing, and
  // the SSL then owns that half; zero sizes ask BIO_new_bio_pair for its default buffer size.
  Ends ends{SslPtr(SSL_new(client_context), &SSL_free), SslPtr(SSL_new(server_context), &SSL_free)};
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  // On a failure the partly built Ends is dropped here, so its unique_ptrs free any SSL already
  // made.
  if (!ends.client || !ends.server || BIO_new_bio_pair(&client_bio, 0, &server_bio, 0) != 1) {
    return {};
  }
  SSL_set_bio(ends.client.get(), client_bio, client_bio);
  SSL_set_bio(ends.server.get(), server_bio, server_bio);
  // Runs before the connect state is set and before the first handshake step, so whatever it
  // configures is in place when the client hello is built; a false result gives empty ends.
  if (!prepare_client_stream(ends.client.get(), net::Address{"localhost", "443"})) return {};
  // SSL_do_handshake needs each end's role, because neither end here went through SSL_connect or
  // SSL_accept.
  SSL_set_connect_state(ends.client.get());
  SSL_set_accept_state(ends.server.get());
  return ends;
}

class TlsHandshake : public testing::TestWithParam<HandshakeCase> {
 protected:
  testing_support::TrustTestCa trust_;
};

TEST_P(TlsHandshake, CompletesVerifiedWithTheServersChoice) {
  const HandshakeCase& c = GetParam();
  auto client_context = tls::client_context();
  ASSERT_TRUE(client_context);
  auto server_context = testing_support::server_tls_context(pki().*c.leaf);
  SSL_CTX* server_native = server_context->native_handle();
  // Equal minimum and maximum pin the server to exactly c.version, so the client has to meet it
  // there or fail.
  ASSERT_EQ(SSL_CTX_set_min_proto_version(server_native, c.version), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(server_native, c.version), 1);
  // OpenSSL sets TLS 1.3 suites and TLS 1.2 cipher lists through separate calls; the wrong call
  // would reject the name or leave the other version's choices unchanged.
  const int chosen = c.version == TLS1_3_VERSION
                         ? SSL_CTX_set_ciphersuites(server_native, c.cipher.c_str())
                         : SSL_CTX_set_cipher_list(server_native, c.cipher.c_str());
  ASSERT_EQ(chosen, 1) << openssl_errors();
  // The server offers only this one group, so the handshake succeeds only if the client supports
  // it as well.
  ASSERT_EQ(SSL_CTX_set1_groups_list(server_native, c.group.c_str()), 1) << openssl_errors();

  auto [client, server] = connected_ends((*client_context)->native_handle(), server_native);
  ASSERT_TRUE(client && server) << openssl_errors();

  ASSERT_TRUE(handshake(client.get(), server.get())) << openssl_errors();
  // A finished handshake alone does not show that the chain was verified; the client's recorded
  // result must also be X509_V_OK.
  EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
  EXPECT_EQ(SSL_version(client.get()), c.version);
  // For TLS 1.3 OpenSSL names the suite in the same form the server was given, and for TLS 1.2 it
  // uses the cipher list entry, so c.cipher also serves as the expected name.
  EXPECT_EQ(SSL_get_cipher_name(client.get()), c.cipher);
}

// The last argument names each instance after its case, so a failure reads as, for example,
// DeviceAlgorithms/TlsHandshake.CompletesVerifiedWithTheServersChoice/Tls13Aes128GcmX25519.
INSTANTIATE_TEST_SUITE_P(
    DeviceAlgorithms, TlsHandshake,
    testing::Values(HandshakeCase{"Tls13Aes128GcmX25519", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256",
                                  "X25519", &Pki::localhost},
                    HandshakeCase{"Tls13Aes256GcmP384", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384",
                                  "P-384", &Pki::p384},
                    HandshakeCase{"Tls13ChaCha20P256Rsa", TLS1_3_VERSION,
                                  "TLS_CHACHA20_POLY1305_SHA256", "P-256", &Pki::rsa},
                    HandshakeCase{"Tls12EcdsaAes128GcmX25519", TLS1_2_VERSION,
                                  "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519", &Pki::localhost},
                    HandshakeCase{"Tls12RsaAes256CbcP256", TLS1_2_VERSION,
                                  "ECDHE-RSA-AES256-SHA384", "P-256", &Pki::rsa},
                    HandshakeCase{"Tls12EcdsaChaCha20P384", TLS1_2_VERSION,
                                  "ECDHE-ECDSA-CHACHA20-POLY1305", "P-384", &Pki::p384}),
    [](const auto& param_info) { return param_info.param.name; });

// Keys below 112 bits of security are refused whether or not an openssl.cnf says so, which the
// device's OpenSSL does not read.
TEST(TlsSecurityLevel, ARsaKeyOf1024BitsIsRefused) {
  testing_support::TrustTestCa trust;
  auto client_context = tls::client_context();
  ASSERT_TRUE(client_context);
  boost::asio::ssl::context server_context(boost::asio::ssl::context::tls_server);
  // Level 0 lifts OpenSSL's own key-size limits on the server's side, so only the client's policy
  // can stop the handshake.
  SSL_CTX_set_security_level(server_context.native_handle(), 0);  // the server would offer it
  server_context.use_certificate_chain_file(pki().weak_rsa.certificate);
  server_context.use_private_key_file(pki().weak_rsa.key, boost::asio::ssl::context::pem);

  auto [client, server] =
      connected_ends((*client_context)->native_handle(), server_context.native_handle());
  ASSERT_TRUE(client && server) << openssl_errors();

  EXPECT_FALSE(handshake(client.get(), server.get()));
  // The failure has to come from the client's verification rejecting the small end-entity key, not
  // from some other handshake error.
  EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_ERR_EE_KEY_TOO_SMALL);
  // Clears the errors the failed handshake left queued, so they do not show up in a later
  // openssl_errors call on this thread.
  ERR_clear_error();
}

}  // namespace
}  // namespace brannix::platform::tls
