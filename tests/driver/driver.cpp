// A test driver for the system tests: runs one of the agent's cloud calls from the command line,
// against whatever cloud the build's base address names, and prints its outcome on standard
// output. The calls run exactly as inside the agent, with the agent's logger on standard error.
//
//   brannix-driver programs
//   brannix-driver build-log <build id> <text> info|error
//   brannix-driver build-failed <build id>
//   brannix-driver build-completed <build id>
//   brannix-driver authorize

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "parts/api/add_build_log.hpp"
#include "parts/api/api.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/constants.hpp"
#include "platform/log.hpp"

namespace {

namespace api = brannix::parts::api;
namespace json = brannix::platform::json;

void print(const std::string& text) { std::printf("%s\n", text.c_str()); }

boost::asio::awaitable<int> run(std::vector<std::string> args) {
  const std::string& command = args.at(0);
  if (command == "programs") {
    api::AgentApi agent_api;
    auto programs = co_await agent_api.get_device_programs();
    print(programs ? json::to_text(json::to_value(*programs)) : "none");
    co_return 0;
  }
  if (command == "authorize") {
    auto creds = co_await brannix::parts::cc::cc_handler::authenticate_to_cloud();
    print(creds ? "ok" : "failed");
    co_return 0;
  }
  if (command == "build-log" && args.size() == 4) {
    auto sent = co_await api::add_build_log::add_log_to_build_deployment(args[1], args[2],
                                                                         args[3] == "error");
    print(sent ? "ok" : "error: " + sent.error().message);
    co_return 0;
  }
  if (command == "build-failed" && args.size() == 2) {
    auto sent = co_await api::add_build_log::mark_build_deployment_as_failed(args[1]);
    print(sent ? "ok" : "error: " + sent.error().message);
    co_return 0;
  }
  if (command == "build-completed" && args.size() == 2) {
    auto sent = co_await api::add_build_log::mark_build_deployment_as_completed(args[1]);
    print(sent ? "ok" : "error: " + sent.error().message);
    co_return 0;
  }
  std::fprintf(stderr, "unknown command\n");
  co_return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return 2;
  brannix::platform::log::install(brannix::parts::constants::LOG_FILTER_LEVEL());
  boost::asio::io_context context;
  auto done = boost::asio::co_spawn(context, run(std::vector<std::string>(argv + 1, argv + argc)),
                                    boost::asio::use_future);
  context.run();
  int status = done.get();
  std::fflush(stdout);
  // Pool threads may still be finishing their last post; nothing here needs tearing down.
  std::_Exit(status);
}
