// The Docker Engine's log stream as the agent follows a container's log: framed (8-byte headers)
// or raw (a terminal's lines), its bytes in whatever pieces the reads bring. However the stream
// is cut, the items and the outcome are those of the whole stream fed at once.

#include <optional>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "pieces.hpp"
#include "platform/docker.hpp"
#include "platform/docker_codec.hpp"

namespace {

using namespace brannix::platform;

struct Outcome {
  std::vector<docker::LogItem> items;
  // Empty when the stream ended cleanly; else the failure's kind and message.
  std::optional<std::pair<ErrorKind, std::string>> failure;

  bool operator==(const Outcome& other) const {
    if (failure != other.failure || items.size() != other.items.size()) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].stream != other.items[i].stream || items[i].bytes != other.items[i].bytes) {
        return false;
      }
    }
    return true;
  }
};

// As the log reader does: every piece fed until one fails, then the end of the body.
Outcome decode(bool framed, const std::vector<std::string_view>& pieces) {
  Outcome outcome;
  docker::LogDecoder decoder(framed);
  const docker::LogSink sink = [&outcome](docker::LogStream which,
                                          std::string_view bytes) -> Result<void> {
    outcome.items.push_back(docker::LogItem{which, std::string(bytes)});
    return {};
  };
  Result<void> result;
  for (const auto piece : pieces) {
    result = decoder.feed(piece, sink);
    if (!result) break;
  }
  if (result) result = decoder.finish(sink);
  if (!result) outcome.failure.emplace(result.error().kind, result.error().message);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = brannix::fuzz::text_of(data, size);
  // The first byte's top bit picks the framing; its low bits count the cuts.
  const bool framed = size > 0 && (data[0] & 0x80U) != 0;
  const auto cut = brannix::fuzz::cut_stream(input);

  const auto whole = decode(framed, {cut.stream});
  const auto pieces = decode(framed, cut.pieces());
  FUZZ_CHECK(pieces == whole);

  std::size_t total = 0;
  for (const auto& item : whole.items) {
    FUZZ_CHECK(item.bytes.size() <= docker::kMaxItem);
    if (framed) {
      FUZZ_CHECK(item.stream != docker::LogStream::Console);
      total += 8 + item.bytes.size();
    } else {
      FUZZ_CHECK(item.stream == docker::LogStream::Console);
      total += item.bytes.size();
    }
  }
  if (!framed) {
    // A terminal's output goes through whole, in lines; only the last may lack its break.
    FUZZ_CHECK(!whole.failure && total == cut.stream.size());
    for (std::size_t i = 0; i + 1 < whole.items.size(); ++i) {
      FUZZ_CHECK(whole.items[i].bytes.ends_with('\n'));
    }
  } else if (!whole.failure) {
    // A clean end means every byte was in a frame.
    FUZZ_CHECK(total == cut.stream.size());
  } else {
    FUZZ_CHECK(whole.failure->first == ErrorKind::Stream);
  }
  return 0;
}
