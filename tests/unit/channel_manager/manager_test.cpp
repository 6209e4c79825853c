// The channel manager on a multi-threaded pool like the agent's, with a scripted grant source
// and recording stand-in connections: what initialisation and refreshes open and keep, what
// the keep-alive and message tasks do to the channels, the position files and the log, and that
// their long lock spans never hold a worker thread.

#include "channel_manager/manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel_manager/table.hpp"
#include "parts/log_capture.hpp"
#include "parts/log_store/log_positions.hpp"
#include "platform/interval.hpp"
#include "platform/task.hpp"
#include "recording_connection.hpp"
#include "support/eventually.hpp"

namespace brannix::channel_manager::manager {

// Failure messages show the error as the log would.
void PrintTo(const ChannelProviderErr& error, std::ostream* out) { *out << error.debug(); }

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using api_response::ChannelGrant;
using parts::log_store::LogPositions;
using platform::websocket::Frame;
using platform::websocket::FrameKind;
using testing_support::eventually;
using testing_support::LogCapture;
using testing_support::RecordingConnection;
using Clock = std::chrono::steady_clock;

// Blocks the test thread, never a pool worker, for at most testing_support::patience(). A
// coroutine that never delivers then fails the test with an exception instead of hanging it; get()
// also rethrows anything stored in the future.
template <class T>
T wait(std::future<T>& future) {
  if (future.wait_for(testing_support::patience()) != std::future_status::ready)
    throw std::runtime_error("nothing arrived in time");
  return future.get();
}

using Grants = std::optional<std::vector<ChannelGrant>>;

// Parameters come name-first, but the aggregate takes the address first and then the {type,
// program id} pair. The type defaults to the one kind the manager accepts, so cases only spell it
// out to test refusals.
ChannelGrant grant(std::string name, std::string url, std::string program_id,
                   std::string type = std::string(kProgramLogChannelType)) {
  return ChannelGrant{std::move(url), std::move(name), {std::move(type), std::move(program_id)}};
}

// Passed as `allowed` so that no provider call ever waits, and to allow() to release every waiting
// call.
constexpr auto kUnlimited = std::numeric_limits<std::size_t>::max();

// Answers with the scripted replies in turn and with the last one for ever after. Only the
// first `allowed` calls are answered; later ones wait until allow() lets them through, so a
// test can look at the manager between two of them.
class ScriptedProvider final : public ChannelApiProvider {
 public:
  ScriptedProvider(std::vector<Grants> replies, std::size_t allowed)
      : replies_(std::move(replies)), allowed_(allowed) {}

  // Calls begun, the waiting ones included.
  [[nodiscard]] std::size_t calls() const { return calls_.load(); }
  // Raising the limit lets waiting calls through at their next 1 ms poll. Calls that were already
  // answered are unaffected by a later lower value.
  void allow(std::size_t calls) { allowed_ = calls; }

  // Each call takes its number from calls_ before it waits, so calls are numbered in the order
  // they begin and calls() counts the waiting ones too. With allowed = 1, call 0 is answered at
  // once and call 1 polls until allow(). The index is clamped to the last reply, so with two
  // replies calls 1, 2, 3… all get replies[1].
  asio::awaitable<Grants> get_channel_grants() override {
    const std::size_t call = calls_++;
    while (call >= allowed_.load()) co_await platform::sleep_for(1ms);
    co_return replies_.at(std::min(call, replies_.size() - 1));
  }

 private:
  const std::vector<Grants> replies_;
  // Atomic because allow() runs on the test thread while the polling loop reads it on a pool
  // worker.
  std::atomic<std::size_t> allowed_;
  std::atomic<std::size_t> calls_{0};
};

// The error text the fake network reports for refused addresses; the cases expect it verbatim
// inside ChannelProviderErr and in logged lines.
constexpr std::string_view kRefused = "Connection refused (os error 111)";
// The one address nothing answers.
const std::string kRefusedUrl = "ws://refused";

// Opens recording connections in place of the network: records every address asked for,
// refuses the addresses it is told to, and hands out the connection a test prepared for an
// address before making fresh ones.
class FakeNetwork {
 public:
  void refuse(std::string url) {
    // One mutex guards all of State, because the manager opens connections on pool workers while
    // the test thread reads the records.
    std::lock_guard lock(state_->mutex);
    state_->refused.insert(std::move(url));
  }
  // The connection the next attempt on `url` gets.
  std::shared_ptr<RecordingConnection> prepare(const std::string& url) {
    std::lock_guard lock(state_->mutex);
    // Replaces any connection prepared earlier for the same address. Only the next attempt on
    // `url` receives it; open() takes it out of the map.
    return state_->prepared[url] = std::make_shared<RecordingConnection>();
  }
  // Returns a copy, so the test can compare it while the pool goes on connecting.
  [[nodiscard]] std::vector<std::string> attempts() const {
    std::lock_guard lock(state_->mutex);
    return state_->attempts;
  }
  // Every connection handed out for `url`, oldest first, or an empty vector. Refused attempts
  // never appear here, only in attempts().
  [[nodiscard]] std::vector<std::shared_ptr<RecordingConnection>> opened(
      const std::string& url) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->opened.find(url);
    return found == state_->opened.end() ? std::vector<std::shared_ptr<RecordingConnection>>{}
                                         : found->second;
  }

