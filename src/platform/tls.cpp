#include "platform/tls.hpp"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace brannix::platform::tls {

Result<boost::asio::ssl::context> make_client_context() {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context.set_default_verify_paths(ec);
  if (!ec) context.set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (ec) return make_error(ErrorKind::Tls, "cannot load the CA certificates: " + ec.message());
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  return context;
}

Result<void> prepare_client_stream(SSL* native_handle, std::string_view host) {
  const std::string name(host);
  boost::system::error_code not_an_address;
  boost::asio::ip::make_address(name, not_an_address);
  SSL_set_hostflags(native_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named = !not_an_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native_handle),
                                                                     name.c_str()) == 1
                                     : SSL_set_tlsext_host_name(native_handle, name.c_str()) == 1 &&
                                           SSL_set1_host(native_handle, name.c_str()) == 1;
  if (!named) return make_error(ErrorKind::Tls, "cannot set the name to verify");
  return {};
}

Error handshake_error(SSL* native_handle, const boost::system::error_code& ec,
                      std::string_view context, const net::Deadline& deadline) {
  if (net::timed_out(ec, deadline)) return net::failure(context, ec, deadline);
  std::string why = ec.message();
  if (const long verdict = SSL_get_verify_result(native_handle); verdict != X509_V_OK) {
    why = std::string("certificate verify failed (") + X509_verify_cert_error_string(verdict) + ")";
  }
  return make_error(ErrorKind::Tls, std::string(context) + ": " + why);
}

}  // namespace brannix::platform::tls
