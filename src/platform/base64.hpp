#pragma once
// Base64 as the agent meets it on the wire: the standard alphabet for message envelopes and the
// URL-safe alphabet for the Docker Engine's X-Registry-Auth header. Decoding is strict, so a
// garbled envelope is reported instead of being half-decoded.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brannix::platform {

// Standard alphabet, padded with "=".
std::string base64_encode(std::string_view bytes);

// URL-safe alphabet ("-" and "_"), still padded with "=".
std::string base64url_encode(std::string_view bytes);

// Strict standard Base64: canonical padding required, no white space, and the unused bits of the
// last symbol must be zero. Fails with kind "Base64" and a message such as
// "Invalid symbol 45, offset 3." or "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

}  // namespace brannix::platform
