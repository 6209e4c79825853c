#pragma once
// The WebSocket client of the command-and-control link and the program-log channels: "ws" and
// "wss" (TLS verified as the HTTP client does), the URL used exactly as given, no extra headers
// and no sub-protocol. One reader per connection runs for its whole life and queues what it
// reads, so the peer's pings and close are always answered; callers take frames from that
// queue with a time-out. The queue is bounded whatever the peer sends: at most 64 data frames
// (the reader then waits for the owner), the latest pong, the latest ping, and the close frame.
// Pings are answered as they come; the ones that came since the last read are read as one. The
// reader keeps its connection alive until the connection ends, so an owner that lets go of one
// calls drop(), which closes the socket without a closing handshake.
//
// A write given a time-out that it does not finish within fails and ends the connection, since
// what it left on the wire cannot be taken back. A write stopped by its caller's cancellation
// stops between frames, never inside one: the frame in flight is finished (or times out) and
// the frames after it are not sent.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace brannix::platform::websocket {

// A Ping stands for every ping that came since the previous read; its data is the latest one's.
enum class FrameKind { Text, Binary, Ping, Pong, Close };

struct Frame {
  FrameKind kind = FrameKind::Text;
  std::string data;  // the payload; for Close, the reason text
};

class Connection {
 public:
  // Opens a connection and starts its reader. The handshake's reply is not kept. Resolving the
  // host, connecting and both handshakes together end with TimedOut after `open_timeout`. With
  // a `write_timeout`, every send and ping not written by then fails with TimedOut and ends the
  // connection; without one a write waits for as long as the peer takes.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
      std::string url, std::chrono::milliseconds open_timeout = std::chrono::seconds(30),
      std::optional<std::chrono::milliseconds> write_timeout = std::nullopt);

  virtual ~Connection() = default;

  // Sends one text frame and flushes it.
  virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;

  // Sends the text frames one after another as one write, flushed once at the end; the first
  // frame that cannot be written ends it, and the frames after it are not sent.
  virtual boost::asio::awaitable<Result<void>> send_texts(std::vector<std::string> texts) = 0;

  // Sends a ping with an empty payload.
  virtual boost::asio::awaitable<Result<void>> ping() = 0;

  // The next frame the reader received: none when nothing came within `timeout`; an error once
  // the connection has ended (closed by the peer, a read error, or dropped), after the frames
  // read before that.
  virtual boost::asio::awaitable<Result<std::optional<Frame>>> read(
      std::chrono::milliseconds timeout) = 0;

  // Closes the socket at once, without a closing handshake. Later sends and reads fail.
  virtual void drop() = 0;
};

}  // namespace brannix::platform::websocket
