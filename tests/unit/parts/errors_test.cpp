/*
 * Checks the error catalogue. Each ErrorCode maps to a fixed code text and message, coded() joins
 * the two as "code - message", and fatal_error logs one ERROR line and then ends the process with
 * status 1. The table test runs once per ErrorCase row, and each row is named by its name field.
 * The death tests run their bodies in a child process, using the style the shared helper picks.
 * Each installs a logger first so the fatal line is written, then matches standard error against a
 * pattern that ends at the line break.
 */
#include "parts/errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include "emulation.hpp"
#include "platform/log.hpp"

namespace brannix::parts::errors {
namespace {

// One catalogue row. name labels the generated test and its failure printout; code_text and
// message are what the two lookups must return for code.
struct ErrorCase {
  const char* name;
  ErrorCode code;
  const char* code_text;
  const char* message;
};

// gtest calls this to print a parameter when a test fails. Printing only the name keeps the long
// message text out of the failure header.
void PrintTo(const ErrorCase& error_case, std::ostream* out) { *out << error_case.name; }

class ErrorTable : public testing::TestWithParam<ErrorCase> {};

// Both lookups are compared as whole strings, so any changed character fails the row, down to a
// trailing full stop.
TEST_P(ErrorTable, CodeAndMessage) {
  const ErrorCase& entry = GetParam();
  EXPECT_EQ(code_text(entry.code), entry.code_text);
  EXPECT_EQ(message(entry.code), entry.message);
}

// The lambda turns each row's name into its test name, e.g.
// Entries/ErrorTable.CodeAndMessage/MissingAgentId. The names must therefore stay unique and be
// valid gtest identifiers.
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

// The separator is space, dash, space, and nothing is appended after the message. The second check
// shows that no full stop is added where the message has none.
TEST(CodedForm, IsTheCodeADashAndTheMessage) {
  EXPECT_EQ(coded(ErrorCode::InvalidCredentials),
            "KVN-E10000 - The provided agent ID and secret are not correct.");
  EXPECT_EQ(coded(ErrorCode::RelayChangesNotification),
            "KVN-E10010 - Cannot notify the server that changes have been made locally related to "
            "the implementation of relay configurations");
}

// A forked child would inherit the log's lock as another test's leftover thread held it, and
// wait on it for ever: each of these starts the executable afresh where it can.
TEST(FatalError, LogsAndExitsWithStatusOne) {
  // Set before EXPECT_EXIT so the child runs under the chosen style. The comment above gives the
  // reason for re-executing.
  GTEST_FLAG_SET(death_test_style, brannix::testing_support::death_test_style());
  // The pattern only needs to occur somewhere in standard error. It requires the error-level line
  // to carry "Error: " before the coded text, followed by one line break at the very end, so
  // nothing may be logged after it.
  EXPECT_EXIT(
      {
        platform::log::install(platform::log::Level::Error);
        fatal_error(coded(ErrorCode::MissingAgentId));
      },
      testing::ExitedWithCode(1),
      R"(Z \[Korvane Agent\] ERROR: Error: KVN-E10008 - The configuration YAML file is missing the agent ID key\.
$)");
}

// An empty message still produces a line: the "Error: " prefix, then a space, then the line break
// directly.
TEST(FatalError, EmptyMessage) {
  GTEST_FLAG_SET(death_test_style, brannix::testing_support::death_test_style());
  // Info is installed here rather than Error, so the fatal line must also pass a lower threshold.
  EXPECT_EXIT(
      {
        platform::log::install(platform::log::Level::Info);
        fatal_error("");
      },
      testing::ExitedWithCode(1), R"(ERROR: Error: 
$)");
}

// Another thread logging all the while gets no line in after the fatal one, even in a sanitizer
// build, where the leak check delays the end.
TEST(FatalError, TheFatalLineIsTheLast) {
  // The child starts a detached thread that logs in an endless loop. It calls fatal_error only
  // after the flag shows at least one chatter call has returned, so the logger is busy when the
  // process ends.
  GTEST_FLAG_SET(death_test_style, brannix::testing_support::death_test_style());
  EXPECT_EXIT(
      {
        platform::log::install(platform::log::Level::Info);
        std::atomic<bool> chatting{false};
        std::thread chatter([&chatting] {
          // The loop never exits; the thread ends only with the process.
          for (;;) {
            platform::log::info("brannix::parts::errors", "chatter");
            // Stored after info() returns, so the main thread's wait ends only once logging has
            // really begun.
            chatting.store(true);
          }
        });
        chatter.detach();
        while (!chatting.load()) std::this_thread::yield();
        fatal_error("last");
      },
      testing::ExitedWithCode(1), R"(ERROR: Error: last
$)");
}

}  // namespace
}  // namespace brannix::parts::errors
