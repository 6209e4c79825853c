/*
 * Tests how ZipManager downloads a bundle over HTTP or HTTPS and unpacks it into a program
 * directory under a base directory. Each test starts a local TestServer scripted with one reply
 * and builds a ZipManager over a fresh TempDir. It drives download_and_extract_zip to completion
 * with run_to_end, then compares the resulting file tree, the messages held by a LogCapture
 * created before the run, and the requests the Recorder saw. A table of BundleCase values, each
 * served over both schemes, covers statuses, compression methods, unsafe names and malformed
 * archives. Further tests cover failed exchanges, error replies, leftover download files, refused
 * program ids, the log positions directory, the two static helpers and peak memory use.
 */
#include "parts/deploy/zip_manager.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parts/log_capture.hpp"
#include "platform/http.hpp"
#include "platform/sanitizers.hpp"
#include "platform/test_servers.hpp"
#include "platform/text.hpp"
#include "run_to_end.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace platform = brannix::platform;
using asio::ip::tcp;
using brannix::parts::deploy::ZipManager;
using brannix::testing_support::LogCapture;
using brannix::testing_support::pki;
using brannix::testing_support::read_request;
using brannix::testing_support::Recorder;
using brannix::testing_support::run_to_end;
using brannix::testing_support::scripted_session;
using brannix::testing_support::TestServer;
using brannix::testing_support::tls_session;
using brannix::testing_support::TrustTestCa;
using brannix::testing_support::WithoutProxies;

// Relative path (directories with a trailing "/") to content; a link shows as "-> target".
using Tree = std::map<std::string, std::string>;

// The program id used throughout; many expected log lines spell "app-1" literally, so changing
// this means changing them too.
const std::string kProgram = "app-1";
// The expected content of every fixture entry that is compared against it, so it must match those
// entries byte for byte: 20 lines of 55 bytes, 1100 bytes in all.
const std::string kText = [] {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "stored, deflated, bzip2 and zstd entries all read back\n";
  return text;
}();

// Returns an empty string for a file that cannot be opened, because the failed read only sets
// error bits on the streams.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Fixtures live under "bundles" in the directory named by the BRANNIX_TEST_DATA_DIR macro.
std::string fixture(const std::string& name) {
  return slurp(fs::path(BRANNIX_TEST_DATA_DIR) / "bundles" / name);
}

// Flattens a directory into a Tree so one EXPECT_EQ checks every name and every byte. A missing
// root and an empty one both give an empty map, so an expected {} accepts either. For example, a
// directory "a" holding b.txt with "x" gives {"a/": "", "a/b.txt": "x"}.
Tree tree_of(const fs::path& root) {
  Tree tree;
  if (!fs::exists(fs::symlink_status(root))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Keys use the platform separator, which on POSIX matches the "a/b" form of the expectations.
    const auto relative = fs::relative(it->path(), root).string();
    const auto status = it->symlink_status();
    // Uses the link's own status and tests it before is_directory, so a link to a directory is
    // recorded as "-> target". The recursive iterator does not follow directory links by default,
    // so nothing behind one is listed.
    if (fs::is_symlink(status)) {
      tree[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[relative + "/"] = "";
    } else {
      tree[relative] = slurp(it->path());
    }
  }
  return tree;
}

// The names directly inside a directory.
std::vector<std::string> listing(const fs::path& directory) {
  // Only names are compared, so whatever kind of entry has a name, be it a file, a directory or a
  // link, counts once.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(directory)) {
    names.push_back(item.path().filename().string());
  }
  // directory_iterator gives no particular order, so sorting is what makes a comparison with a
  // fixed vector stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Owns a uniquely named directory made by mkdtemp, which replaces the XXXXXX in place; since C++17
// the buffer from data() is writable. The destructor removes the whole tree, and copying is
// deleted so that only one owner removes it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kvn-bundle-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Builds a whole response framed by Content-Length with Connection: close. For example, reply(404,
// "no such bundle") gives a head with "Content-Length: 14" followed by those 14 bytes.
std::string reply(unsigned status, const std::string& body) {
  // The server's own reason text is not the one the agent reports.
  return "HTTP/1.1 " + std::to_string(status) +
         " Whatever\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again. For example, replace_all("{dir}/{dir}", "{dir}", "/t") gives "/t//t".
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Matching on a prefix lets expectations leave out the variable tail of a message, such as a
// library's error text.
bool logged_with_prefix(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& message) { return message.starts_with(prefix); });
}

