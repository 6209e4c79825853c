/*
 * Tests the machine facts the agent reports: the operating-system name from the kernel's ostype
 * file, the system id from the D-Bus or /etc machine-id file, a cpuinfo summary of physical cores
 * and vendor, and a fingerprint that is the HMAC-SHA-256 hex of core count, vendor and system id
 * joined together. The functions take a root directory, so tests build a fake tree in a TempRoot
 * or use a static data tree. The last test reads the real host. Fatal cases are death tests that
 * expect exit code 1 and the logged error at the end of stderr.
 */
#include "parts/api/machine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "emulation.hpp"
#include "parts/constants.hpp"
#include "platform/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace api = brannix::parts::api;
namespace log = brannix::platform::log;

// Death-test roots are static: the child of a thread-safe death test runs the test again and
// ends inside it, so a temporary tree it made would never be removed.
const std::string kData = std::string(BRANNIX_TEST_DATA_DIR) + "/machine";

// A fresh directory under the system temp path, removed with its contents when the object is
// destroyed. mkdtemp fills in the X's, so runs never share a tree.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "kvn-machine-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempRoot() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }

  // Creates any missing parent directories, so a nested path such as proc/sys/kernel/ostype takes
  // one call.
  void write(const std::string& relative, const std::string& content) const {
    const auto file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
  }

 private:
  fs::path path_;
};

std::string x86_cpuinfo() {
  // Two sockets of two cores with two threads each; core ids repeat across sockets.
  std::string text;
  for (int cpu = 0; cpu < 8; ++cpu) {
    text += "processor\t: " + std::to_string(cpu) + "\nvendor_id\t: GenuineIntel\n";
    text += "model name\t: Intel(R) Xeon(R) CPU E5-2620 v4 @ 2.10GHz\n";
    // Socket is cpu/2%2 and core is cpu%2, so cpus 0 to 7 give (0,0),(0,1),(1,0),(1,1) twice each:
    // four distinct pairs, the 4 physical cores expected below.
    text += "physical id\t: " + std::to_string(cpu / 2 % 2) + "\n";
    text += "siblings\t: 4\ncore id\t\t: " + std::to_string(cpu % 2) + "\ncpu cores\t: 2\n\n";
  }
  return text;
}

// Has no physical or core id lines. Its expected count of 4 matches its four processor entries,
// and only the implementer code names the vendor.
std::string armv7_cpuinfo() {
  std::string text;
  for (int cpu = 0; cpu < 4; ++cpu) {
    text += "processor\t: " + std::to_string(cpu) + "\nmodel name\t: ARMv7 Processor rev 5 (v7l)\n";
    text += "BogoMIPS\t: 38.40\nCPU implementer\t: 0x41\nCPU architecture: 7\n";
    text += "CPU variant\t: 0x0\nCPU part\t: 0xc07\nCPU revision\t: 5\n\n";
  }
  return text + "Hardware\t: BCM2835\nRevision\t: a01041\nSerial\t\t: 00000000c0ffee00\n";
}

// The stderr tail expected of a fatal log line: the level, the error prefix, then the text.
std::string fatal_tail(const std::string& text) { return "ERROR: Error: " + text + "\n"; }

// The value keeps the trailing newline the kernel file has, so the mapping must accept it.
TEST(MachineOperatingSystem, MapsTheKernelType) {
  for (const auto& [ostype, name] : {std::pair{"Linux\n", "linux"}, {"Windows\n", "windows"}}) {
    SCOPED_TRACE(ostype);
    TempRoot root;
    root.write("proc/sys/kernel/ostype", ostype);
    EXPECT_EQ(api::get_operating_system_name(root.str()), name);
  }
}

// The style comes from a run-time probe, because the test binary may be unable to start itself
// again under emulation. Logging is installed inside the child, whose stderr is what gets matched.
TEST(MachineOperatingSystemDeathTest, AnyOtherOrUnreadableTypeIsFatal) {
  GTEST_FLAG_SET(death_test_style, brannix::testing_support::death_test_style());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kData + "/gnu",
       "KVN-E10004 - The operating system is compatible to run the binary but not compatible to "
       "proceed with Korvane. You had GNU/Linux."},
      {kData + "/absent", "KVN-E10005 - Could not detect the operating system."},
  };
  for (const auto& [root, text] : cases) {
    SCOPED_TRACE(root);
    EXPECT_EXIT(
        {
          log::install(log::Level::Info);
          api::get_operating_system_name(root);
        },
        testing::ExitedWithCode(1), testing::EndsWith(fatal_tail(text)));
  }
}

