#pragma once
// Where the agent reaches the cloud and keeps its programs' and its WireGuard interface's files.
// The main task chooses them once and hands them down to command and control, which passes them
// on to its tasks and commands; nothing below reads the build settings or the fixed paths
// itself, so a test can point every part at servers and directories of its own.

#include <chrono>
#include <string>

#include "parts/constants.hpp"

namespace brannix::parts {

struct Endpoints {
  // The agent API's HTTPS base address, without a trailing slash.
  std::string api_base_url{constants::API_BASE_URL};
  // The broker's secure WebSocket base address: scheme and host (and port), no path.
  std::string c2c_socket_base_url{constants::C2C_SOCKET_BASE_URL};
  std::string programs_directory{constants::PROGRAMS_DIRECTORY};
  std::string log_positions_directory{constants::LOG_POSITIONS_DIRECTORY};
  std::string wireguard_config_path{constants::WIREGUARD_CONFIG_PATH};
  // The pause of a WireGuard restart between the bring-down and the rewrite of the file; the
  // device runs with the fixed 5 seconds, only tests shorten it.
  std::chrono::milliseconds wireguard_restart_pause{std::chrono::seconds(5)};
};

}  // namespace brannix::parts
