#pragma once
// The web server on a loopback port of its own, served by a small pool of threads, and plain
// blocking clients for it: raw HTTP/1.x bytes over a socket, and curl speaking HTTP/2 with
// prior knowledge.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "parts/shared_cells.hpp"
#include "platform/task.hpp"
#include "support/eventually.hpp"
#include "web_server/web_server.hpp"

namespace brannix::web_server {
const FileTree& test_web_tree();
}

namespace brannix::testing_support {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds small enough for a test to reach them quickly; each test raises what it needs.
inline web_server::ServerSettings quick_settings() {
  web_server::ServerSettings settings;
  settings.header_timeout = 5s;
  settings.idle_timeout = 5s;
  settings.linger = 500ms;
  return settings;
}

class WebServerUnderTest {
 public:
  explicit WebServerUnderTest(web_server::ServerSettings settings = quick_settings())
      : mode_(std::make_shared<platform::AsyncMutex<parts::ConnectionMode>>(
            parts::ConnectionMode::Autonomous)) {
    auto server = std::make_shared<const web_server::WebServer>(web_server::WebServer{
        .addr = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
        .connection_mode = mode_,
        .settings = settings,
        .tree = &web_server::test_web_tree(),
    });
    auto acceptor = server->bind(context_.get_executor());
    if (!acceptor) throw std::runtime_error("bind: " + acceptor.error().message);
    port_ = acceptor->local_endpoint().port();
    app_list_ = server->app_list;
    platform::spawn(context_.get_executor(), "test web server",
                    web_server::WebServer::serve(server, std::move(*acceptor)));
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~WebServerUnderTest() {
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  WebServerUnderTest(const WebServerUnderTest&) = delete;
  WebServerUnderTest& operator=(const WebServerUnderTest&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] const parts::SharedConnectionMode& mode() const { return mode_; }
  [[nodiscard]] const web_server::SharedAppList& app_list() const { return *app_list_; }

 private:
  parts::SharedConnectionMode mode_;
  std::shared_ptr<web_server::SharedAppList> app_list_;
  boost::asio::io_context context_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

struct HttpReply {
  int status = 0;
  // Names as sent (HTTP/2 sends them in lower case).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return std::nullopt;
  }
  [[nodiscard]] std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& [key, value] : headers) {
      std::string lower;
      for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      names.push_back(lower);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Parses a status line, header lines and, when "Content-Length" is given, that many bytes of
// body; empty while `text` holds less than that.
inline std::optional<HttpReply> parse_reply(const std::string& text, std::size_t* used = nullptr) {
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpReply reply;
  const auto status_start = text.find(' ');
  reply.status = std::stoi(text.substr(status_start + 1, 3));
  std::size_t line = text.find("\r\n") + 2;
  while (line < head_end) {
    const auto end = text.find("\r\n", line);
    const auto colon = text.find(':', line);
    auto value = text.substr(colon + 1, end - colon - 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(text.substr(line, colon - line), value);
    line = end + 2;
  }
  const auto length = reply.header("Content-Length");
  const std::size_t body_size = length ? std::stoul(*length) : 0;
  if (text.size() < head_end + 4 + body_size) return std::nullopt;
  reply.body = text.substr(head_end + 4, body_size);
  if (used != nullptr) *used = head_end + 4 + body_size;
  return reply;
}

// A blocking loopback client whose every wait has a deadline. With `receive_buffer`, its
// socket's receive buffer is that small, so a server writing to it soon has to wait.
class RawClient {
 public:
  explicit RawClient(unsigned short port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // False once the server no longer takes bytes (reset or closed).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads what arrives within `wait`: false when the connection ended (closed or reset).
  bool read_for(std::chrono::milliseconds wait) {
    pollfd poll_fd{fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(wait.count())) <= 0) return true;
    char chunk[4096];
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    received_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // The next whole reply, or empty when none came within `wait` or the connection ended first.
  std::optional<HttpReply> reply(std::chrono::milliseconds wait = 10s) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      std::size_t used = 0;
      if (auto parsed = parse_reply(received_, &used)) {
        received_.erase(0, used);
        return parsed;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms || !read_for(std::min(left, 100ms))) return std::nullopt;
    }
  }

  // Whether the server ended the connection within `wait`; what it sent meanwhile is kept.
  bool ended_within(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      if (!read_for(50ms)) return true;
    }
    return false;
  }

  [[nodiscard]] const std::string& received() const { return received_; }

 private:
  int fd_;
  std::string received_;
};

// HTTP/2 frames as a client writes them by hand, for cases a client program cannot make.
struct Http2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

constexpr std::uint8_t kData = 0, kHeaders = 1, kGoaway = 7, kEndStream = 1;

inline std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                               const std::string& payload) {
  std::string frame;
  const auto length = payload.size();
  for (int shift : {16, 8, 0}) frame += static_cast<char>((length >> shift) & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((stream >> shift) & 0xff);
  return frame + payload;
}

// The preface and SETTINGS, with windows so large that flow control never holds an answer back.
inline std::string http2_opening() {
  const std::string window_setting("\x00\x04\x7f\xff\xff\xff", 6);
  const std::string connection_increment("\x7f\xff\x00\x00", 4);
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + http2_frame(4, 0, 0, window_setting) +
         http2_frame(8, 0, 0, connection_increment);
}

// A GET of `path` (shorter than 128 bytes) on `stream`, in one HEADERS frame.
inline std::string http2_get(std::uint32_t stream, const std::string& path) {
  // HPACK: :method GET, :scheme http, then :path and :authority as literals.
  const std::string block = std::string("\x82\x86\x44", 3) + static_cast<char>(path.size()) + path +
                            std::string(
                                "\x41\x01"
                                "d",
                                3);
  return http2_frame(kHeaders, 0x04 | kEndStream, stream, block);
}

// The whole frames at the start of `bytes`; `used` tells how many bytes they took.
inline std::vector<Http2Frame> http2_frames(std::string_view bytes, std::size_t* used = nullptr) {
  std::vector<Http2Frame> frames;
  const auto size = bytes.size();
  while (bytes.size() >= 9) {
    const auto byte = [&bytes](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    frames.push_back(Http2Frame{
        .type = byte(3),
        .flags = byte(4),
        .stream = ((std::uint32_t{byte(5)} & 0x7f) << 24) | (std::uint32_t{byte(6)} << 16) |
                  (std::uint32_t{byte(7)} << 8) | byte(8),
        .payload = std::string(bytes.substr(9, length)),
    });
    bytes.remove_prefix(9 + length);
  }
  if (used != nullptr) *used = size - bytes.size();
  return frames;
}

// Runs a shell command and gives its standard output; empty when it failed.
inline std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// One request over HTTP/2 with prior knowledge through curl; the target goes out as it is.
inline std::optional<HttpReply> http2_request(unsigned short port, const std::string& method,
                                              const std::string& target,
                                              const std::string& extra = "") {
  const auto out = output_of("curl -sS -i --noproxy '*' --http2-prior-knowledge --path-as-is " +
                             std::string("--max-time 20 -X ") + method + " " + extra +
                             " 'http://127.0.0.1:" + std::to_string(port) + target + "'");
  if (!out || !out->starts_with("HTTP/2 ")) return std::nullopt;
  return parse_reply(*out);
}

// The working directory is a fresh one, with "config/default.yml" holding `config` unless that
// is empty; the old one comes back afterwards.
class InConfigDirectory {
 public:
  explicit InConfigDirectory(const std::optional<std::string>& config)
      : old_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvn-apps-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    if (config) {
      std::filesystem::create_directory(dir_ / "config");
      std::ofstream(dir_ / "config" / "default.yml") << *config;
    }
    std::filesystem::current_path(dir_);
  }
  ~InConfigDirectory() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  InConfigDirectory(const InConfigDirectory&) = delete;
  InConfigDirectory& operator=(const InConfigDirectory&) = delete;

 private:
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

}  // namespace brannix::testing_support
