#pragma once
// Verified client TLS for the HTTP and WebSocket clients: the peer's chain is checked against the
// system's CA certificates (SSL_CERT_FILE and SSL_CERT_DIR honoured) and its certificate must
// name the host that was asked for. Only the clients' own .cpp files include this, so the Asio
// SSL headers stay out of everybody else's build.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "platform/net.hpp"
#include "platform/result.hpp"

namespace brannix::platform::tls {

// TLS 1.2 or later, peer verification on. Built per connection: the CA files are read when the
// context is made, so a changed trust store is picked up without a restart.
Result<boost::asio::ssl::context> make_client_context();

// To be called before the handshake. A host name is sent as SNI and must match the certificate
// (no partial wildcards); an IP address, which SNI cannot carry, must be in the certificate's
// IP entries. `host` has no brackets.
Result<void> prepare_client_stream(SSL* native_handle, std::string_view host);

// A failed client handshake as "context: why": the time-out once past the deadline (the expiry
// closes the socket under TLS, which then reports an error of its own), otherwise kind Tls with
// the certificate verdict when the chain or the name was rejected (OpenSSL's own error text
// says only "certificate verify failed"), or else the error's text.
Error handshake_error(SSL* native_handle, const boost::system::error_code& ec,
                      std::string_view context, const net::Deadline& deadline);

}  // namespace brannix::platform::tls
