/*
 * Declares the stop, start and remove handlers and the two records they decode. Each record is
 * registered with platform::json through a Record specialisation that gives its name and maps the
 * single JSON key "programId" onto its string field. `read` in the handlers relies on these
 * specialisations.
 */
#pragma once
// The stop, start and remove commands: each reads its program id and acts on that program's
// container through a Docker manager of its own.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "parts/cc/cc_global.hpp"
#include "parts/endpoints.hpp"
#include "platform/json.hpp"

namespace brannix::parts::cc::program_control {

// Decoded from the data of both the stop and the remove commands.
struct StopProgramMessage {
  std::string programId;
};

// Decoded from the data of the start command.
struct StartProgramMessage {
  std::string programId;
};

boost::asio::awaitable<void> handle_stop_program_message(
    boost::json::value data, cc_global::SharedFlag program_logs_up_to_date, Endpoints endpoints);
boost::asio::awaitable<void> handle_start_program_message(
    boost::json::value data, cc_global::SharedFlag program_logs_up_to_date, Endpoints endpoints);
boost::asio::awaitable<void> handle_remove_program_message(
    boost::json::value data, cc_global::SharedFlag program_logs_up_to_date, Endpoints endpoints);

}  // namespace brannix::parts::cc::program_control

namespace brannix::platform::json {

// `fields` pairs each JSON key with the member it fills; here the only key is programId.
template <>
struct Record<parts::cc::program_control::StopProgramMessage> {
  using T = parts::cc::program_control::StopProgramMessage;
  static constexpr std::string_view name = "StopProgramMessage";
  static constexpr auto fields = std::make_tuple(field("programId", &T::programId));
};

// Same single-key mapping as the stop record, under its own name.
template <>
struct Record<parts::cc::program_control::StartProgramMessage> {
  using T = parts::cc::program_control::StartProgramMessage;
  static constexpr std::string_view name = "StartProgramMessage";
  static constexpr auto fields = std::make_tuple(field("programId", &T::programId));
};

}  // namespace brannix::platform::json
