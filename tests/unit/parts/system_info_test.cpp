/*
 * Tests the system_info helpers: get_uname_info against the machine running the test, and
 * get_kernel_config, in its direct and coroutine forms, against a temporary root. That root's boot
 * directory holds one readable config, one with bytes that are not UTF-8, a dangling link and a
 * directory. The release passed in is trimmed and looked up as boot/config-<release> under the
 * given root.
 */
#include "parts/system_info.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "run_to_end.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using brannix::parts::system_info::get_kernel_config;

using brannix::platform::ErrorKind;
using brannix::testing_support::run_to_end;

class SystemInfoKernelConfig : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kvn-system-info-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer with a unique suffix and creates that directory,
    // so each test gets its own root.
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "boot" / "config-dir");
    std::ofstream(root_ / "boot" / "config-5.15.0") << kConfig;
    // The byte 0xFF never occurs in UTF-8, so reading this file must fail with InvalidData.
    std::ofstream(root_ / "boot" / "config-bad") << "CONFIG_NAME=\"\xFF\"\n";
    // The link's target is never created, so it is reported like a missing file.
    fs::create_symlink(root_ / "boot" / "absent", root_ / "boot" / "config-dangling");
  }
  void TearDown() override { fs::remove_all(root_); }

  static constexpr const char* kConfig = "CONFIG_64BIT=y\n# CONFIG_EXPERT is not set\n";
  fs::path root_;
};

TEST(SystemInfoUname, DescribesThisMachine) {
  auto info = run_to_end([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto result = co_await brannix::parts::system_info::get_uname_info();
    co_return result ? *result : std::pair<std::string, std::string>{};
  }());
  const auto& [full, release] = info;
  // There must be at least one character before the trailing newline, and the uname text must
  // contain the release without that newline.
  ASSERT_GT(release.size(), 1u);
  EXPECT_EQ(release.back(), '\n');
  EXPECT_EQ(full.back(), '\n');
  EXPECT_NE(full.find(release.substr(0, release.size() - 1)), std::string::npos) << full;
}

TEST_F(SystemInfoKernelConfig, ReadsTheConfigOfTheTrimmedRelease) {
  // Each spelling trims to 5.15.0, so all of them read config-5.15.0.
  for (const char* release : {"5.15.0\n", "5.15.0", " \t5.15.0 \n"}) {
    SCOPED_TRACE(release);
    auto config = get_kernel_config(release, root_.string());
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(*config, kConfig);
  }
  auto config = run_to_end([](std::string root) -> asio::awaitable<std::string> {
    auto result = co_await brannix::parts::system_info::get_kernel_config_async("5.15.0\n", root);
    co_return result ? *result : "failed: " + result.error().message;
  }(root_.string()));
  EXPECT_EQ(config, kConfig);
}

TEST_F(SystemInfoKernelConfig, ReportsWhatIsWrongWithThePath) {
  struct Case {
    const char* release;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"6.1.0\n", ErrorKind::NotFound, "Kernel config not found"},
      {"dangling", ErrorKind::NotFound, "Kernel config not found"},
      {"dir", ErrorKind::IsADirectory, "Is a directory (os error 21)"},
      {"bad", ErrorKind::InvalidData, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    auto config = get_kernel_config(c.release, root_.string());
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, c.kind);
    EXPECT_EQ(config.error().message, c.message);
  }
}

}  // namespace
