#include "parts/errors.hpp"

#include <unistd.h>

#include <string>

#include "platform/log.hpp"
#include "platform/sanitizers.hpp"

#ifdef KORVANE_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace brannix::parts::errors {

std::string_view message(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidCredentials:
      return "The provided agent ID and secret are not correct.";
    case ErrorCode::UnknownAuthenticationError:
      return "Unhandled/unknown authentication error.";
    case ErrorCode::IncompatibleArchitecture:
      return "The architecture is compatible to run the binary but not compatible to proceed "
             "with Korvane.";
    case ErrorCode::IncompatibleOperatingSystem:
      return "The operating system is compatible to run the binary but not compatible to "
             "proceed with Korvane.";
    case ErrorCode::UndetectedOperatingSystem:
      return "Could not detect the operating system.";
    case ErrorCode::MachineFingerprint:
      return "Could not compute the machine fingerprint due to WMI or otherwise.";
    case ErrorCode::MalformedConfig:
      return "The configuration YAML file is malformed or missing.";
    case ErrorCode::MissingAgentId:
      return "The configuration YAML file is missing the agent ID key.";
    case ErrorCode::MissingAgentSecret:
      return "The configuration YAML file is missing the Agent secret key.";
    case ErrorCode::RelayChangesNotification:
      return "Cannot notify the server that changes have been made locally related to the "
             "implementation of relay configurations";
    case ErrorCode::LocalStateNotification:
      return "Cannot notify the server of the local system state.";
    case ErrorCode::WireguardDown:
      return "Could not bring down the Wireguard interface.";
    case ErrorCode::WireguardUp:
      return "Could not bring up the Wireguard interface.";
    case ErrorCode::WireguardInterfaceCheck:
      return "Could not check if the interface in question existed.";
    case ErrorCode::WireguardConfigRequest:
      return "Could not make successful API request to get latest Wireguard config.";
    case ErrorCode::InvalidJsonResponse:
      return "Could not decode response as valid JSON.";
  }
  return {};
}

std::string code_text(ErrorCode code) {
  return "KVN-E" + std::to_string(10000 + static_cast<int>(code));
}

std::string coded(ErrorCode code) {
  std::string text = code_text(code);
  text += " - ";
  text += message(code);
  return text;
}

void fatal_error(std::string_view message_text) {
  // Other threads run on until the process ends (through a leak check in a sanitizer build,
  // which takes a while): the fatal line must stay the last one.
  std::string line = "Error: ";
  line += message_text;
  platform::log::write_last(platform::log::Level::Error, "brannix::parts::errors", line);
#ifdef KORVANE_ADDRESS_SANITIZER
  // The agent ends no other way, so a sanitizer build looks for leaks here; a report ends the
  // process with the sanitizer's own status instead of 1.
  __lsan_do_leak_check();
#endif
  // No cleanup and no waiting for other tasks: the process ends here.
  ::_exit(1);
}

}  // namespace brannix::parts::errors