  [[nodiscard]] Connector connector() const {
    // Captures the shared State rather than `this`, so the connector keeps the records alive for
    // as long as the manager holds a copy.
    return [state = state_](std::string url) { return open(state, std::move(url)); };
  }

 private:
  struct State {
    std::mutex mutex;
    std::set<std::string> refused;
    std::map<std::string, std::shared_ptr<RecordingConnection>> prepared;
    std::vector<std::string> attempts;
    std::map<std::string, std::vector<std::shared_ptr<RecordingConnection>>> opened;
  };

  // Records the attempt before checking refusal, so a refused address shows in attempts() but
  // never in opened(). std::exchange leaves a null entry behind, so only the first attempt after
  // prepare() gets the prepared connection. Later attempts on that address get fresh ones.
  static asio::awaitable<platform::Result<std::shared_ptr<platform::websocket::Connection>>> open(
      std::shared_ptr<State> state, std::string url) {
    std::lock_guard lock(state->mutex);
    state->attempts.push_back(url);
    if (state->refused.contains(url)) {
      co_return platform::make_error(platform::ErrorKind::ConnectionRefused, std::string(kRefused));
    }
    auto connection = std::exchange(state->prepared[url], nullptr);
    if (!connection) connection = std::make_shared<RecordingConnection>();
    state->opened[url].push_back(connection);
    // The manager sees only the base Connection. The test keeps the RecordingConnection in
    // `opened` so it can inspect pings, reads and drops.
    co_return std::shared_ptr<platform::websocket::Connection>(connection);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Channel name → program id.
using Stored = std::map<std::string, std::string>;

// A snapshot of one channel, copied out under its lock so the test can compare it after the locks
// are gone.
struct Seen {
  std::string program_id;
  std::uint16_t pings = 0;
};

// The exact log line a keep-alive pass writes for a single channel: a newline, then the heading
// row and one row.
std::string keep_alive_table(const std::string& name, int pings) {
  return "\n" + table::draw({{"Channel", "Pings in flight"}, {name, std::to_string(pings)}});
}

// Drawn tables start with a "+" border, so the leading newline plus "+" tells keep-alive tables
// apart from every other logged line.
bool is_table(const std::string& message) { return message.starts_with("\n+"); }

// The periods of the tasks, short enough for a unit test; cases lengthen what they must.
constexpr Pauses kQuick{.refresh = 10ms,
                        .keep_alive = 10ms,
                        .reposition = 10ms,
                        .read_window = 2ms,
                        .sweep = 1ms,
                        .chunk = 1ms};
// A keep-alive that never comes within a test, for tests about refreshes and reads.
constexpr auto kNever = std::chrono::milliseconds(std::chrono::hours(1));

class ChannelManagerTest : public testing::Test {
 protected:
  ChannelManagerTest() {
    // mkdtemp fills in the trailing X's inside the buffer and creates the directory, giving each
    // test a fresh place for position files.
    std::string pattern = (std::filesystem::temp_directory_path() / "kvn-channels-XXXXXX").string();
    directory_ = ::mkdtemp(pattern.data());
    // Every test refuses the same one address, so cases can name kRefusedUrl to provoke a
    // connection failure.
    network_.refuse(kRefusedUrl);
  }

  // The body runs before any member is destroyed, so the pool has stopped before manager_, the
  // network and the provider go away. The tasks hold raw pointers into them.
  ~ChannelManagerTest() override {
    // The tasks never end: their pool stops first, so nothing runs while the rest goes away.
    if (pool_) {
      pool_->stop();
      pool_->join();
    }
    std::filesystem::remove_all(directory_);
  }

  // Only the first call counts. A test that wants a single worker must call start_pool(1) before
  // anything that calls start_pool() with the default.
  void start_pool(int threads = 4) {
    if (pool_) return;
    // A blocking-pool thread may still post to the pool after it has stopped: it is stopped
    // and kept, never destroyed.
    static auto* pools = new std::vector<asio::thread_pool*>;
    // The vector and its pools are intentionally never freed, so a late post from a blocking-pool
    // thread always finds a live pool.
    pools->push_back(new asio::thread_pool(static_cast<std::size_t>(threads)));
    pool_ = pools->back();
  }
  [[nodiscard]] platform::Executor executor() const { return pool_->get_executor(); }

  // Starts a task on the pool that, like the agent's own tasks, never ends. Asio frees a
  // finished task's strand behind a memory fence that ThreadSanitizer does not follow, so a
  // task ending on one worker right after another thread let go of its strand would be
  // reported as a race.
  void spawn(std::string name, asio::awaitable<void> task) {
    // The wrapper awaits the real body and then sleeps for an hour, so a task spawned here
    // outlives any test unless the pool stops first.
    platform::spawn(executor(), std::move(name),
                    [](asio::awaitable<void> body) -> asio::awaitable<void> {
                      co_await std::move(body);
                      co_await platform::sleep_for(kNever);
                    }(std::move(task)));
  }

  // Builds the manager on the pool and starts its initialisation there.
  std::future<ChannelResult<>> start_initialize(std::vector<Grants> replies,
                                                std::size_t answered = kUnlimited) {
    start_pool();
    provider_ = std::make_shared<ScriptedProvider>(std::move(replies), answered);
    // The manager copies pauses_ now, so a test changes pauses_ before this call. `answered` is
    // how many grant calls are served at once: 1 serves only the initialisation's own call and
    // holds every refresh.
    manager_.emplace(executor(), provider_, directory_.string(), network_.connector(), pauses_);
    // Shared with the coroutine, which may set the value after this function has returned the
    // future.
    auto result = std::make_shared<std::promise<ChannelResult<>>>();
    auto done = result->get_future();
    spawn("initialize",
          [](ChannelManager* self, parts::SharedFlag cell,
             std::shared_ptr<std::promise<ChannelResult<>>> out) -> asio::awaitable<void> {
            // The manager is passed as a raw pointer; it lives in manager_, which the destructor
            // only releases after the pool has been joined.
            out->set_value(co_await self->initialize(std::move(cell)));
          }(&*manager_, flag_, result));
    return done;
  }
  // Starts the initialisation and blocks until its result arrives.
  ChannelResult<> initialize(std::vector<Grants> replies, std::size_t answered = kUnlimited) {
    auto done = start_initialize(std::move(replies), answered);
    return wait(done);
  }

  // The test's own place in a lock's queue, granted on the pool.
  template <class T>
  std::future<typename platform::AsyncMutex<T>::Guard> lock_later(platform::AsyncMutex<T>& cell) {
    using Guard = typename platform::AsyncMutex<T>::Guard;
    auto promise = std::make_shared<std::promise<Guard>>();
    auto taken = promise->get_future();
    // The handler is bound to the pool's executor, so the grant happens on a worker like any other
    // lock holder's. The guard it moves into the future keeps the lock until the test resets or
    // drops it.
    cell.lock(asio::bind_executor(executor(), [promise](boost::system::error_code, Guard guard) {
      promise->set_value(std::move(guard));
    }));
    return taken;
  }
  template <class T>
  typename platform::AsyncMutex<T>::Guard lock_now(platform::AsyncMutex<T>& cell) {
    // Waiting happens on the test thread; the workers stay free to run whatever holds the lock.
    auto taken = lock_later(cell);
    return wait(taken);
  }

  // What the map holds, taken as any of the manager's users would: the map, then each channel.
  std::map<std::string, Seen> channels() {
    std::map<std::string, Seen> seen;
    auto map = lock_now(*manager_->channels());
    for (const auto& [name, cell] : *map) {
      auto socket = lock_now(*cell);
      seen[name] = Seen{socket->program_id, socket->pings_in_flight};
    }
    return seen;
  }
  Stored stored() {
    Stored out;
    for (const auto& [name, seen] : channels()) out[name] = seen.program_id;
    return out;
  }

  // Counts exact matches only; a line that merely contains `message` is not counted.
  [[nodiscard]] std::size_t count(const std::string& message) const {
    const auto all = log_.messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }

  // A missing or unreadable position file fails the test with its load error and reads as false.
  bool refresh_tailing(const std::string& program_id) {
    auto loaded = LogPositions::load(program_id, directory_.string());
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded && loaded->refresh_tailing;
  }

  LogCapture log_;
  Pauses pauses_ = kQuick;
  FakeNetwork network_;
  // Starts raised, so a test can see the manager clearing it.
  parts::SharedFlag flag_ = std::make_shared<platform::AsyncMutex<bool>>(true);
  std::shared_ptr<ScriptedProvider> provider_;
  std::filesystem::path directory_;
  std::optional<ChannelManager> manager_;

 private:
  asio::thread_pool* pool_ = nullptr;
};

// --- initialisation ---

struct InitializeCase {
  std::string name;
  // The first reply is the initialisation's; the refreshes get the others, the last for ever.
  std::vector<Grants> replies;
  // Set only when the initialisation is expected to fail, and then with exactly this kind and
  // text.
  std::optional<ChannelProviderErr> error;
  // Connection attempts of the initialisation, in order, and the channels it leaves.
  std::vector<std::string> attempts;
  Stored stored;
  // Once refreshes have run: what is stored, and every address ever tried.
  Stored refreshed;
  std::set<std::string> ever_tried;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const InitializeCase& c, std::ostream* out) { *out << c.name; }

class Initialize : public ChannelManagerTest, public testing::WithParamInterface<InitializeCase> {};

// Calls 0, 1 and 2 having begun means the initialisation and at least two refreshes have started,
// with the last reply repeating for every refresh after the scripted ones. Initialisation runs
// whether or not it fails. The test still expects the refreshes and keep-alive passes to run after
// a failed initialisation.
TEST_P(Initialize, OpensTheGrantsInOrderAndStartsTheTasksWhateverTheOutcome) {
  const InitializeCase& c = GetParam();
  // A first keep-alive pass comes soon, but no silent channel is removed while the test looks.
  pauses_.keep_alive = 100ms;
  // The refreshes wait until the test has seen what the initialisation alone did.
  const auto result = initialize(c.replies, 1);

  if (c.error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.error);
  } else {
    EXPECT_TRUE(result.has_value()) << result.error().debug();
  }
  // Only the initialisation has connected at this point, because every refresh is still held in
  // the provider.
  EXPECT_EQ(network_.attempts(), c.attempts);
  EXPECT_EQ(stored(), c.stored);

  provider_->allow(kUnlimited);
  EXPECT_TRUE(eventually([&] { return provider_->calls() >= 3; })) << "no refresh runs";
  EXPECT_TRUE(eventually([&] { return stored() == c.refreshed; }));
  const auto attempts = network_.attempts();
  // Compared as a set, because refreshes may repeat attempts (the refused address is retried each
  // time) and only which addresses were reached matters here.
  EXPECT_EQ(std::set<std::string>(attempts.begin(), attempts.end()), c.ever_tried);
  EXPECT_TRUE(eventually([&] {
    const auto messages = log_.messages();
    return std::any_of(messages.begin(), messages.end(), is_table);
  })) << "no keep-alive pass runs";
}

// The kind and text a missing grant list is expected to produce.
const ChannelProviderErr kNoGrants{ChannelProviderErrKind::NoGrants, "No channel grants found."};

INSTANTIATE_TEST_SUITE_P(
    ChannelManager, Initialize,
    testing::Values(
        InitializeCase{"EmptyListSucceedsWithNoChannels",
                       {std::vector<ChannelGrant>{}},
                       std::nullopt,
                       {},
                       {},
                       {},
                       {}},
        InitializeCase{"NoListGivesNoGrantsAndALaterRefreshAddsTheChannels",
                       {std::nullopt, std::vector{grant("late", "ws://late", "p-late")}},
                       kNoGrants,
                       {},
                       {},
                       {{"late", "p-late"}},
                       {"ws://late"}},
        InitializeCase{
            "FailureAtTheSecondOfThreeKeepsTheFirstAndNeverTriesTheThird",
            {std::vector{grant("one", "ws://one", "p1"), grant("two", kRefusedUrl, "p2"),
                         grant("three", "ws://three", "p3")}},
            ChannelProviderErr{ChannelProviderErrKind::WebSocketConnErr, std::string(kRefused)},
            {"ws://one", kRefusedUrl},
            {{"one", "p1"}},
            {{"one", "p1"}},
            {"ws://one", kRefusedUrl}},
        InitializeCase{"TypeInAnotherCaseIsRefused",
                       {std::vector{grant("odd", "ws://odd", "p", "Program-log-channel")}},
                       ChannelProviderErr{ChannelProviderErrKind::UnknownWebSocketTypeReturned,
                                          "Program-log-channel"},
                       {},
                       {},
                       {},
                       {}},
        InitializeCase{"TypeWithATrailingBlankIsRefused",
                       {std::vector{grant("odd", "ws://odd", "p", "program-log-channel ")}},
                       ChannelProviderErr{ChannelProviderErrKind::UnknownWebSocketTypeReturned,
                                          "program-log-channel "},
                       {},
                       {},
                       {},
                       {}}),
    [](const auto& case_info) { return case_info.param.name; });

// Holding the flag makes each clearing by the initialisation queue behind the test; waiting() == 1
// says the manager has reached a clearing and is parked there.
TEST_F(ChannelManagerTest, TwoStartUpGrantsUnderOneNameBothConnectAndTheSecondStays) {
  pauses_.keep_alive = kNever;
  start_pool();
  // Each clearing of the flag waits behind the test, which looks at the map meanwhile.
  auto held = lock_now(*flag_);
  auto done = start_initialize(
      {std::vector{grant("twin", "ws://first", "p1"), grant("twin", "ws://second", "p2")}});

  ASSERT_TRUE(eventually([&] { return flag_->waiting() == 1; }));
  EXPECT_EQ(network_.attempts(), std::vector<std::string>{"ws://first"});
  EXPECT_EQ(stored(), (Stored{{"twin", "p1"}}));
  // The test queues its own place before letting go, so it gets the flag right after the first
  // clearing and before the second channel's clearing.
  auto next = lock_later(*flag_);
  held.reset();
  auto between = wait(next);
  EXPECT_FALSE(*between) << "the first channel clears the flag";
  *between = true;

  ASSERT_TRUE(eventually([&] { return flag_->waiting() == 1; }));
  EXPECT_EQ(network_.attempts(), (std::vector<std::string>{"ws://first", "ws://second"}));
  // Unlike a refresh, the initialisation replaces a channel whose name is already present, and
  // lets the first connection go.
  EXPECT_EQ(stored(), (Stored{{"twin", "p2"}}));
  EXPECT_TRUE(network_.opened("ws://first").at(0)->dropped()) << "the replaced one is let go";
  EXPECT_FALSE(network_.opened("ws://second").at(0)->dropped());
  between.reset();

  const auto result = wait(done);
  EXPECT_TRUE(result.has_value()) << result.error().debug();
  // The flag is read only after the initialisation has returned, so both clearings have happened.
  EXPECT_FALSE(*lock_now(*flag_)) << "the second channel clears the flag again";
}

// --- refreshes ---

struct RefreshCase {
  std::string name;
  std::vector<ChannelGrant> initial;
  // Three refreshes, the last reply repeated.
  std::vector<Grants> refreshes;
  // The channels left after three refreshes, as name → program id.
  Stored stored;
  // Connection attempts per address, the initialisation's included.
  std::map<std::string, int> attempts;
  // Every line the refreshes log, and how many times.
  std::map<std::string, int> logged;
  // Whether the refreshes clear the flag.
  bool cleared = false;
};

void PrintTo(const RefreshCase& c, std::ostream* out) { *out << c.name; }

class Refresh : public ChannelManagerTest, public testing::WithParamInterface<RefreshCase> {};

// The replies are padded to four: one initial and three refresh replies. With a single refresh
// reply r this gives [initial, r, r, r], and the clamped index keeps serving r after that.
TEST_P(Refresh, AddsOnlyWhatIsNotManagedAndRemovesNothing) {
  const RefreshCase& c = GetParam();
  pauses_.keep_alive = kNever;
  std::vector<Grants> replies{c.initial};
  replies.insert(replies.end(), c.refreshes.begin(), c.refreshes.end());
  while (replies.size() < 4) replies.push_back(replies.back());
  // The refreshes wait until the test has raised the flag again.
  const auto initialized = initialize(replies, 1);
  ASSERT_TRUE(initialized.has_value()) << initialized.error().debug();
  *lock_now(*flag_) = true;
  // The fourth refresh waits for ever, so exactly three have run once it has begun.
  provider_->allow(4);
  // allow(4) answers calls 0 to 3, and call 4 parks for good. Five calls begun therefore means the
  // third refresh has finished before the fourth began.
  ASSERT_TRUE(eventually([&] { return provider_->calls() == 5; }));

  EXPECT_EQ(stored(), c.stored);
  std::map<std::string, int> attempts;
  for (const auto& url : network_.attempts()) ++attempts[url];
  EXPECT_EQ(attempts, c.attempts);
  std::map<std::string, int> logged;
  // Only these two kinds of line are compared, so the keep-alive and other output doesn't affect
  // the case.
  for (const auto& message : log_.messages()) {
    if (message.starts_with("New channel with name ") ||
        message.starts_with("Failed to update managed channels: "))
      ++logged[message];
  }
  EXPECT_EQ(logged, c.logged);
  // A dropped connection would mean a refresh let a channel go; the cases expect every connection
  // ever opened to stay.
  for (const auto& [url, count] : attempts) {
    for (const auto& connection : network_.opened(url))
      EXPECT_FALSE(connection->dropped()) << url << ": a refresh never lets a channel go";
  }
  // A false flag means a refresh cleared it.
  EXPECT_EQ(*lock_now(*flag_), !c.cleared);
}

// The announcement a refresh logs for each grant whose name isn't yet managed. It comes before the
// connection attempt.
std::string announced(const std::string& name) {
  return "New channel with name " + name + " discovered. Adding to managed list.";
}

// In the type and refused cases, the line is announced and the refresh fails on every one of the
// three refreshes. The grant after it is never reached, so "new" is never announced or opened. In
// the twin case the first grant is added and the second is skipped within the same refresh. Only
// grants with new names open connections, so a changed address for "old" is never dialled.
INSTANTIATE_TEST_SUITE_P(
    ChannelManager, Refresh,
    testing::Values(
        RefreshCase{
            "NewGrantIsAnnouncedAndAdded",
            {grant("old", "ws://old", "p-old")},
            {std::vector{grant("old", "ws://old", "p-old"), grant("new", "ws://new", "p-new")}},
            {{"old", "p-old"}, {"new", "p-new"}},
            {{"ws://old", 1}, {"ws://new", 1}},
            {{announced("new"), 1}},
            true},
        RefreshCase{"KnownNameKeepsItsChannelWhenItsAddressChanges",
                    {grant("old", "ws://old", "p-old")},
                    {std::vector{grant("old", "ws://moved", "p-moved")}},
                    {{"old", "p-old"}},
                    {{"ws://old", 1}},
                    {}},
        RefreshCase{"VanishedGrantKeepsItsChannel",
                    {grant("old", "ws://old", "p-old")},
                    {std::vector<ChannelGrant>{}},
                    {{"old", "p-old"}},
                    {{"ws://old", 1}},
                    {}},
        RefreshCase{
            "MissingListIsLoggedAndChangesNothing",
            {grant("old", "ws://old", "p-old")},
            {std::nullopt},
            {{"old", "p-old"}},
            {{"ws://old", 1}},
            {{"Failed to update managed channels: No channel grants: No channel grants found.",
              3}}},
        RefreshCase{"GrantOfAnotherTypeBlocksTheGrantsAfterItOnEveryRefresh",
                    {},
                    {std::vector{grant("odd", "ws://odd", "p-odd", "Program-log-channel"),
                                 grant("new", "ws://new", "p-new")}},
                    {},
                    {},
                    {{announced("odd"), 3},
                     {"Failed to update managed channels: Unknown type of web socket returned: "
                      "Program-log-channel",
                      3}}},
        RefreshCase{
            "RefusedConnectionBlocksTheGrantsAfterItOnEveryRefresh",
            {},
            {std::vector{grant("down", kRefusedUrl, "p-down"), grant("new", "ws://new", "p-new")}},
            {},
            {{kRefusedUrl, 3}},
            {{announced("down"), 3},
             {"Failed to update managed channels: WebSocket connection failed: " +
                  std::string(kRefused),
              3}}},
        RefreshCase{
            "TwoGrantsUnderOneNameAreAddedOnce",
            {},
            {std::vector{grant("twin", "ws://first", "p1"), grant("twin", "ws://second", "p2")}},
            {{"twin", "p1"}},
            {{"ws://first", 1}},
            {{announced("twin"), 1}},
            true}),
    [](const auto& case_info) { return case_info.param.name; });

// --- keep-alive ---

TEST_F(ChannelManagerTest, SilentChannelIsMarkedTwiceThenRemovedAndAddedAgainByARefresh) {
  // Pings are never answered here. Keep-alive passes every 10 ms show 0, 1, 2 and 3 pings in
  // flight, then the channel is removed. Each refresh grants it again, which opens a second
  // connection.
  const std::string name = "program-log-channel-p-silent";
  const std::string removal =
      "Channel '" + name + "' failed to respond after 3 pings. Removing it.";
  const std::string mark = "Instructed to re-position the logs for program_id p-silent";
  ASSERT_TRUE(initialize({std::vector{grant(name, "ws://silent", "p-silent")}}).has_value());

  // The second connection is the refresh re-adding the removed channel.
  ASSERT_TRUE(eventually([&] { return network_.opened("ws://silent").size() == 2; }));
  // The table is searched only after the removal line, so it is the re-added channel's zero count
  // that is found.
  ASSERT_TRUE(eventually([&] {
    const auto messages = log_.messages();
    const auto removed = std::find(messages.begin(), messages.end(), removal);
    return std::find(removed, messages.end(), keep_alive_table(name, 0)) != messages.end();
  })) << "the channel comes back with no pings in flight";

  const auto messages = log_.messages();
  const auto removed = std::find(messages.begin(), messages.end(), removal);
  std::vector<std::string> tables;
  // Only tables logged before the removal show the first connection's growing count.
  std::copy_if(messages.begin(), removed, std::back_inserter(tables), is_table);
  EXPECT_EQ(tables, (std::vector{keep_alive_table(name, 0), keep_alive_table(name, 1),
                                 keep_alive_table(name, 2), keep_alive_table(name, 3)}));
  // The re-position line is expected exactly twice before the removal, and the position file is
  // expected to be marked for tailing refresh afterwards.
  EXPECT_EQ(std::count(messages.begin(), removed, mark), 2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), removal), 1);
  const auto first = network_.opened("ws://silent").at(0);
  EXPECT_TRUE(first->dropped());
  EXPECT_EQ(first->pings(), 3) << "no ping once three are unanswered";
  EXPECT_TRUE(refresh_tailing("p-silent"));
}

