/*
 * Tests get_local_state against a fake ip command. Each test writes a shell script named ip into a
 * fresh directory put first on PATH, so the code under test runs the script instead of the system
 * tool. The script prints chosen text and exits with a chosen status. Each test then checks either
 * the JSON the route table becomes or that the call fails. TearDown restores PATH and removes the
 * directory.
 */
#include "parts/api/get_local_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "run_to_end.hpp"

namespace brannix::parts::api::get_local_state {
namespace {

namespace fs = std::filesystem;

// Puts a fake `ip` first on PATH that prints `output` and exits with `status`.
class FakeIp : public testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  void SetUp() override {
    directory = fs::temp_directory_path() / ("fake-ip-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    // An unset PATH is saved as empty, so TearDown sets it to an empty string rather than
    // unsetting it.
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    ::setenv("PATH", (directory.string() + ":" + saved_path).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(directory);
  }

  // The output sits in its own file that the script cats, so any bytes reach stdout without shell
  // quoting. The script exits 99 for any arguments other than exactly "--json route list", which
  // turns any other call into a failure.
  void install(const std::string& output, int status) {
    std::ofstream(directory / "output.json", std::ios::binary) << output;
    std::ofstream script(directory / "ip");
    script << "#!/bin/sh\n"
           << "[ \"$*\" = \"--json route list\" ] || exit 99\n"
           << "cat '" << (directory / "output.json").string() << "'\n"
           << "exit " << status << "\n";
    script.close();
    // owner_all replaces all the file's permissions, which leaves the script executable by its
    // owner.
    fs::permissions(directory / "ip", fs::perms::owner_all);
  }

  platform::Result<LocalState> run() { return testing_support::run_to_end(get_local_state()); }

  fs::path directory;
  std::string saved_path;
};

TEST_F(FakeIp, DefaultAndDirectRoutesInOrder) {
  install(R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp",)"
          R"("metric":100,"flags":[]},)"
          R"({"dst":"192.168.1.0/24","dev":"eth0","protocol":"kernel","scope":"link",)"
          R"("prefsrc":"192.168.1.20","flags":[]}])",
          0);
  auto state = run();
  ASSERT_TRUE(state) << state.error().message;
  // The second route has no gateway and comes out as null. Members are renamed, and the others,
  // such as protocol, metric and prefsrc, are dropped.
  EXPECT_EQ(platform::json::to_text(platform::json::to_value(*state)),
            R"({"localRouteTable":[{"destination":"default","gateway":"192.168.1.1",)"
            R"("device":"eth0"},{"destination":"192.168.1.0/24","gateway":null,)"
            R"("device":"eth0"}]})");
}

TEST_F(FakeIp, EmptyTable) {
  install("[]\n", 0);
  auto state = run();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(platform::json::to_text(platform::json::to_value(*state)), R"({"localRouteTable":[]})");
}

struct FailureCase {
  const char* name;
  const char* output;
  int status;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FakeIpFailure : public FakeIp, public testing::WithParamInterface<FailureCase> {};

TEST_P(FakeIpFailure, Fails) {
  install(GetParam().output, GetParam().status);
  EXPECT_FALSE(run());
}

// A single route without dev fails the whole read even after a valid route, and a non-zero exit
// fails even with valid output.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeIpFailure,
    testing::Values(FailureCase{"route_without_dev",
                                R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0"},)"
                                R"({"type":"blackhole","dst":"10.9.0.0/16","flags":[]}])",
                                0},
                    FailureCase{"non_zero_exit", "Option \"--json\" is unknown\n", 255},
                    FailureCase{"non_zero_exit_with_valid_output", "[]", 1},
                    FailureCase{"not_json", "default via 10.0.0.1 dev eth0\n", 0},
                    FailureCase{"not_a_list", R"({"dst":"default","dev":"eth0"})", 0},
                    FailureCase{"not_utf8", "[{\"dst\":\"\xff\",\"dev\":\"eth0\"}]", 0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The fixture directory exists but holds no script, because install is never called here.
TEST_F(FakeIp, MissingToolFails) {
  ::setenv("PATH", directory.string().c_str(), 1);  // no ip anywhere on PATH
  EXPECT_FALSE(run());
}

}  // namespace
}  // namespace brannix::parts::api::get_local_state
