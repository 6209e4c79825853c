/*
 * Tests replace_file by writing into a fresh temporary directory for each test and then checking
 * mode bits, ownership, links and the directory listing. The fixture creates the directory in
 * SetUp and removes it recursively in TearDown, so every test starts empty and names() can prove
 * that no extra file stayed behind. The cases cover a new file under a fixed umask, an existing
 * file whose mode and owner must survive, chains of relative and dangling links, and a write cut
 * short by a file-size limit.
 */
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brannix::platform::read_file;
using brannix::platform::replace_file;

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer; pattern.data()
    // provides one, and on success pattern holds the name of the directory it created.
    std::string pattern = (fs::temp_directory_path() / "kvn-replace-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all also deletes the real/ subdirectory and any link targets under it, so no test has
  // to clean up after itself.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name)) << content;
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so a regular file with 0640 compares as 0640. EXPECT is used because an ASSERT
  // cannot return from a function that returns a value.
  static mode_t mode_of(const std::string& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    return status.st_mode & 07777;
  }
  // Only the named files are in the directory: no temporary one was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      found.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted before any comparison.
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path dir_;
};

TEST_F(ReplaceFile, NewFileGetsTheModeLessTheUmask) {
  // umask 022 clears the group and other write bits: 0600 stays 0600 and 0666 becomes 0644. The
  // old mask is restored before the first ASSERT, so an early return cannot leave it changed.
  const mode_t previous = ::umask(022);
  auto written = replace_file(path("new.conf"), "secret\n", 0600);
  auto wide = replace_file(path("wide"), "x", 0666);
  ::umask(previous);
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_TRUE(wide) << wide.error().message;
  EXPECT_EQ(mode_of(path("new.conf")), 0600u);
  EXPECT_EQ(mode_of(path("wide")), 0644u);
  EXPECT_EQ(*read_file(path("new.conf")), "secret\n");
}

TEST_F(ReplaceFile, ExistingFileKeepsItsModeAndOwner) {
  // The old content is longer than the new one, so a leftover tail would show if the file were
  // rewritten in place without truncation.
  write("old.conf", "a much longer old content than the new one\n");
  ASSERT_EQ(::chmod(path("old.conf").c_str(), 0640), 0);
  // Only root may give a file to another uid and gid, so the ownership half of this test runs only
  // when root.
  const bool may_chown = ::geteuid() == 0;
  if (may_chown) {
    ASSERT_EQ(::chown(path("old.conf").c_str(), 4321, 4322), 0);
  }
  // The requested 0600 differs from the existing 0640, and the check below shows that the existing
  // mode wins.
  auto written = replace_file(path("old.conf"), "new\n", 0600);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*read_file(path("old.conf")), "new\n");
  EXPECT_EQ(mode_of(path("old.conf")), 0640u);
  if (may_chown) {
    struct stat status {};
    ASSERT_EQ(::stat(path("old.conf").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 4322u);
  }
  // Only the original name remains, so no temporary file was left next to it.
  EXPECT_EQ(names(), std::vector<std::string>{"old.conf"});
}

TEST_F(ReplaceFile, LinkStaysALinkAndItsTargetIsReplaced) {
  fs::create_directory(dir_ / "real");
  write("real/target.conf", "old\n");
  ASSERT_EQ(::chmod(path("real/target.conf").c_str(), 0640), 0);
  // A relative link to a link: each is resolved from the directory that holds it.
  fs::create_symlink("real/target.conf", dir_ / "middle");
  // This link's target is absolute, while the target of middle is relative and resolves against
  // dir_.
  fs::create_symlink(dir_ / "middle", dir_ / "name.conf");
  // A link whose file is not there yet: the file is made where it leads.
  fs::create_symlink("real/later.conf", dir_ / "dangling");

  auto written = replace_file(path("name.conf"), "new\n", 0600);
  ASSERT_TRUE(written) << written.error().message;
  auto later = replace_file(path("dangling"), "later\n", 0600);
  ASSERT_TRUE(later) << later.error().message;

  // Replacing through a link must not turn the link itself into a regular file, either for the
  // chain or for the dangling link.
  EXPECT_TRUE(fs::is_symlink(dir_ / "name.conf"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "middle"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_EQ(*read_file(path("real/target.conf")), "new\n");
  // The target keeps the 0640 it had before, not the 0600 that was asked for.
  EXPECT_EQ(mode_of(path("real/target.conf")), 0640u);
  EXPECT_EQ(*read_file(path("real/later.conf")), "later\n");
  std::vector<std::string> real;
  for (const auto& entry : fs::directory_iterator(dir_ / "real")) {
    real.push_back(entry.path().filename().string());
  }
  std::sort(real.begin(), real.end());
  // real holds exactly the two files, so nothing temporary was left beside the targets.
  EXPECT_EQ(real, (std::vector<std::string>{"later.conf", "target.conf"}));
}

TEST_F(ReplaceFile, WriteThatFailsMidwayLeavesTheOldFileWhole) {
  const std::string old_content = "[Interface]\nthe old configuration\n";
  write("old.conf", old_content);
  // No file may grow past a few bytes: the write of the new content fails partway, as on a
  // full file system.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // The soft limit of 16 bytes is far below the 4096 bytes written next, so the write of the new
  // content fails partway.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = replace_file(path("old.conf"), std::string(4096, 'n'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(written);
  // The failed replacement leaves the old content exactly as it was, and it leaves no partial file
  // in the directory.
  EXPECT_EQ(*read_file(path("old.conf")), old_content);
  EXPECT_EQ(names(), std::vector<std::string>{"old.conf"});
}

}  // namespace
