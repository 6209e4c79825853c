#include "parts/errors.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

#include "platform/log.hpp"

namespace brannix::parts::errors {
namespace {

struct ErrorCase {
  const char* name;
  ErrorCode code;
  const char* code_text;
  const char* message;
};

void PrintTo(const ErrorCase& error_case, std::ostream* out) { *out << error_case.name; }

class ErrorTable : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTable, CodeMessageAndCodedForm) {
  const ErrorCase& entry = GetParam();
  EXPECT_EQ(code_text(entry.code), entry.code_text);
  EXPECT_EQ(message(entry.code), entry.message);
  EXPECT_EQ(coded(entry.code), std::string(entry.code_text) + " - " + entry.message);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ErrorTable,
    testing::Values(
        ErrorCase{"InvalidCredentials", ErrorCode::InvalidCredentials, "KVN-E10000",
                  "The provided agent ID and secret are not correct."},
        ErrorCase{"UnknownAuthenticationError", ErrorCode::UnknownAuthenticationError, "KVN-E10002",
                  "Unhandled/unknown authentication error."},
        ErrorCase{"IncompatibleArchitecture", ErrorCode::IncompatibleArchitecture, "KVN-E10003",
                  "The architecture is compatible to run the binary but not compatible to "
                  "proceed with Korvane."},
        ErrorCase{"IncompatibleOperatingSystem", ErrorCode::IncompatibleOperatingSystem,
                  "KVN-E10004",
                  "The operating system is compatible to run the binary but not compatible to "
                  "proceed with Korvane."},
        ErrorCase{"UndetectedOperatingSystem", ErrorCode::UndetectedOperatingSystem, "KVN-E10005",
                  "Could not detect the operating system."},
        ErrorCase{"MachineFingerprint", ErrorCode::MachineFingerprint, "KVN-E10006",
                  "Could not compute the machine fingerprint due to WMI or otherwise."},
        ErrorCase{"MalformedConfig", ErrorCode::MalformedConfig, "KVN-E10007",
                  "The configuration YAML file is malformed or missing."},
        ErrorCase{"MissingAgentId", ErrorCode::MissingAgentId, "KVN-E10008",
                  "The configuration YAML file is missing the agent ID key."},
        ErrorCase{"MissingAgentSecret", ErrorCode::MissingAgentSecret, "KVN-E10009",
                  "The configuration YAML file is missing the Agent secret key."},
        // The one entry without a final full stop.
        ErrorCase{"RelayChangesNotification", ErrorCode::RelayChangesNotification, "KVN-E10010",
                  "Cannot notify the server that changes have been made locally related to the "
                  "implementation of relay configurations"},
        ErrorCase{"LocalStateNotification", ErrorCode::LocalStateNotification, "KVN-E10011",
                  "Cannot notify the server of the local system state."},
        ErrorCase{"WireguardDown", ErrorCode::WireguardDown, "KVN-E10012",
                  "Could not bring down the Wireguard interface."},
        ErrorCase{"WireguardUp", ErrorCode::WireguardUp, "KVN-E10013",
                  "Could not bring up the Wireguard interface."},
        ErrorCase{"WireguardInterfaceCheck", ErrorCode::WireguardInterfaceCheck, "KVN-E10014",
                  "Could not check if the interface in question existed."},
        ErrorCase{"WireguardConfigRequest", ErrorCode::WireguardConfigRequest, "KVN-E10015",
                  "Could not make successful API request to get latest Wireguard config."},
        ErrorCase{"InvalidJsonResponse", ErrorCode::InvalidJsonResponse, "KVN-E10016",
                  "Could not decode response as valid JSON."}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(FatalError, LogsAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        platform::log::install(platform::log::Level::Error);
        fatal_error(coded(ErrorCode::MissingAgentId));
      },
      testing::ExitedWithCode(1),
      R"(Z \[Korvane Agent\] ERROR: Error: KVN-E10008 - The configuration YAML file is missing the agent ID key\.
$)");
}

// Other threads go on logging until the process ends; none of their lines may follow the fatal
// one (a sanitizer build's leak check at the exit makes that stretch long).
TEST(FatalError, ItsLineIsTheLastWhileOtherThreadsLog) {
  EXPECT_EXIT(
      {
        platform::log::install(platform::log::Level::Info);
        std::thread chatter([] {
          for (;;) platform::log::info("brannix::parts::errors_test", "chatter");
        });
        chatter.detach();
        platform::log::info("brannix::parts::errors_test", "before");
        fatal_error("the last line");
      },
      testing::ExitedWithCode(1), R"(ERROR: Error: the last line
$)");
}

TEST(FatalError, EmptyMessage) {
  EXPECT_EXIT(
      {
        platform::log::install(platform::log::Level::Info);
        fatal_error("");
      },
      testing::ExitedWithCode(1), R"(ERROR: Error: 
$)");
}

}  // namespace
}  // namespace brannix::parts::errors