// One row of the table; the values are brace-initialised by position, so new fields have to be
// added at the end or every row shifts.
struct BundleCase {
  std::string name;
  std::string fixture;  // a file under data/bundles; empty: `body` is served
  // Served as the response body only when `fixture` is empty.
  std::string body;
  // The status line of the reply; anything other than 200 is expected to fail before the program
  // directory is touched.
  unsigned status = 200;
  // The value download_and_extract_zip is expected to return.
  bool succeeds = true;
  Tree tree;  // the program directory afterwards; before, it holds only old.txt
  // Each is the start of some logged message; {dir} and {url} stand for the program directory
  // and the bundle's address.
  std::vector<std::string> logged;
  // Prefixes that must not appear, with the same {dir} and {url} substitution as `logged`.
  std::vector<std::string> not_logged;
};

// The message is followed by the quoted entry name and the program, as in "'../evil' for program
// app-1".
const std::string kSkip = "Skipping potentially unsafe or invalid path in zip: ";
// Logged only after the last entry is written, so cases in which a later entry fails list it under
// not_logged.
const std::string kDone = "File extraction complete for program app-1";

// An archive whose central directory and local headers tell different stories: refused whole,
// leaving the emptied program directory.
BundleCase refused(std::string name, std::string fixture) {
  // The tree is {} because the directory is emptied before the archive is opened. Requiring no
  // "Starting file extraction" shows that the refusal comes at opening, before any entry is
  // written.
  return {std::move(name),
          std::move(fixture),
          "",
          200,
          false,
          {},
          {"Failed to open ZIP archive for program app-1: "},
          {"Starting file extraction to "}};
}

// A second entry in a compression method other than stored, deflated, bzip2 and zstd, after a
// stored known.txt.
BundleCase unread_method(std::string name, std::string fixture, const std::string& entry) {
  // known.txt is written before the unreadable second entry is reached (index 1), so the tree
  // keeps it. Requiring no "Extracting file" for the entry shows that no file for it was started.
  return {std::move(name),
          std::move(fixture),
          "",
          200,
          false,
          {{"known.txt", "known\n"}},
          {"Failed to get file at index 1 from zip for program app-1: "},
          {"Extracting file: '{dir}/" + entry + "'"}};
}

