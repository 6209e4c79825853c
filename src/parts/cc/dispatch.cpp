/*
 * Routes one command text to its handler by the string in its "type" member, passing along its
 * "data" member. parse_and_switch_message parses the text and drops anything that is not an object
 * with a string type. It then awaits the matching handler to its end, so the caller's
 * acknowledgement comes after it. Deployment advice is read as a manifest and handed to a new
 * DeploymentService, with the channel manager and the program-logs flag. Stop, start and remove go
 * to program_control. The program overview sends the local program state to the cloud.
 */
#include "parts/cc/dispatch.hpp"

#include <boost/json/value.hpp>

#include "parts/cc/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/wireguard/wireguard_refresh.hpp"
#include "parts/deploy/deployment_service.hpp"
#include "parts/manifest.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace brannix::parts::cc {

namespace {
constexpr std::string_view kTarget = "brannix::parts::cc";
}

// Used both by the program-overview command and by cc_handler's periodic program-state reporter.
boost::asio::awaitable<void> handle_request_program_overview_message(Endpoints endpoints) {
  co_await program_state::send_local_program_state_to_cloud(std::move(endpoints));
}

boost::asio::awaitable<void> handle_deployment_advise_message(
    boost::json::value data, channel_manager::manager::SharedChannelManager channel_manager,
    cc_global::SharedFlag program_logs_up_to_date, Endpoints endpoints) {
  auto manifest = manifest::read_manifest(data);
  // A manifest that cannot be read is logged and the advice dropped. The caller still acknowledges
  // the command.
  if (!manifest) {
    platform::log::error(kTarget,
                         "Got an advisory to start deployment but could not deserialize the "
                         "request.");
    co_return;
  }
  platform::log::info(kTarget, "Parsing manifest as part of advisory to start deployment.");
  const deploy::DeploymentService service(std::move(endpoints));
  co_await service.deploy(std::move(*manifest), std::move(channel_manager),
                          std::move(program_logs_up_to_date));
}

boost::asio::awaitable<void> parse_and_switch_message(
    std::string text, cc_global::SharedFlag program_logs_up_to_date,
    channel_manager::manager::SharedChannelManager channel_manager, Endpoints endpoints) {
  // The whole text is parsed first, so a member given twice counts with its last value.
  auto command = platform::json::parse_value(text);
  if (!command) {
    platform::log::error(kTarget, "A malformed message arrived.");
    co_return;
  }
  const auto* object = command->if_object();
  // A command that is not an object, or that has no string type, is dropped without a log line,
  // unlike malformed JSON.
  if (object == nullptr) co_return;
  const auto* type = object->if_contains("type");
  if (type == nullptr || !type->is_string()) co_return;
  const std::string_view kind = type->as_string();
  // An absent "data" reads as null.
  auto data = [object] {
    // Copies the "data" member on each call. Only the chosen branch calls it.
    const auto* found = object->if_contains("data");
    return found != nullptr ? *found : boost::json::value();
  };

  if (kind == "deploy:advise") {
    co_await handle_deployment_advise_message(data(), std::move(channel_manager),
                                              std::move(program_logs_up_to_date),
                                              std::move(endpoints));
  } else if (kind == "request:stop-program") {
    co_await program_control::handle_stop_program_message(data(), program_logs_up_to_date,
                                                          std::move(endpoints));
  } else if (kind == "request:start-program") {
    co_await program_control::handle_start_program_message(data(), program_logs_up_to_date,
                                                           std::move(endpoints));
  } else if (kind == "request:remove-program") {
    co_await program_control::handle_remove_program_message(data(), program_logs_up_to_date,
                                                            std::move(endpoints));
  } else if (kind == "request:program-overview") {
    co_await handle_request_program_overview_message(std::move(endpoints));
  } else if (kind == "wireguard:let-latest-config") {
    // Only starts the refresh, so the command is acknowledged while the refresh runs.
    co_await wireguard::handle_request_to_get_latest_wireguard_config(std::move(endpoints));
  } else {
    // An unknown type is only logged. Because its type is a string, the caller still acknowledges
    // it.
    platform::log::error(kTarget, "A message with an unsupported type arrived.");
  }
}

}  // namespace brannix::parts::cc
