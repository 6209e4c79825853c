#pragma once
// The table of coded error texts and the fatal exit that any task may reach once the logger is
// installed. The fatal exit writes its line and ends the process at once with status 1.

#include <cstdint>
#include <string>
#include <string_view>

namespace brannix::parts::errors {

enum class ErrorCode : std::uint8_t {
  InvalidCredentials = 0,
  UnknownAuthenticationError = 2,
  IncompatibleArchitecture = 3,
  IncompatibleOperatingSystem = 4,
  UndetectedOperatingSystem = 5,
  MachineFingerprint = 6,
  MalformedConfig = 7,
  MissingAgentId = 8,
  MissingAgentSecret = 9,
  RelayChangesNotification = 10,
  LocalStateNotification = 11,
  WireguardDown = 12,
  WireguardUp = 13,
  WireguardInterfaceCheck = 14,
  WireguardConfigRequest = 15,
  InvalidJsonResponse = 16,
};

// The entry's message text alone (the display form).
std::string_view message(ErrorCode code);

// "KVN-E" followed by 10000 plus the entry's index.
std::string code_text(ErrorCode code);

// The code text, " - " and the message text.
std::string coded(ErrorCode code);

// Logs "Error: " followed by the message at Error and ends the process with status 1.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace brannix::parts::errors