// Across all cases, only the failed downloads (NotFound, Unavailable) keep old.txt; every other
// case starts from an emptied directory, whether it succeeds or not. ChecksumMismatch keeps
// broken.txt even though its check fails, and EncryptedEntry and ChecksumMismatch also keep the
// entries written before the failure.
std::vector<BundleCase> bundle_cases() {
  // In UnsafeNames, "a/../b" stays inside the directory and becomes "b", while "../evil", "/etc/x"
  // and "d/../../escape" are skipped and extraction continues. In LinkEntryMakesNoLink,
  // "link/through.txt" then makes a real directory where the skipped link would have been.
  return {
      {"NotFound",
       "",
       "no such bundle",
       404,
       false,
       {{"old.txt", "old\n"}},
       {"About to process bundle file for program app-1",
        "Failed to download ZIP: {url} returned status 404 Not Found"},
       {"Bundle downloaded successfully for program app-1", "Preparing bundle directory at "}},
      {"Unavailable",
       "",
       "",
       503,
       false,
       {{"old.txt", "old\n"}},
       {"Failed to download ZIP: {url} returned status 503 Service Unavailable"},
       {"Preparing bundle directory at "}},
      {"Stored",
       "stored.zip",
       "",
       200,
       true,
       {{"dir/", ""}, {"dir/stored.txt", kText}},
       {"About to process bundle file for program app-1",
        "Bundle downloaded successfully for program app-1", "Preparing bundle directory at '{dir}'",
        "Starting file extraction to '{dir}' for program app-1",
        "Creating directory: '{dir}/dir/' for program app-1",
        "Extracting file: '{dir}/dir/stored.txt' for program app-1", kDone},
       {}},
      {"Deflated", "deflated.zip", "", 200, true, {{"deflated.txt", kText}}, {kDone}, {}},
      {"Bzip2", "bzip2.zip", "", 200, true, {{"bzip2.txt", kText}}, {kDone}, {}},
      {"Zstd", "zstd.zip", "", 200, true, {{"zstd.txt", kText}}, {kDone}, {}},
      {"NestedWithoutDirectoryEntries",
       "nested.zip",
       "",
       200,
       true,
       {{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}, {"a/b/c/deep.txt", "deep\n"}},
       {"Extracting file: '{dir}/a/b/c/deep.txt' for program app-1", kDone},
       {"Creating directory: "}},
      {"Empty",
       "empty.zip",
       "",
       200,
       true,
       {},
       {"Starting file extraction to '{dir}' for program app-1", kDone},
       {}},
      {"NotAnArchive",
       "",
       "this is not a ZIP archive",
       200,
       false,
       {},
       {"Failed to open ZIP archive for program app-1: "},
       {"Starting file extraction to "}},
      {"EmptyBody", "", "", 200, false, {}, {"Failed to open ZIP archive for program app-1: "}, {}},
      {"UnsafeNames",
       "unsafe.zip",
       "",
       200,
       true,
       {{"a/", ""}, {"b", "b\n"}, {"ok/", ""}, {"ok/c.txt", "c\n"}, {"last.txt", "last\n"}},
       {kSkip + "'../evil' for program app-1", kSkip + "'/etc/x' for program app-1",
        kSkip + "'d/../../escape' for program app-1",
        "Extracting file: '{dir}/a/../b' for program app-1", kDone},
       {}},
      {"LinkEntryMakesNoLink",
       "link.zip",
       "",
       200,
       true,
       {{"link/", ""}, {"link/through.txt", "through\n"}, {"after.txt", "after\n"}},
       {kSkip + "'link' for program app-1", kDone},
       {}},
      {"EncryptedEntry",
       "encrypted.zip",
       "",
       200,
       false,
       {{"plain.txt", "plain\n"}},
       {"Failed to get file at index 1 from zip for program app-1: "},
       {"Extracting file: '{dir}/secret.txt'", kDone}},
      {"UnknownCompressionMethod",
       "unknown-method.zip",
       "",
       200,
       false,
       {{"known.txt", "known\n"}},
       {"Failed to get file at index 1 from zip for program app-1: "},
       {"Extracting file: '{dir}/odd.bin'"}},
      unread_method("Lzma", "lzma.zip", "lzma.txt"),
      unread_method("Xz", "xz.zip", "xz.txt"),
      unread_method("Ppmd", "ppmd.zip", "ppmd.txt"),
      // Checksums and sizes after the data, zeros in the local headers.
      {"DataDescriptors",
       "descriptors.zip",
       "",
       200,
       true,
       {{"stored.txt", kText}, {"deflated.txt", kText}},
       {kDone},
       {}},
      refused("TwoRecordsNamedApartForOneHeader", "two-records-one-header.zip"),
      refused("OneRecordTwice", "one-record-twice.zip"),
      refused("RecordWithAnotherMethod", "another-method.zip"),
      refused("RecordWithAnotherSize", "another-size.zip"),
      refused("HeaderInsideAnotherEntry", "header-inside-entry.zip"),
      {"NamesUtf8OrCodePage437",
       "names.zip",
       "",
       200,
       true,
       {{"é-utf8.txt", "1"}, {"é-cp437.txt", "2"}, {"├⌐.txt", "3"}},
       {kDone},
       {}},
      {"ChecksumMismatch",
       "bad-crc.zip",
       "",
       200,
       false,
       {{"first.txt", "first\n"}, {"broken.txt", "broken\n"}},
       {"Failed to copy content to file '{dir}/broken.txt': "},
       {kDone}},
  };
}

// The members are built afresh for each parameter, so every case gets its own empty base
// directory, removed when the case ends.
class BundleTest : public ::testing::TestWithParam<std::tuple<BundleCase, std::string>> {
 protected:
  WithoutProxies no_proxies_;
  TrustTestCa trust_;
  TempDir base_;
};