TEST_F(ChannelManagerTest, ChannelWhosePingFailsIsRemovedWithoutALine) {
  const std::string name = "program-log-channel-p-broken";
  // Failing pings are set on the prepared connection, before the manager can open it.
  network_.prepare("ws://broken")->fail_pings(true);
  // Later refreshes no longer grant it, so nothing brings it back.
  ASSERT_TRUE(
      initialize({std::vector{grant(name, "ws://broken", "p-broken")}, std::vector<ChannelGrant>{}})
          .has_value());

  ASSERT_TRUE(eventually([&] { return network_.opened("ws://broken").at(0)->dropped(); }));
  // The pass that removed it has ended once the next one begins.
  const auto passes = count("Pinging program channels.");
  ASSERT_TRUE(eventually([&] { return count("Pinging program channels.") > passes; }));
  EXPECT_TRUE(channels().empty());
  for (const auto& message : log_.messages()) {
    // Tables are skipped, since a pass before the removal may list the channel; no other line may
    // name it.
    if (!is_table(message)) {
      EXPECT_EQ(message.find(name), std::string::npos) << message;
    }
  }
}

TEST_F(ChannelManagerTest, RepositionPauseHoldsTheMapButNoWorker) {
  const std::string name = "program-log-channel-p-slow";
  // With one worker and a 600 ms re-position pause, this checks whether the pause occupies that
  // worker.
  pauses_.reposition = 600ms;
  start_pool(1);
  // Shared with tasks that outlive the test's body.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  // The ticker counts 1 ms sleeps. Its count only advances while the single worker is free to
  // resume it.
  spawn("ticker", [](std::shared_ptr<std::atomic<int>> counter) -> asio::awaitable<void> {
    for (;;) {
      co_await platform::sleep_for(1ms);
      ++*counter;
    }
  }(ticks));
  ASSERT_TRUE(initialize({std::vector{grant(name, "ws://slow", "p-slow")}}).has_value());

  // The first re-position line means the pause has begun.
  ASSERT_TRUE(eventually(
      [&] { return count("Instructed to re-position the logs for program_id p-slow") == 1; }));
  const int before = ticks->load();
  struct Reached {
    // The ticker's count when the map lock was granted.
    int ticks = 0;
    // Stays −1 if the channel isn't in the map when the lock is granted.
    int pings = -1;
  };
  auto reached = std::make_shared<std::promise<Reached>>();
  auto got = reached->get_future();
  spawn("map waiter",
        [](SharedChannels channels, std::string channel, std::shared_ptr<std::atomic<int>> counter,
           std::shared_ptr<std::promise<Reached>> out) -> asio::awaitable<void> {
          auto map = co_await channels->lock();
          // Taken right after the map lock is granted, so the difference from `before` measures
          // how much the worker ran in between.
          Reached seen{counter->load()};
          // The channel lock is taken while the map is still held, in the same order the manager
          // uses.
          if (auto found = map->find(channel); found != map->end())
            seen.pings = (co_await found->second->lock())->pings_in_flight;
          out->set_value(seen);
        }(manager_->channels(), name, ticks, reached));

  const Reached seen = wait(got);
  // The channel is expected present with two pings in flight when the map lock is granted.
  EXPECT_EQ(seen.pings, 2) << "the map was free before the pause ended";
  // 20 ticks need the worker to have resumed the ticker at least 20 times during the pause.
  EXPECT_GE(seen.ticks - before, 20) << "the only worker was held through the pause";
}

