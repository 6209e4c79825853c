#include "parts/deploy/docker_manager.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/async_mutex.hpp"
#include "platform/engine_server.hpp"
#include "run_to_end.hpp"

namespace brannix::parts::deploy {
namespace {

using testing_support::EngineServer;
using testing_support::json_reply;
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
  return DockerManager(platform::docker::Client(platform::docker::Settings{
                           engine.endpoint(), std::chrono::seconds(5), "1.41"}),
                       testing::TempDir() + "kvn-unused-log-positions");
}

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
  run_to_end(manager_for(engine).stop_container("web/alias", flag));
  auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].rfind("POST /v1.41/containers/web%2Falias/stop HTTP/1.1\r\n", 0), 0u)
      << requests[1];
  EXPECT_FALSE(*flag->try_lock().value());
}

TEST(DockerManagerControl, NothingHappensWithoutAContainer) {
  EngineServer engine({json_reply("200 OK", kListing)});
  auto flag = std::make_shared<platform::AsyncMutex<bool>>(true);
  run_to_end(manager_for(engine).stop_container("ghost", flag));
  (void)run_to_end(manager_for(engine).start_container("ghost", flag));
  EXPECT_EQ(engine.requests().size(), 2u) << "only the two listings";
  EXPECT_TRUE(*flag->try_lock().value());
}

}  // namespace
}  // namespace brannix::parts::deploy