TEST_P(BundleTest, DownloadsAndUnpacks) {
  const auto& [c, scheme] = GetParam();
  const fs::path directory = base_.path() / kProgram;
  // old.txt shows in the final tree whether the directory was left alone (a failed download) or
  // emptied and refilled.
  fs::create_directory(directory);
  std::ofstream(directory / "old.txt") << "old\n";

  Recorder recorder;
  // The fixture's bytes, or the literal body, go out as one complete response with the case's
  // status.
  const std::string answer = reply(c.status, c.fixture.empty() ? c.body : fixture(c.fixture));
  // Over https the same answer is served inside a TLS session using the localhost certificate from
  // pki().
  TestServer server(scheme == "https" ? tls_session(pki().localhost, recorder, answer)
                                      : scripted_session(recorder, answer));
  // The query string is kept so the last check can show that the request line carries the address
  // unchanged.
  const std::string url =
      scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/bundles/app-1.zip?v=2";

  // The capture must exist before the manager runs, or the run's messages are lost.
  LogCapture logs;
  const ZipManager manager(base_.path().string());
  // run_to_end drives the coroutine to completion and yields its boolean result.
  const bool succeeded = run_to_end(manager.download_and_extract_zip(url, kProgram));

  EXPECT_EQ(succeeded, c.succeeds);
  EXPECT_EQ(tree_of(directory), c.tree);
  // The downloaded body is gone, whatever the outcome, and nothing landed beside the program.
  EXPECT_EQ(listing(base_.path()), std::vector<std::string>{kProgram});
  const auto messages = logs.messages();
  for (const auto& text : c.logged) {
    // {dir} is substituted first, then {url}, into each expected prefix.
    const auto expected = replace_all(replace_all(text, "{dir}", directory.string()), "{url}", url);
    EXPECT_TRUE(logged_with_prefix(messages, expected)) << expected;
  }
  for (const auto& text : c.not_logged) {
    const auto unexpected =
        replace_all(replace_all(text, "{dir}", directory.string()), "{url}", url);
    EXPECT_FALSE(logged_with_prefix(messages, unexpected)) << unexpected;
  }
  // One plain GET of the address as given, with no headers of our own.
  const auto requests = recorder.entries();
  // An ASSERT, so requests[0] below is only read when exactly one request arrived.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /bundles/app-1.zip?v=2 HTTP/1.1\r\n")) << requests[0];
}

// Each case runs over both schemes. The generated name, such as "Stored_https", must hold only
// letters, digits and underscores for googletest, which is why case names have no spaces or
// dashes.
INSTANTIATE_TEST_SUITE_P(Bundles, BundleTest,
                         ::testing::Combine(::testing::ValuesIn(bundle_cases()),
                                            ::testing::Values("http", "https")),
                         [](const auto& case_info) {
                           return std::get<0>(case_info.param).name + "_" +
                                  std::get<1>(case_info.param);
                         });

// Failures before the body is whole leave the program directory as it was.
TEST(BundleDownload, FailuresOfTheExchangeLeaveTheDirectoryAsItWas) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // none: the connection is refused
    std::string logged;
  };
  // "cut short" promises 100000 bytes but sends 70000 before closing, so the body ends early.
  const std::vector<Case> cases = {
      {"refused", std::nullopt, "Failed to download ZIP from {url}: "},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, 'P'),
       "Failed to read bytes from HTTP response: "},
  };
  WithoutProxies no_proxies;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    fs::create_directory(base.path() / kProgram);
    std::ofstream(base.path() / kProgram / "old.txt") << "old\n";
    Recorder recorder;
    // The optional lets a server exist only in the case that replies.
    std::optional<TestServer> server;
    unsigned short port = 0;
    if (c.reply) {
      server.emplace(scripted_session(recorder, *c.reply));
      port = server->port();
    } else {
      // A port that was just free and is closed again refuses the connection.
      TestServer closed([](tcp::socket) -> asio::awaitable<void> { co_return; });
      // `closed` is destroyed at the end of this block, before the download runs, so the port is
      // no longer listening when the client connects.
      port = closed.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/b.zip";
    LogCapture logs;
    const ZipManager manager(base.path().string());
    EXPECT_FALSE(run_to_end(manager.download_and_extract_zip(url, kProgram)));
    // The tree of the whole base, not only the program, so a leftover download file would also
    // fail this check.
    EXPECT_EQ(tree_of(base.path()), (Tree{{"app-1/", ""}, {"app-1/old.txt", "old\n"}}));
    const auto messages = logs.messages();
    EXPECT_TRUE(logged_with_prefix(messages, replace_all(c.logged, "{url}", url)));
    EXPECT_FALSE(logged_with_prefix(messages, "Bundle downloaded successfully"));
  }
}