// --- messages ---

struct MessageCase {
  std::string name;
  // None: the connection ends instead.
  std::optional<Frame> frame;
  std::uint16_t pings;
  bool refresh_tailing;
  bool unsupported;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class Messages : public ChannelManagerTest, public testing::WithParamInterface<MessageCase> {};

TEST_P(Messages, AnyFrameIsASignOfLifeAndATextFrameAnAcknowledgement) {
  const MessageCase& c = GetParam();
  const std::string name = "program-log-channel-p-read";
  const std::string unsupported = "Unsupported message type received on channel " + name + ".";
  pauses_.keep_alive = kNever;
  // The position file is marked beforehand, so a text frame's clearing of the mark can be seen.
  LogPositions marked = LogPositions::create();
  marked.refresh_tailing = true;
  ASSERT_TRUE(marked.save("p-read", directory_.string()));
  auto connection = network_.prepare("ws://read");
  ASSERT_TRUE(initialize({std::vector{grant(name, "ws://read", "p-read")}}).has_value());

  int reads = 0;
  {
    // Both locks are held while pings are set and the frame is queued, so the channel's reader
    // can't act on the frame before pings_in_flight is 2.
    auto map = lock_now(*manager_->channels());
    auto socket = lock_now(*map->at(name));
    socket->pings_in_flight = 2;
    reads = connection->reads();
    if (c.frame) {
      connection->queue(*c.frame);
    } else {
      connection->drop();
    }
  }
  // The read after the one that took the frame begins once that one is handled.
  ASSERT_TRUE(eventually([&] { return connection->reads() >= reads + 2; }));

  // Pings drop from 2 to 0 for every frame kind; only an ended stream leaves them at 2.
  EXPECT_EQ(channels().at(name).pings, c.pings);
  EXPECT_EQ(refresh_tailing("p-read"), c.refresh_tailing);
  EXPECT_EQ(count(unsupported), c.unsupported ? 1U : 0U);
}

// Text clears both the pings and the tailing mark. Pong clears only the pings. Binary and close
// frames also clear the pings and log one "unsupported" line each. The file's mark survives every
// case but text.
INSTANTIATE_TEST_SUITE_P(
    ChannelManager, Messages,
    testing::Values(MessageCase{"TextClearsTheCountAndRefreshTailing", Frame{FrameKind::Text, "{}"},
                                0, false, false},
                    MessageCase{"PongClearsTheCountOnly", Frame{FrameKind::Pong, ""}, 0, true,
                                false},
                    MessageCase{"BinaryClearsTheCountAndIsReported",
                                Frame{FrameKind::Binary, "\x01"}, 0, true, true},
                    MessageCase{"CloseClearsTheCountAndIsReported", Frame{FrameKind::Close, "bye"},
                                0, true, true},
                    MessageCase{"EndedStreamLeavesTheCount", std::nullopt, 2, true, false}),
    [](const auto& case_info) { return case_info.param.name; });

// --- the keep-alive table ---

struct TableCase {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  std::string drawn;
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

class Table : public testing::TestWithParam<TableCase> {};

// Each border has the widest cell's width plus two dashes, for the blank on each side. The heading
// "Channel" is 7 code points wide, so its border has 9 dashes. "kanał-żółw" is 10 code points but
// 14 bytes in UTF-8, and it gets 12 dashes, so widths count code points. A row with fewer cells is
// padded with blank cells to the widest row.
TEST_P(Table, PadsEveryColumnToItsWidestCell) {
  EXPECT_EQ(table::draw(GetParam().rows), GetParam().drawn);
}

INSTANTIATE_TEST_SUITE_P(
    ChannelManager, Table,
    testing::Values(TableCase{"HeadingAlone",
                              {{"Channel", "Pings in flight"}},
                              "+---------+-----------------+\n"
                              "| Channel | Pings in flight |\n"
                              "+---------+-----------------+"},
                    TableCase{"WiderNameWidensItsColumn",
                              {{"Channel", "Pings in flight"}, {"program-log-channel-p1", "3"}},
                              "+------------------------+-----------------+\n"
                              "| Channel                | Pings in flight |\n"
                              "+------------------------+-----------------+\n"
                              "| program-log-channel-p1 | 3               |\n"
                              "+------------------------+-----------------+"},
                    TableCase{"WidthCountsCodePointsNotBytes",
                              {{"Channel", "Pings in flight"}, {"kanał-żółw", "1"}},
                              "+------------+-----------------+\n"
                              "| Channel    | Pings in flight |\n"
                              "+------------+-----------------+\n"
                              "| kanał-żółw | 1               |\n"
                              "+------------+-----------------+"},
                    TableCase{"ShortRowIsFilledWithEmptyCells",
                              {{"a", "b"}, {"c"}},
                              "+---+---+\n"
                              "| a | b |\n"
                              "+---+---+\n"
                              "| c |   |\n"
                              "+---+---+"}),
    [](const auto& case_info) { return case_info.param.name; });

// --- the error's forms ---

struct ErrorCase {
  ChannelProviderErrKind kind;
  std::string text;
  std::string display;
  std::string debug;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.debug; }

class ErrorForms : public testing::TestWithParam<ErrorCase> {};

// display() joins a fixed prefix for each kind with the raw text. debug() gives the kind's name
// and the text in quotes. The last case shows that only debug() escapes quotes, backslashes,
// newlines and tabs; display() keeps them as they are.
TEST_P(ErrorForms, DisplayIsThePrefixAndTheTextDebugTheVariantAndTheQuotedText) {
  const ChannelProviderErr error{GetParam().kind, GetParam().text};
  EXPECT_EQ(error.display(), GetParam().display);
  EXPECT_EQ(error.debug(), GetParam().debug);
}

INSTANTIATE_TEST_SUITE_P(
    ChannelManager, ErrorForms,
    testing::Values(
        ErrorCase{ChannelProviderErrKind::WebSocketConnErr, "Connection refused",
                  "WebSocket connection failed: Connection refused",
                  R"(WebSocketConnErr("Connection refused"))"},
        ErrorCase{ChannelProviderErrKind::UnknownWebSocketTypeReturned, "Program-log-channel",
                  "Unknown type of web socket returned: Program-log-channel",
                  R"(UnknownWebSocketTypeReturned("Program-log-channel"))"},
        ErrorCase{ChannelProviderErrKind::CannotSendMsgErr, "Broken pipe",
                  "Cannot send message: Broken pipe", R"(CannotSendMsgErr("Broken pipe"))"},
        ErrorCase{ChannelProviderErrKind::NoChannelFound, "p1",
                  "No channel found for the given parameter: p1", R"(NoChannelFound("p1"))"},
        ErrorCase{ChannelProviderErrKind::NoGrants, "No channel grants found.",
                  "No channel grants: No channel grants found.",
                  R"(NoGrants("No channel grants found."))"},
        ErrorCase{ChannelProviderErrKind::TimeoutErr, "late", "Timeout error: late",
                  R"(TimeoutErr("late"))"},
        ErrorCase{ChannelProviderErrKind::NoAcknowledgmentErr, "none",
                  "No ack received error: none", R"(NoAcknowledgmentErr("none"))"},
        ErrorCase{ChannelProviderErrKind::SocketErr, "gone", "Socket error: gone",
                  R"(SocketErr("gone"))"},
        ErrorCase{ChannelProviderErrKind::UnknownWebSocketTypeReturned, "a \"b\"\\\n\t",
                  "Unknown type of web socket returned: a \"b\"\\\n\t",
                  R"(UnknownWebSocketTypeReturned("a \"b\"\\\n\t"))"}));

}  // namespace
}  // namespace brannix::channel_manager::manager
