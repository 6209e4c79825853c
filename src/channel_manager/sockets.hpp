#pragma once
// One managed program-log channel: the program it serves, its open connection and the pings
// that nothing has answered since a frame last arrived on it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/websocket.hpp"

namespace brannix::channel_manager::sockets {

struct Socket {
  Socket(std::string id, std::shared_ptr<platform::websocket::Connection> connection)
      : program_id(std::move(id)), web_socket(std::move(connection)) {}
  // A channel that is replaced or removed lets go of its connection at once, without a
  // closing handshake.
  ~Socket() {
    if (web_socket) web_socket->drop();
  }
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  std::string program_id;
  std::shared_ptr<platform::websocket::Connection> web_socket;
  std::uint16_t pings_in_flight = 0;
};

}  // namespace brannix::channel_manager::sockets