// The content of a log positions file, used only to show that such a file survives byte for byte.
const std::string kPositions =
    R"({"last_position":{"keep":{"timestamp":"1700000000000000"}},"refresh_tailing":false})";

// Whether a download's file in `directory` holds anything.
bool a_download_has_content(const fs::path& directory) {
  // Errors are ignored because the client may remove its download file during the scan; a file
  // that is gone, or a failed size, counts as holding nothing.
  std::error_code ignored;
  for (const auto& item : fs::directory_iterator(directory, ignored)) {
    std::error_code gone;
    const auto size = item.file_size(gone);
    // The ".bundle-" prefix is the name the other tests expect download files to have beside the
    // program directory.
    if (item.path().filename().string().starts_with(".bundle-") && !gone && size > 0) return true;
  }
  return false;
}

// Written by the server coroutine and read by the test's thread, hence the atomics.
struct ErrorPageSeen {
  std::atomic<bool> client_left{false};
  std::atomic<bool> stored{false};
};

// Answers `status` with an error page that goes on until the client leaves (or, for a client
// that reads on, until the patience is used up), noting what the client did with it.
template <class Stream>
asio::awaitable<void> serve_endless_error_page(Stream& stream, unsigned status, fs::path beside,
                                               ErrorPageSeen* seen) {
  co_await read_request(stream);
  // With chunked encoding no length marks the end, so the client can only finish by reading to the
  // final chunk or by leaving.
  const std::string head =
      "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nTransfer-Encoding: chunked\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
  // The page is cut to exactly 0x4000 bytes so that it matches the hex size "4000" written in the
  // chunk header.
  std::string page;
  while (page.size() < 0x4000) page += "<p>this error page never ends</p>\n";
  page.resize(0x4000);
  const std::string chunk = "4000\r\n" + page + "\r\n";
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // as_tuple turns a failed write into an error code rather than an exception; a failed write
    // means the client has closed the connection.
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(chunk),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      seen->client_left = true;
      co_return;
    }
    // Checked after each chunk, so a client that writes the error body to its download file is
    // caught while the page still flows.
    if (a_download_has_content(beside)) seen->stored = true;
    // The 5 ms pause paces the page so that checking for stored content keeps up with what has
    // been sent.
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
  // Reached only if the client reads for the full 30 s; the terminating chunk then ends the page
  // properly.
  co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                             asio::use_awaitable);
}

TEST(BundleDownload, AnErrorReplyIsDecidedOnItsHeadAndItsBodyNeverRead) {
  WithoutProxies no_proxies;
  TrustTestCa trust;
  // One TLS context is built up front and shared by every https case.
  const auto tls = brannix::testing_support::server_tls_context(pki().localhost);
  for (const unsigned status : {404u, 500u}) {
    for (const std::string scheme : {"http", "https"}) {
      SCOPED_TRACE(scheme + " " + std::to_string(status));
      TempDir base;
      fs::create_directory(base.path() / kProgram);
      std::ofstream(base.path() / kProgram / "old.txt") << "old\n";
      ErrorPageSeen seen;
      // The lambda captures scheme, status, base and seen by reference; they are declared before
      // the server, so they outlive it.
      TestServer server([&](tcp::socket socket) -> asio::awaitable<void> {
        if (scheme == "http") {
          co_await serve_endless_error_page(socket, status, base.path(), &seen);
        } else {
          asio::ssl::stream<tcp::socket> secure(std::move(socket), *tls);
          co_await secure.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
          co_await serve_endless_error_page(secure, status, base.path(), &seen);
        }
      });
      const std::string url =
          scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/bundles/app-1.zip";

      LogCapture logs;
      const ZipManager manager(base.path().string());
      EXPECT_FALSE(run_to_end(manager.download_and_extract_zip(url, kProgram)));

      // client_left is set by the server on its own schedule, so the test polls for it for up to
      // 30 s instead of reading it at once.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!seen.client_left && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(seen.client_left) << "the client read the error page on";
      EXPECT_FALSE(seen.stored) << "the error page went into a download file";
      EXPECT_EQ(tree_of(base.path()), (Tree{{"app-1/", ""}, {"app-1/old.txt", "old\n"}}));
      // status_text supplies the standard reason phrase, such as "Not Found" for 404, rather than
      // the server's "Whatever".
      EXPECT_TRUE(logged_with_prefix(logs.messages(), "Failed to download ZIP: " + url +
                                                          " returned status " +
                                                          platform::http::status_text(status)));
    }
  }
}

