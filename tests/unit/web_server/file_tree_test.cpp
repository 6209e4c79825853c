/*
 * Checks an embedded file tree against the fixture directory it was built from. Every file on disk
 * must be found under its relative path with the same bytes, and identical files must share one
 * stored buffer. Any path that is not an exact stored path must find nothing. The tree served by
 * default must also hold "index.html".
 */
#include "web_server/file_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace brannix::web_server {
const FileTree& test_web_tree();

namespace {

namespace fs = std::filesystem;

// Every file under the fixture directory, by its relative path with "/", with its bytes.
std::map<std::string, std::string> files_on_disk() {
  const fs::path root = fs::path(BRANNIX_TEST_DATA_DIR) / "web_tree";
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // lexically_relative plus generic_string turns a fixture file into a key such as
    // "assets/x.js", with "/" on every platform, matching the form the tree is looked up by.
    files[entry.path().lexically_relative(root).generic_string()] = bytes.str();
  }
  return files;
}

TEST(EmbeddedTree, HoldsEveryFileOfTheDirectoryWithItsBytes) {
  const auto& tree = test_web_tree();
  const auto on_disk = files_on_disk();
  // Comparing counts first means a file in the tree but not on disk fails the test too. The
  // lookups below catch the reverse case.
  ASSERT_EQ(tree.files().size(), on_disk.size());
  for (const auto& [path, bytes] : on_disk) {
    const auto found = tree.find_file(path);
    ASSERT_TRUE(found) << path;
    EXPECT_EQ(*found, bytes) << path;
  }
}

TEST(EmbeddedTree, StoresIdenticalFilesOnce) {
  const auto& tree = test_web_tree();
  const auto one = tree.find_file("assets/same-1.txt");
  const auto two = tree.find_file("same-2.txt");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  // Equal contents alone would not prove sharing; the same data() address shows both paths point
  // at one stored copy.
  EXPECT_EQ(one->data(), two->data());
  // Different bytes are kept apart.
  EXPECT_NE(tree.find_file("assets/x.js")->data(), tree.find_file("assets/y.css")->data());
}

TEST(EmbeddedTree, MatchesFilesOnlyByTheirExactPath) {
  const auto& tree = test_web_tree();
  // Directory names with and without a slash, the empty path, leading "/" or "./", a changed case,
  // a shortened extension, a doubled slash and a bare file name all name no stored file.
  for (const std::string path : {"assets", "assets/", "", "/index.html", "./index.html",
                                 "Index.html", "index.htm", "assets//x.js", "x.js"}) {
    EXPECT_FALSE(tree.find_file(path)) << '"' << path << '"';
  }
}

TEST(EmbeddedTree, TheAgentsTreeHasItsIndexPage) {
  EXPECT_TRUE(built_in_tree().find_file("index.html"));
}

}  // namespace
}  // namespace brannix::web_server
