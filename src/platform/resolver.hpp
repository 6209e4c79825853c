#pragma once
// The name lookup behind net::resolve, with the name servers to ask named by the caller instead
// of /etc/resolv.conf: how the unit tests bring a name server of their own. The agent itself
// calls net::resolve only.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/net.hpp"
#include "platform/result.hpp"

namespace brannix::platform::net {

// `servers`: "ip:port" entries separated by commas; empty for those of /etc/resolv.conf.
// Otherwise as net::resolve.
boost::asio::awaitable<Result<Endpoints>> resolve_through(std::string servers, Address address,
                                                          std::string what, Deadline deadline);

}  // namespace brannix::platform::net