// A run that ended during a download (killed, or the fatal exit) left its file behind; the next
// download removes such files, and nothing else.
TEST(BundleDownload, RemovesWhatDownloadsOfEarlierRunsLeft) {
  WithoutProxies no_proxies;
  TempDir root;
  const fs::path base = root.path() / "programs";
  // By the expectations, only regular files named ".bundle-" plus six letters or digits are
  // removed. The directory and link with such names, the names with five or eight characters after
  // the prefix, and "x.bundle-aB3dE9" are all kept.
  fs::create_directories(base / ".bundle-Dir012");
  std::ofstream(root.path() / "target") << "t\n";
  fs::create_symlink(root.path() / "target", base / ".bundle-Lnk012");
  for (const std::string name : {".bundle-aB3dE9", ".bundle-000000"}) {
    std::ofstream(base / name) << "part of an earlier download";
  }
  for (const std::string name : {".bundle-short", ".bundle-longer12", "x.bundle-aB3dE9"}) {
    std::ofstream(base / name) << "not a download";
  }
  Recorder recorder;
  TestServer server(scripted_session(recorder, reply(200, fixture("stored.zip"))));
  LogCapture logs;
  const ZipManager manager(base.string());

  EXPECT_TRUE(run_to_end(manager.download_and_extract_zip(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/b.zip", kProgram)));

  // Sorted as listing returns it; names starting with "." come before "app-1", and
  // "x.bundle-aB3dE9" comes last.
  EXPECT_EQ(listing(base),
            (std::vector<std::string>{".bundle-Dir012", ".bundle-Lnk012", ".bundle-longer12",
                                      ".bundle-short", kProgram, "x.bundle-aB3dE9"}));
  EXPECT_EQ(slurp(root.path() / "target"), "t\n");
  EXPECT_TRUE(
      logged_with_prefix(logs.messages(), "Removed a bundle download left by an earlier run: '" +
                                              (base / ".bundle-aB3dE9").string() + "'"));
}

class BadProgramId : public ::testing::TestWithParam<std::string> {};

TEST_P(BadProgramId, FailsBeforeAnythingIsRemoved) {
  WithoutProxies no_proxies;
  TempDir root;
  const fs::path base = root.path() / "programs";
  fs::create_directories(base / "keep");
  std::ofstream(base / "keep" / "k.txt") << "k\n";
  fs::create_directories(base / "log_positions");
  std::ofstream(base / "log_positions" / "keep.json") << kPositions;
  fs::create_directories(root.path() / "outside");
  std::ofstream(root.path() / "outside" / "o.txt") << "o\n";
  // Only "keep\xff" among the values is not valid UTF-8; it gets a real directory holding old.txt,
  // so its survival shows the refusal comes before any removal.
  if (!platform::is_valid_utf8(GetParam())) {
    fs::create_directories(base / GetParam());
    std::ofstream(base / GetParam() / "old.txt") << "old\n";
  }
  // The snapshot spans the whole root, including "outside" and log_positions, so a removal
  // anywhere shows.
  const Tree before = tree_of(root.path());

  Recorder recorder;
  TestServer server(scripted_session(recorder, reply(200, fixture("stored.zip"))));
  LogCapture logs;
  const ZipManager manager(base.string());
  const bool succeeded = run_to_end(manager.download_and_extract_zip(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/b.zip", GetParam()));

  EXPECT_FALSE(succeeded);
  EXPECT_EQ(tree_of(root.path()), before);
  const auto messages = logs.messages();
  if (platform::is_valid_utf8(GetParam())) {
    // For ids that are text, the refusal comes before the program directory is prepared.
    EXPECT_FALSE(logged_with_prefix(messages, "Preparing bundle directory at "));
    EXPECT_TRUE(logged_with_prefix(messages, "Cannot unpack the bundle: the program id "));
  } else {
    // One directory name, but no text: refused as a path before the old directory is removed.
    EXPECT_TRUE(logged_with_prefix(messages, "Program path is not valid UTF-8: " + base.string()));
  }
}

// Covers an empty id, "." and "..", a separator, an escape to a sibling, an embedded NUL, invalid
// UTF-8, and the name of the directory the manager keeps log positions in when given only a base.
INSTANTIATE_TEST_SUITE_P(Bundles, BadProgramId,
                         ::testing::Values("", ".", "..", "a/b", "../outside",
                                           std::string("a\0b", 3), "keep\xff", "log_positions"));

// Wherever the log positions are kept, no program directory may take them with it.
TEST(BundleDownload, AProgramDirectoryThatHoldsTheLogPositionsIsRefused) {
  WithoutProxies no_proxies;
  TempDir base;
  const fs::path positions = base.path() / "shared" / "log_positions";
  fs::create_directories(positions);
  std::ofstream(positions / "keep.json") << kPositions;
  const Tree before = tree_of(base.path());
  Recorder recorder;
  TestServer server(scripted_session(recorder, reply(200, fixture("stored.zip"))));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/b.zip";
  // The second argument puts the log positions outside their usual place, under the "shared"
  // program.
  const ZipManager manager(base.path().string(), positions.string());

  LogCapture logs;
  // "shared" is refused because its directory contains the positions, not because of its name.
  EXPECT_FALSE(run_to_end(manager.download_and_extract_zip(url, "shared")));
  EXPECT_EQ(tree_of(base.path()), before);
  EXPECT_TRUE(logged_with_prefix(logs.messages(), "Cannot unpack the bundle: the program id "));
  // A program beside them is unpacked as ever, even under their usual name.
  EXPECT_TRUE(run_to_end(manager.download_and_extract_zip(url, "log_positions")));
  // The "log_positions" program is unpacked into base/log_positions, while the positions under
  // shared stay untouched.
  EXPECT_EQ(tree_of(base.path() / "log_positions"),
            (Tree{{"dir/", ""}, {"dir/stored.txt", kText}}));
  EXPECT_EQ(tree_of(positions), (Tree{{"keep.json", kPositions}}));
}

// An empty string stays empty, and a trailing backslash counts as a slash.
TEST(EnsureTrailingSlash, AppendsOnlyWhereNeeded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"registry.example/", "registry.example/"},
      {"registry.example\\", "registry.example\\"},
      {"registry.example", "registry.example/"},
      {"/opt/korvane/programs", "/opt/korvane/programs/"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(ZipManager::ensure_trailing_slash(given), expected) << given;
  }
}

// Each arrangement is built at the same path and removed after its check, so the cases do not see
// one another.
TEST(RecreateDirectory, LeavesAnEmptyDirectoryWhateverWasThere) {
  TempDir root;
  const fs::path target = root.path() / "outside";
  fs::create_directory(target);
  std::ofstream(target / "t.txt") << "t\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}},
      {"a tree",
       [](const fs::path& at) {
         fs::create_directories(at / "x" / "y");
         std::ofstream(at / "x" / "y" / "f") << "f";
       }},
      {"a file", [](const fs::path& at) { std::ofstream(at) << "f"; }},
      // Only the link goes; what it points at stays.
      {"a link to a directory",
       [&](const fs::path& at) { fs::create_directory_symlink(target, at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = root.path() / "program";
    c.arrange(at);
    // The result carries either success or an error with a message, which the ASSERT prints.
    auto recreated = ZipManager::recreate_directory(at.string());
    ASSERT_TRUE(recreated) << recreated.error().message;
    // symlink_status, so a link left in place would fail even though it points at a directory.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
    EXPECT_TRUE(fs::is_empty(at));
    // `target` is unchanged in every case, which shows that a link at the path is replaced without
    // its target being emptied.
    EXPECT_EQ(tree_of(target), (Tree{{"t.txt", "t\n"}}));
    fs::remove_all(at);
  }
  // The parent is missing and is not created, so the call fails with the OS's "No such file or
  // directory".
  auto orphan = ZipManager::recreate_directory((root.path() / "missing" / "program").string());
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "No such file or directory (os error 2)");
}

// Peak resident memory in kB, after resetting it to the current size when `reset`.
long peak_resident_kb(bool reset) {
  // On Linux, writing "5" to clear_refs resets the VmHWM peak to the current resident size. A line
  // such as "VmHWM:\t  12345 kB" gives 12345, since stol skips the leading blanks and stops at the
  // space. -1 means no such line was found.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A stored entry of `size` bytes, written block by block so the test never holds it either.
void write_large_archive(const fs::path& path, std::size_t size) {
  // Uses libarchive's writer with store compression, so the archive is about as large as the entry
  // and the download carries the full 50 MB.
  struct archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_set_options(writer, "zip:compression=store");
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "large.bin");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  // A stored zip entry needs its size before the header is written.
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
  std::string block(1 << 16, 'z');
  // Writes 64 KiB blocks; for the 50 MiB used below that is exactly 800 blocks.
  for (std::size_t done = 0; done < size; done += block.size()) {
    ASSERT_EQ(archive_write_data(writer, block.data(), block.size()),
              static_cast<la_ssize_t>(block.size()));
  }
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
}

// Serves `path` in pieces; after the first megabyte it waits until the client's file for the
// body in `beside` has content, and notes that in `seen_on_disk`.
asio::awaitable<void> serve_file(tcp::socket socket, fs::path path, fs::path beside,
                                 std::atomic<bool>* seen_on_disk) {
  co_await read_request(socket);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fs::file_size(path)) + "\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
  std::ifstream in(path, std::ios::binary);
  std::string piece(1 << 16, '\0');
  std::size_t sent = 0;
  // The `|| gcount() > 0` handles the final short read, which sets failbit at end of file but
  // still delivered bytes.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    co_await asio::async_write(socket,
                               asio::buffer(piece.data(), static_cast<std::size_t>(in.gcount())),
                               asio::use_awaitable);
    sent += static_cast<std::size_t>(in.gcount());
    // After 16 full pieces of 64 KiB, sent equals 1 MiB exactly. Holding back the rest until the
    // client's file has content shows that the body is written to disk while it is still arriving.
    if (sent == (1u << 20)) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!*seen_on_disk && std::chrono::steady_clock::now() < deadline) {
        for (const auto& item : fs::directory_iterator(beside)) {
          // The file must start with ".bundle-" and have grown beyond zero bytes.
          if (item.path().filename().string().starts_with(".bundle-") && item.file_size() > 0) {
            *seen_on_disk = true;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
}

// A body held whole would raise the peak by its 50 MB; streamed to a file, the peak grows by
// the client's and the reader's buffers only. AddressSanitizer keeps freed blocks resident in
// its quarantine, so the buffers that pass through the allocator add up there (about 20 MB seen).
#ifdef KORVANE_ADDRESS_SANITIZER
constexpr long kPeakGrowthBoundKb = 40 * 1024;
#else
// The bound on peak growth in kB: 16 MB normally, and 40 MB under AddressSanitizer, both well
// below the 50 MB a fully buffered body would add.
constexpr long kPeakGrowthBoundKb = 16 * 1024;
#endif

TEST(BundleMemory, TheBodyGoesToAFileBesideTheProgramAndNeverWholeIntoMemory) {
  WithoutProxies no_proxies;
  TempDir base;
  TempDir source;
  // 50 MiB, that is 52428800 bytes.
  constexpr std::size_t kSize = 50u << 20;
  const fs::path archive = source.path() / "large.zip";
  write_large_archive(archive, kSize);
  std::atomic<bool> seen_on_disk{false};
  // The lambda returns serve_file's coroutine, which handles the one connection.
  TestServer server([&](tcp::socket socket) {
    return serve_file(std::move(socket), archive, base.path(), &seen_on_disk);
  });

  // The peak is reset just before the run, so the difference with `after` covers only the download
  // and the extraction.
  const long before = peak_resident_kb(true);
  const ZipManager manager(base.path().string());
  const bool succeeded = run_to_end(manager.download_and_extract_zip(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/large.zip", kProgram));
  const long after = peak_resident_kb(false);

  ASSERT_TRUE(succeeded);
  // Shows that the client's file had content while the server was still holding back the rest of
  // the body.
  EXPECT_TRUE(seen_on_disk);
  EXPECT_EQ(fs::file_size(base.path() / kProgram / "large.bin"), kSize);
  // Only the program directory remains, so the download file was removed after extraction.
  EXPECT_EQ(listing(base.path()), std::vector<std::string>{kProgram});
  // Guards against /proc lacking VmHWM, where both readings would be -1 and the bound check would
  // mean nothing.
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, kPeakGrowthBoundKb)
      << "peak resident set grew by " << after - before << " kB";
}

}  // namespace
