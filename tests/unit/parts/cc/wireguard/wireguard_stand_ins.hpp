#pragma once
// Stand-ins for the system tools the WireGuard commands run (ip, sudo, wg-quick, sysctl): small
// shell scripts in a directory of their own that is the whole PATH while the object lives. Each
// records its command line in a file before doing what the test scripted, so a test sees which
// programs ran, with which arguments, in which order.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brannix::testing_support {

class StandIns {
 public:
  StandIns() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvn-tools-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~StandIns() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // The tools of a device where everything works: the interface exists, sudo runs what it is
  // given, and ip lists one default route.
  void add_working_tools() {
    add("ip",
        "if [ \"$1\" = --json ]; then\n"
        "  echo '[{\"dst\":\"default\",\"gateway\":\"10.0.0.1\",\"dev\":\"eth0\"}]'\n"
        "fi\n");
    add("sudo", "exec \"$@\"\n");
    add("wg-quick", "");
    add("sysctl", "");
  }

  // `name` records its arguments, then runs `body` (shell builtins only: PATH holds nothing
  // else). Replaces an earlier stand-in of that name.
  void add(const std::string& name, const std::string& body) const {
    const auto file = dir_ / name;
    std::ofstream(file) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << calls_file().string()
                        << "'\n"
                        << body;
    ::chmod(file.c_str(), 0755);
  }

  void remove(const std::string& name) const { std::filesystem::remove(dir_ / name); }

  // Each recorded command line, in the order the programs ran.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(calls_file());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  [[nodiscard]] std::filesystem::path calls_file() const { return dir_ / ".calls"; }

  std::filesystem::path dir_;
  std::string saved_path_;
};

}  // namespace brannix::testing_support
