#include "parts/cc/cc.hpp"

#include "parts/cc/cc_handler.hpp"
#include "parts/cc/cc_link.hpp"
#include "platform/log.hpp"

namespace brannix::parts::cc {

namespace {
constexpr std::string_view kTarget = "brannix::parts::cc";
}

CommandControl::CommandControl(Endpoints endpoints)
    : config_(), agent_api_(endpoints.api_base_url), endpoints_(std::move(endpoints)) {}

boost::asio::awaitable<platform::Result<void>> CommandControl::initialize(
    platform::Executor pool, cc_global::SharedConnectionMode connection_mode,
    cc_global::SharedFlag program_logs_up_to_date) {
  platform::log::info(kTarget, "Parameter 'c2c_reconnect_time' set to {} seconds",
                      cc_handler::c2c_reconnect_time);
  platform::spawn(pool, "online-state checker",
                  cc_handler::periodically_check_online_state(connection_mode, endpoints_));
  platform::spawn(pool, "command-and-control worker",
                  cc_handler::start_vorn_worker_loop(
                      pool, connection_mode, std::move(program_logs_up_to_date), endpoints_));
  platform::spawn(pool, "program-state reporter",
                  cc_handler::send_program_state_to_cloud(connection_mode, endpoints_));
  co_return platform::Result<void>{};
}

}  // namespace brannix::parts::cc
