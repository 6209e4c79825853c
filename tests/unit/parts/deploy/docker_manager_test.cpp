/*
 * Tests DockerManager's container listing and how stop, start and remove find a container, all
 * against a scripted engine server. list_containers keys the engine's listing by each container's
 * first name with its leading slashes removed. Stop and start list first and send a request only
 * when the lookup finds a container. The shared flag changes only after a stop has been sent. A
 * failed listing ends each operation with one log line and leaves the flag as it was.
 */
#include "parts/deploy/docker_manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "parts/log_capture.hpp"
#include "platform/async_mutex.hpp"
#include "platform/engine_server.hpp"
#include "run_to_end.hpp"

namespace brannix::parts::deploy {
namespace {

using testing_support::EngineServer;
using testing_support::json_reply;
using testing_support::LogCapture;
using testing_support::run_to_end;

// The listing an engine may give: the same program behind one and two slashes, a container
// with a second name, one without names and one without a state.
const std::string kListing =
    R"([{"Id":"1","Names":["/p1"],"State":"running","Created":1700000000},)"
    R"({"Id":"2","Names":["//p1"],"State":"exited","Created":1600000000},)"
    R"({"Id":"3","Names":["/web","/web/alias"],"State":"exited"},)"
    R"({"Id":"4","Names":[],"State":"running"},)"
    R"({"Id":"5","Names":["/nostate"]}])";

// None of these tests starts a container, so no log position is written.
DockerManager manager_for(const EngineServer& engine) {
  // The version "1.41" shows up as the "/v1.41/" prefix in the stop path.
  return DockerManager(platform::docker::Client(platform::docker::Settings{
                           engine.endpoint(), std::chrono::seconds(5), "1.41"}),
                       testing::TempDir() + "kvn-unused-log-positions");
}

// Container 1 ("/p1") and container 2 ("//p1") both map to "p1", and the first one listed stays,
// so the entry is running with created 1700000000. The entry with no names and the one with no
// State are dropped, so two entries remain. "web" has no Created, and its second name is not a
// key.
TEST(DockerManagerList, KeysByTheFirstNameAndTheFirstContainerWins) {
  EngineServer engine({json_reply("200 OK", kListing)});
  auto listed = run_to_end(manager_for(engine).list_containers());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at("p1").state, "running");
  EXPECT_EQ(listed->at("p1").created, 1700000000);
  EXPECT_EQ(listed->at("web").state, "exited");
  EXPECT_EQ(listed->at("web").created, std::nullopt);
  EXPECT_FALSE(listed->contains("alias"));
}

TEST(DockerManagerControl, FindsAContainerByAnyOfItsNames) {
  // The listing, then the stop request.
  EngineServer engine({json_reply("200 OK", kListing), {{"HTTP/1.1 204 No Content\r\n\r\n"}}});
  auto flag = std::make_shared<platform::AsyncMutex<bool>>(true);
  // The container is found by its second name, and the stop request carries that name
  // percent-encoded, not the key "web" or the Id "3".
  run_to_end(manager_for(engine).stop_container("web/alias", flag));
  auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 2u);
  // rfind at position 0 tests that the request starts with this line.
  EXPECT_EQ(requests[1].rfind("POST /v1.41/containers/web%2Falias/stop HTTP/1.1\r\n", 0), 0u)
      << requests[1];
  // Nothing holds the mutex, so try_lock succeeds. A sent stop has set the flag to false.
  EXPECT_FALSE(*flag->try_lock().value());
}

// Each call lists once and sends nothing further, so two requests in all, and the flag stays true.
TEST(DockerManagerControl, NothingHappensWithoutAContainer) {
  EngineServer engine({json_reply("200 OK", kListing)});
  auto flag = std::make_shared<platform::AsyncMutex<bool>>(true);
  run_to_end(manager_for(engine).stop_container("ghost", flag));
  (void)run_to_end(manager_for(engine).start_container("ghost", flag));
  EXPECT_EQ(engine.requests().size(), 2u) << "only the two listings";
  EXPECT_TRUE(*flag->try_lock().value());
}

// A failed listing ends remove, stop and start with its own line: it is not taken for a
// program without a container, and neither the flag nor the container is touched.
struct ListingFailureCase {
  const char* name;
  // Wraps each operation, so one test body can drive remove, stop and start alike.
  std::function<boost::asio::awaitable<void>(const DockerManager&, SharedFlag)> operation;
  // What the operation logs ahead of the listing failure.
  std::vector<std::string> before;
};

void PrintTo(const ListingFailureCase& c, std::ostream* out) { *out << c.name; }

class DockerManagerListingFailure : public testing::TestWithParam<ListingFailureCase> {};

TEST_P(DockerManagerListingFailure, LogsOnlyTheFailureAndEnds) {
  // There is only one reply, for the listing. Any later request would find no scripted answer.
  EngineServer engine({json_reply("500 Internal Server Error", R"({"message":"engine trouble"})")});
  auto flag = std::make_shared<platform::AsyncMutex<bool>>(true);
  const LogCapture log;
  run_to_end(GetParam().operation(manager_for(engine), flag));

  auto messages = log.messages();
  // The lines logged before the listing, plus exactly one failure line.
  ASSERT_EQ(messages.size(), GetParam().before.size() + 1) << testing::PrintToString(messages);
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.end() - 1), GetParam().before);
  EXPECT_TRUE(messages.back().starts_with("Could not list the containers: ")) << messages.back();
  EXPECT_NE(messages.back().find("engine trouble"), std::string::npos) << messages.back();
  // No stop, start or remove request follows a failed listing.
  EXPECT_EQ(engine.requests().size(), 1u) << "the listing only";
  EXPECT_TRUE(*flag->try_lock().value());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DockerManagerListingFailure,
    testing::Values(ListingFailureCase{"remove",
                                       [](const DockerManager& manager,
                                          SharedFlag flag) -> boost::asio::awaitable<void> {
                                         (void)co_await manager.remove_container("p",
                                                                                 std::move(flag));
                                       },
                                       {"Attempting to remove container p."}},
                    ListingFailureCase{"stop",
                                       [](const DockerManager& manager,
                                          SharedFlag flag) -> boost::asio::awaitable<void> {
                                         // stop_container returns nothing, so there is no result
                                         // to discard.
                                         co_await manager.stop_container("p", std::move(flag));
                                       },
                                       {}},
                    ListingFailureCase{"start",
                                       [](const DockerManager& manager,
                                          SharedFlag flag) -> boost::asio::awaitable<void> {
                                         (void)co_await manager.start_container("p",
                                                                                std::move(flag));
                                       },
                                       {}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace brannix::parts::deploy
