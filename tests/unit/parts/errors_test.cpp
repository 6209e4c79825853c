#include "parts/errors.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"

namespace brannix::parts::errors {
namespace {

TEST(ErrorCode, CodedTexts) {
  EXPECT_EQ(code_text(ErrorCode::UnknownAuthenticationError), "KVN-E10002");
  EXPECT_EQ(coded(ErrorCode::UndetectedOperatingSystem),
            "KVN-E10005 - Could not detect the operating system.");
  EXPECT_EQ(coded(ErrorCode::MachineFingerprint),
            "KVN-E10006 - Could not compute the machine fingerprint due to WMI or otherwise.");
  EXPECT_EQ(coded(ErrorCode::MalformedConfig),
            "KVN-E10007 - The configuration YAML file is malformed or missing.");
  // The one entry without a final full stop.
  EXPECT_EQ(message(ErrorCode::RelayChangesNotification),
            "Cannot notify the server that changes have been made locally related to the "
            "implementation of relay configurations");
  EXPECT_EQ(coded(ErrorCode::InvalidJsonResponse),
            "KVN-E10016 - Could not decode response as valid JSON.");
}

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