// The D-Bus copy wins when both files exist. The id is returned with its newline, and the
// fingerprint is computed over it as it stands.
TEST(MachineSystemId, PrefersTheDbusCopy) {
  TempRoot both;
  both.write("var/lib/dbus/machine-id", "dbus\n");
  both.write("etc/machine-id", "etc\n");
  TempRoot etc_only;
  etc_only.write("etc/machine-id", "etc\n");
  for (const auto& [root, expected] :
       {std::pair{both.str(), "dbus\n"}, {etc_only.str(), "etc\n"}}) {
    SCOPED_TRACE(root);
    auto id = api::read_system_id(root);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, expected);
    // No cpuinfo in the tree: the default core count and an empty vendor.
    EXPECT_EQ(api::get_machine_id(root),
              api::hmac_sha256_hex(brannix::parts::constants::FINGERPRINT_KEY,
                                   std::string("2") + expected));
  }
}

TEST(MachineSystemIdDeathTest, MissingOrUnreadableIdIsFatal) {
  GTEST_FLAG_SET(death_test_style, brannix::testing_support::death_test_style());
  const std::string prefix =
      "KVN-E10006 - Could not compute the machine fingerprint due to WMI or otherwise. ";
  // In dbus-dir the D-Bus path is a directory and etc/machine-id is valid: it must not be used.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kData + "/absent", "FileNotFound: Could not find the files containing the System ID"},
      {kData + "/dbus-dir", "IsADirectory: Is a directory (os error 21)"},
  };
  for (const auto& [root, text] : cases) {
    SCOPED_TRACE(root);
    EXPECT_EXIT(
        {
          log::install(log::Level::Info);
          api::get_machine_id(root);
        },
        testing::ExitedWithCode(1), testing::EndsWith(fatal_tail(prefix + text)));
  }
}

// The x86 tree adds 4 cores and its vendor to the id. A second call gives the same value, and
// changing only machine-id changes it.
TEST(MachineFingerprint, IsStableAndFollowsTheMachineId) {
  TempRoot root;
  root.write("proc/cpuinfo", x86_cpuinfo());
  root.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  const std::string first = api::get_machine_id(root.str());
  // HMAC-SHA-256 under "kvnfpk" of "4GenuineIntel0123456789abcdef0123456789abcdef\n".
  EXPECT_EQ(first, "7a38e6f1b53a9d620a499ee8cf98d7e18d8f6ab8e99f52095f594e35914e8b12");
  EXPECT_EQ(api::get_machine_id(root.str()), first);

  root.write("etc/machine-id", "fedcba9876543210fedcba9876543210\n");
  EXPECT_NE(api::get_machine_id(root.str()), first);
}

// Known inputs pin down the HMAC on its own, apart from any file reading; one of them has an empty
// message.
TEST(MachineFingerprint, HmacMatchesKnownVectors) {
  EXPECT_EQ(api::hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(api::hmac_sha256_hex("kvnfpk", ""),
            "9a9aa71ebc90f380c2359a577fc28ffb256e5f69021e1e7aafd44068be61335f");
}

// With nothing to count, the summary falls back to 2 cores and an empty vendor, the same default
// the system-id test relies on. An unknown implementer keeps its raw code.
TEST(MachineCpuinfo, CountsPhysicalCoresAndNamesTheVendor) {
  struct Case {
    const char* name;
    std::string cpuinfo;
    unsigned cores;
    const char* vendor;
  };
  const std::vector<Case> cases = {
      {"x86 with hyperthreads", x86_cpuinfo(), 4, "GenuineIntel"},
      {"ARMv7", armv7_cpuinfo(), 4, "ARM"},
      {"unknown implementer", "processor\t: 0\nCPU implementer\t: 0x99\n", 1, "Unknown (0x99)"},
      {"nothing to count", "", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto summary = api::parse_cpuinfo(c.cpuinfo);
    EXPECT_EQ(summary.physical_cores, c.cores);
    EXPECT_EQ(summary.vendor, c.vendor);
  }
}

// Codes match in either letter case, and a code without a name, or text that is not a code, comes
// back as Unknown with the field as given.
TEST(MachineCpuinfo, MapsArmImplementerCodes) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0x41", "ARM"},
      {"0x4d", "Motorola/Freescale"},
      {"0x61", "Apple"},
      {"0xc0", "Ampere"},
      {"0xC0", "Ampere"},
      {"0x07", "Unknown (0x07)"},
      {"junk", "Unknown (junk)"},
  };
  for (const auto& [field, vendor] : cases) {
    EXPECT_EQ(api::arm_vendor_name(field), vendor) << field;
  }
}

// Runs against the real host: the fingerprint must be 64 lowercase hex characters and the same on
// a repeat call.
TEST(MachineThisDevice, AuthenticationFacingValues) {
  EXPECT_EQ(api::get_operating_system_name(), "linux");
  const std::string fingerprint = api::get_machine_id();
  ASSERT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(api::get_machine_id(), fingerprint);
}

}  // namespace
