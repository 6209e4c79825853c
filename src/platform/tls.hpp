#pragma once
// Verified client TLS for the HTTP and WebSocket clients: the peer's chain is checked against the
// system's CA certificates (SSL_CERT_FILE and SSL_CERT_DIR honoured) and its certificate must
// name the host that was asked for. Only the clients' own .cpp files include this, so the Asio
// SSL headers stay out of everybody else's build.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net.hpp"
#include "platform/result.hpp"

namespace brannix::platform::tls {

// The process's one client context: TLS 1.2 or later, peer verification on. The CA store is
// parsed on the first call, which on a small device costs more than the handshake itself, and
// kept; a restart picks up a changed trust store. A failed load is reported and tried again on
// the next call. Safe to call and to use from any thread.
Result<std::shared_ptr<boost::asio::ssl::context>> client_context();

// To be called before the handshake. A host name is sent as SNI and must match the certificate
// (no partial wildcards); an IP address, which SNI cannot carry, must be in the certificate's
// IP entries. `peer.host` has no brackets. The latest session kept for the same host and port
// is offered for resumption; a resumed handshake checks no certificate, so a session is only
// ever offered to the name it was verified for.
Result<void> prepare_client_stream(SSL* native_handle, const net::Address& peer);

// A failed client handshake as "context: why": the time-out once past the deadline (the expiry
// closes the socket under TLS, which then reports an error of its own), otherwise kind Tls with
// the certificate verdict when the chain or the name was rejected (OpenSSL's own error text
// says only "certificate verify failed"), or else the error's text. The peer's kept session,
// if any, is forgotten: the next handshake is a full one.
Error handshake_error(SSL* native_handle, const boost::system::error_code& ec,
                      std::string_view context, const net::Deadline& deadline);

}  // namespace brannix::platform::tls
