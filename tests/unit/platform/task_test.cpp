/*
 * Checks how tasks are started: a task that throws must leave exactly one ERROR log line naming
 * the task and the exception. It must run on the given strand only when started with spawn_on. The
 * fixture sends log lines into a vector for that check. A second test checks that pool_of strips
 * one or two strand layers to give the executor beneath.
 */
#include "platform/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace brannix::platform {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

class TaskSpawn : public testing::Test {
 protected:
  void SetUp() override {
    // Every log line is kept in lines; TearDown drops the sink so no later logging reaches this
    // fixture after it is gone.
    log::set_sink_for_tests([this](std::string_view line) { lines.emplace_back(line); });
    log::install(log::Level::Info);
  }
  void TearDown() override { log::set_sink_for_tests(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(TaskSpawn, ATaskEndedByAnExceptionIsLoggedAndRunsWhereAsked) {
  struct Case {
    const char* name;
    std::function<void(const Strand&, asio::awaitable<void>)> spawner;
    bool on_the_given_strand;
  };
  const std::vector<Case> cases = {
      {"a new strand of the pool",
       [](const Strand& strand, asio::awaitable<void> task) {
         // Only the inner executor is passed, so the task runs on some strand other than the given
         // one, and running_in_this_thread must report false.
         spawn(strand.get_inner_executor(), "failing", std::move(task));
       },
       false},
      {"the given strand",
       [](const Strand& strand, asio::awaitable<void> task) {
         spawn_on(strand, "failing", std::move(task));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    asio::io_context context;
    const Strand strand = asio::make_strand(context);
    bool ran = false;
    bool on_given = false;
    c.spawner(strand,
              [](const Strand& given, bool& ran_out, bool& on_out) -> asio::awaitable<void> {
                ran_out = true;
                on_out = given.running_in_this_thread();
                throw std::runtime_error("boom");
                co_return;
              }(strand, ran, on_given));
    context.run();
    EXPECT_TRUE(ran);
    EXPECT_EQ(on_given, c.on_the_given_strand);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" ERROR: Task failing failed: boom\n"), std::string::npos) << lines[0];
  }
}

TEST(TaskPool, StrandsGiveThePoolUnderThem) {
  asio::io_context context;
  const Executor pool = context.get_executor();
  const Executor pool_strand = asio::make_strand(pool);
  const Executor context_strand = asio::make_strand(context);
  EXPECT_TRUE(pool_of(pool_strand) == pool);
  EXPECT_TRUE(pool_of(context_strand) == pool);
  EXPECT_TRUE(pool_of(pool) == pool);
  EXPECT_FALSE(pool_of(pool_strand) == pool_strand);
  // A task spawned from a task's own strand runs on a strand nested in that one.
  const Executor nested = asio::make_strand(pool_strand);
  EXPECT_TRUE(pool_of(nested) == pool);
}

}  // namespace
}  // namespace brannix::platform
