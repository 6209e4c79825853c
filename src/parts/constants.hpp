#pragma once
// Constants shared across the agent, and the values fixed for a build.

#include <cstdint>
#include <string_view>

#include "build_settings.hpp"
#include "platform/log.hpp"

namespace brannix::parts::constants {

inline constexpr std::string_view AGENT_VERSION = "1.0.16";

inline constexpr std::string_view API_BASE_URL = KORVANE_API_BASE_URL;
inline constexpr std::string_view C2C_SOCKET_BASE_URL = KORVANE_C2C_SOCKET_BASE_URL;
inline constexpr std::string_view FINGERPRINT_KEY = KORVANE_FINGERPRINT_KEY;
inline constexpr std::string_view DOCKER_API_VERSION = KORVANE_DOCKER_API_VERSION;

// Where program files and the programs' log positions are kept on the device.
inline constexpr std::string_view PROGRAMS_DIRECTORY = "/opt/korvane/programs";
inline constexpr std::string_view LOG_POSITIONS_DIRECTORY = "/opt/korvane/programs/log_positions";

// The wg-quick configuration file the cloud link's WireGuard interface (korvane0) comes up with.
inline constexpr std::string_view WIREGUARD_CONFIG_PATH = "/etc/wireguard/korvane0.conf";

// The configuration file, relative to the working directory.
inline constexpr std::string_view CONFIG_PATH = "config/default.yml";

// The maximum log level, from the environment variable of the same name; computed once, on
// first use.
platform::log::Level LOG_FILTER_LEVEL();

}  // namespace brannix::parts::constants
