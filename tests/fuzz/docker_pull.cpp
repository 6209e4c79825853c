// An image pull's progress stream (a JSON item a line, a failure reported in an item after the
// 200), its bytes in whatever pieces the reads bring, and the Engine's error body of a refused
// call. However the stream is cut, the outcome is that of the whole stream fed at once.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz.hpp"
#include "pieces.hpp"
#include "platform/docker.hpp"
#include "platform/docker_codec.hpp"

namespace {

using namespace brannix::platform;

using Outcome = std::optional<std::pair<ErrorKind, std::string>>;

// As the pull does: every piece fed until one fails, then the end of the body.
Outcome read_progress(const std::vector<std::string_view>& pieces) {
  docker::ProgressReader reader;
  Result<void> result;
  for (const auto piece : pieces) {
    result = reader.feed(piece);
    if (!result) break;
  }
  if (result) result = reader.finish();
  if (result) return std::nullopt;
  return std::pair{result.error().kind, result.error().message};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = brannix::fuzz::text_of(data, size);
  const auto cut = brannix::fuzz::cut_stream(input);

  const auto whole = read_progress({cut.stream});
  FUZZ_CHECK(read_progress(cut.pieces()) == whole);
  if (whole) FUZZ_CHECK(whole->first == ErrorKind::Stream || whole->first == ErrorKind::Json);

  // The same bytes as the body of a refusal: the status and the Engine's words come back out.
  const unsigned status = 400U + (size > 0 ? data[0] : 0U);
  const auto error = docker::status_error(status, cut.stream);
  FUZZ_CHECK(error.kind == ErrorKind::Status && error.status == status);
  const auto failure = docker::status_failure(error);
  FUZZ_CHECK(failure && failure->status == status);
  FUZZ_CHECK(error.message.ends_with(failure->message));
  return 0;
}
