// The command link's frames: the broker's envelope, its Base64 command text, and the command's
// type and data record as the dispatch reads them. Every input is tried twice: as a whole frame,
// and as a command text wrapped in a well-formed envelope, so that the fuzzer reaches the
// command records without having to learn Base64.

#include <boost/json/object.hpp>
#include <string>

#include "parts/cc/cc_envelope.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/log_store/log_positions.hpp"
#include "parts/manifest.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "records.hpp"

namespace {

using namespace brannix;
namespace json = platform::json;

// The program id of a command names a container and a position file: a name the position
// file's path accepts holds neither a separator nor a NUL.
void check_program_id(const std::string& id) {
  auto path = parts::log_store::log_position_path(id, "/positions");
  FUZZ_CHECK(path.has_value() == (id.find_first_of(std::string_view("/\0", 2)) == id.npos));
  if (path) FUZZ_CHECK(*path == "/positions/" + id + ".json");
}

// The dispatch: the text parsed whole, then its "type" and "data" (null when absent).
void dispatch(const std::string& command) {
  auto parsed = json::parse_value(command);
  if (!parsed) return;
  const auto* object = parsed->if_object();
  if (object == nullptr) return;
  const auto* type = object->if_contains("type");
  if (type == nullptr || !type->is_string()) return;
  const std::string_view kind = type->as_string();
  const auto* found = object->if_contains("data");
  const boost::json::value data = found != nullptr ? *found : boost::json::value();

  if (kind == "deploy:advise") {
    auto manifest = parts::manifest::read_manifest(data);
    if (manifest) {
      brannix::fuzz::check_round_trip(*manifest);
      check_program_id(manifest->program.id);
    }
  } else if (kind == "request:stop-program" || kind == "request:remove-program") {
    auto message = json::read<parts::cc::program_control::StopProgramMessage>(data);
    if (message) {
      brannix::fuzz::check_round_trip(*message);
      check_program_id(message->programId);
    }
  } else if (kind == "request:start-program") {
    auto message = json::read<parts::cc::program_control::StartProgramMessage>(data);
    if (message) {
      brannix::fuzz::check_round_trip(*message);
      check_program_id(message->programId);
    }
  }
}

void handle_frame(std::string_view frame) {
  using parts::cc::cc_handler::MessageEnvelope;
  auto envelope = json::parse<MessageEnvelope>(frame);
  if (!envelope) return;
  brannix::fuzz::check_round_trip(*envelope);
  // The acknowledgement carries the id back whatever it holds.
  auto ack = json::parse_value(parts::cc::cc_handler::acknowledgement(envelope->messageId));
  FUZZ_CHECK(ack && ack->is_object() && ack->as_object().size() == 2);
  FUZZ_CHECK(ack->as_object().at("messageId").as_string() == envelope->messageId);

  auto command = envelope->decode_payload();
  auto bytes = platform::base64_decode(envelope->payload);
  FUZZ_CHECK(command.has_value() == (bytes && platform::is_valid_utf8(*bytes)));
  if (!command) return;
  FUZZ_CHECK(*command == *bytes);
  dispatch(*command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = brannix::fuzz::text_of(data, size);
  handle_frame(text);

  boost::json::object frame;
  frame["messageId"] = "fuzz";
  frame["payload"] = platform::base64_encode(text);
  handle_frame(json::to_text(frame));
  return 0;
}
