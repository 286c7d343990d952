/*
 * Tests the supervisor against a service double that answers the capabilities route, a fake clock
 * and fake tunnel runners. Each test stores a session token or not, sets the enabled switch, and
 * starts computer_tunnel_supervisor on its own jthread with the fake clock. It then steps through
 * cycles by advancing the clock one period and waiting until the supervisor begins its next wait.
 * FakeTunnels records each runner call with its start and abort times, and each runner blocks
 * until its stop token fires unless its agent is listed in end_at_once. The assertions read the
 * recorded PUTs, the authorised key set, the report lines and those runs.
 */
#include "app/connector/tunnel_supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/connector/client_key.h"
#include "tests/service_double/service_double.h"
#include "tests/support/connector_test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/matchers.h"
#include "tests/support/wait_until.h"

namespace tw::connector {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeApplication;
using testing::kCapabilitiesRoute;
using testing::TempDir;
using tw::testing::IsOk;
using tw::testing::ServiceDouble;
using tw::testing::wait_until;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// host defaults to "h", so a test can tell which of two entries for the same agent got the tunnel.
json agent(const std::string& id, const std::string& key, const std::string& host = "h") {
  return {{"agentId", id}, {"authorizedKey", key}, {"host", host},   {"hostPublicKey", "x"},
          {"port", 22},    {"remotePort", 2222},   {"username", "u"}};
}
json answer(std::vector<json> tunnels) {
  // A scripted reply for the double: status 200 with the tunnels list as the JSON body.
  return {{"status", 200}, {"json", {{"tunnels", tunnels}}}};
}

// Tunnels that run until aborted (or end at once for agents listed in `end_at_once`), with a
// record of what happened when.
class FakeTunnels {
 public:
  struct Run {
    Connection connection;
    Clock::time_point started;
    // Set to the moment request_stop was called, not the moment the runner noticed it.
    std::optional<Clock::time_point> aborted;
  };

  TunnelRunner runner() {
    return [this](Connection c, SshKey key, LoopbackAddress server, std::stop_token stop) {
      std::size_t index;
      // Counted before anything else, and Leave decrements it on every exit, including the early
      // return below, so active() counts the runners that have not returned.
      ++active_;
      struct Leave {
        std::atomic<int>& active;
        ~Leave() { --active; }
      } leave{active_};
      {
        std::lock_guard lock(mutex_);
        EXPECT_NE(key.get(), nullptr);
        EXPECT_EQ(server.port, 4242);
        runs_.push_back({c, Clock::now(), std::nullopt});
        index = runs_.size() - 1;
        // Runners for end_at_once agents return at once, which makes their threads finished for
        // drop_finished_tunnels.
        if (end_at_once.contains(c.agentId)) return;
      }
      // The time of the abort request itself (the callback runs in the requesting thread).
      const auto requested = std::make_shared<std::atomic<Clock::rep>>(0);
      {
        // If stop was already requested, the callback runs at once in this thread; otherwise it
        // runs in the thread that calls request_stop.
        std::stop_callback note(
            stop, [requested] { requested->store(Clock::now().time_since_epoch().count()); });
        std::unique_lock lock(mutex_);
        // With a predicate that never holds, this wait returns only on a stop request.
        changed_.wait(lock, stop, [] { return false; });
      }
      std::lock_guard lock(mutex_);
      // The stored tick count is turned back into a time point; a zero count would mean the
      // callback never ran.
      runs_[index].aborted = Clock::time_point(Clock::duration(requested->load()));
    };
  }
  std::vector<Run> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<std::string> started() {
    std::vector<std::string> ids;
    for (const auto& r : runs()) ids.push_back(r.connection.agentId);
    return ids;
  }
  std::size_t running() {
    std::size_t n = 0;
    for (const auto& r : runs()) {
      // Runners of end_at_once agents have already returned, so they never count as running.
      if (!r.aborted && !end_at_once.contains(r.connection.agentId)) ++n;
    }
    return n;
  }
  // Runners that have not returned yet.
  int active() const { return active_.load(); }
  // Set before start(), because runner threads read it without the mutex.
  std::set<std::string> end_at_once;

 private:
  std::atomic<int> active_{0};
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Run> runs_;
};

class Supervisor : public ::testing::Test {
 protected:
  // One double serves the whole suite; reset() in SetUp clears its scripts and recorded requests
  // between tests.
  static void SetUpTestSuite() { service_ = std::make_unique<ServiceDouble>(false); }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override {
    service_->reset();
    auto state = load_or_create_connector_state(folder_);
    ASSERT_THAT(state, IsOk());
    state_ = *state;
    // The key set is seeded with "left-over", so a test can see the supervisor revoke keys it did
    // not add.
    keys_->replace({"left-over"});
  }
  void TearDown() override {
    // The supervisor joins its tunnels as it ends, so no runner outlives the fakes.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  // A stored token is what makes the supervisor send registrations at all.
  void store_token() { ASSERT_THAT(store_connector_session(*app_, "tok-1", cache_), IsOk()); }

  // Starts the supervisor on the test's clock and returns once its first cycle has run.
  void start(std::chrono::milliseconds period = 300ms) {
    period_ = period;
    SupervisorSettings settings;
    settings.period = period;
    settings.clock = &clock_;
    settings.session_cache = &cache_;
    // Points registration at the double's HTTP address.
    settings.registration.base_url = [](std::string_view) -> Result<std::string> {
      return service_->http_base();
    };
    settings.report = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    settings.run_tunnel = fakes_.runner();
    SupervisorContext context{
        app_, state_, keys_, state_->subscribe(), {"127.0.0.1", 4242}, std::move(settings)};
    // The body runs on a plain jthread, not through start_computer_tunnel, so the test can stop
    // and join it itself.
    thread_ = std::jthread([context = std::move(context)](std::stop_token stop) mutable {
      computer_tunnel_supervisor(std::move(context), stop);
    });
    // The first wait on the clock begins only after the first cycle has run.
    ASSERT_TRUE(clock_.await_waits(1));
  }

  // One period passes while the supervisor waits; returns once its next cycle has run.
  void next_cycle() {
    // Waits counted before advancing: with 1 begun, the clock moves one period and the call
    // returns once wait 2 begins, meaning one full cycle ran.
    const auto begun = clock_.waits_begun();
    clock_.advance(period_);
    ASSERT_TRUE(clock_.await_waits(begun + 1));
  }

  std::vector<tw::testing::RecordedRequest> puts() {
    std::vector<tw::testing::RecordedRequest> out;
    for (auto& r : service_->requests()) {
      if (r.path == kCapabilitiesRoute) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::set<std::string> started_set() {
    const auto ids = fakes_.started();
    return {ids.begin(), ids.end()};
  }
  // Returns the first run for id, or a default Run with no agentId when there is none.
  FakeTunnels::Run run_of(const std::string& id) {
    for (const auto& r : fakes_.runs()) {
      if (r.connection.agentId == id) return r;
    }
    return {};
  }
  bool enabled_in(const tw::testing::RecordedRequest& r) {
    return json::parse(r.body).at("enabled").get<bool>();
  }

  TempDir dir_;
  fs::path folder_ = dir_.path() / "data";
  std::shared_ptr<FakeApplication> app_ =
      std::make_shared<FakeApplication>("local.tesselwick.vorra", folder_);
  std::shared_ptr<ConnectorState> state_;
  std::shared_ptr<AuthorizedKeySet> keys_ = std::make_shared<AuthorizedKeySet>();
  SessionCache cache_;
  FakeTunnels fakes_;
  tw::testing::FakeClock clock_;
  std::chrono::milliseconds period_{0};
  std::jthread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  static inline std::unique_ptr<ServiceDouble> service_;
};

// Switched off with a token, the supervisor sends one PUT with enabled false and revokes the
// seeded key.
TEST_F(Supervisor, SwitchedOffWithATokenRegistersOnceAsOffAndWaitsForTheSwitch) {
  store_token();
  start(100ms);
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_FALSE(enabled_in(puts()[0]));
  EXPECT_FALSE(keys_->contains("left-over"));
  // Many periods: it still waits for the switch alone, and nothing more is sent.
  clock_.advance(100 * 100ms);
  // The only wait recorded has no limit, so advancing a hundred periods started no new cycle.
  EXPECT_EQ(clock_.limits(), std::vector{ConnectorClock::kNoLimit});
  EXPECT_EQ(clock_.waiting(), 1u);
  EXPECT_EQ(puts().size(), 1u);
  EXPECT_TRUE(fakes_.started().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(Supervisor, WithoutATokenNothingIsSentOnOrOff) {
  start(100ms);
  clock_.advance(300ms);
  ASSERT_THAT(set_connection_enabled(*state_, true), IsOk());
  // The switch ends the unlimited off wait; the first on cycle runs and begins wait 2.
  ASSERT_TRUE(clock_.await_waits(2));
  for (int cycle = 0; cycle < 3; ++cycle) next_cycle();
  // Five waits: the off wait, the wait after the first on cycle, and one for each of the three
  // stepped cycles.
  EXPECT_EQ(clock_.waits_begun(), 5u);
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_FALSE(keys_->contains("left-over"));
  EXPECT_TRUE(lines().empty());
}

TEST_F(Supervisor, ReconcilesAnswerAfterAnswer) {
  store_token();
  ASSERT_THAT(set_connection_enabled(*state_, true), IsOk());
  // First answer: A, B with a tab-separated key, a second B on host "other", and S with a one-word
  // key. Second answer: B on a new host and C with padded spaces. Every later answer lists C
  // alone.
  service_->script("PUT", kCapabilitiesRoute,
                   {answer({agent("A", "ssh-ed25519 KA a@x"), agent("B", "ssh-ed25519\tKB"),
                            agent("B", "ssh-ed25519 KB2", "other"), agent("S", "single")}),
                    answer({agent("B", "ssh-ed25519 KB", "moved"), agent("C", " ssh-rsa  KC  ")})});
  service_->set_default("PUT", kCapabilitiesRoute, answer({agent("C", "ssh-rsa KC")}));
  start(200ms);

  // First answer: A, the first B and S run.
  ASSERT_TRUE(wait_until([&] { return fakes_.started().size() >= 3; }));
  EXPECT_EQ(started_set(), (std::set<std::string>{"A", "B", "S"}));
  // Only the first cycle's wait so far, limited to one period.
  EXPECT_EQ(clock_.limits(), std::vector{200ms});
  // Second answer: A and S are aborted, B is left alone although its host changed, C starts.
  next_cycle();
  EXPECT_EQ(puts().size(), 2u);
  ASSERT_TRUE(wait_until([&] { return fakes_.started().size() >= 4; }));
  EXPECT_EQ(fakes_.started().size(), 4u);
  EXPECT_EQ(started_set(), (std::set<std::string>{"A", "B", "S", "C"}));
  ASSERT_TRUE(wait_until([&] { return run_of("A").aborted && run_of("S").aborted; }));
  // The tunnel keeps its first connection, since an existing agent is never replaced.
  EXPECT_EQ(run_of("B").connection.host, "h");  // the first B of the list, never replaced
  EXPECT_FALSE(run_of("B").aborted.has_value());
  // " ssh-rsa  KC  " still yields KC, so leading and repeated spaces are skipped.
  EXPECT_TRUE(keys_->contains("KC"));
  EXPECT_FALSE(keys_->contains("KA"));
  // Later answers list C only: B goes, C stays untouched.
  next_cycle();
  next_cycle();
  // The third answer drops B, so only C's runner is left running.
  ASSERT_TRUE(wait_until([&] { return fakes_.running() == 1; }));
  EXPECT_EQ(fakes_.started().size(), 4u);
  EXPECT_FALSE(keys_->contains("KB"));
  EXPECT_FALSE(keys_->contains("left-over"));
  // Four PUTs for the first cycle and three stepped ones.
  EXPECT_EQ(puts().size(), 4u);
  for (const auto& r : puts()) {
    EXPECT_TRUE(enabled_in(r));
    EXPECT_EQ(r.header_values("authorization"), std::vector<std::string>{"Bearer tok-1"});
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(Supervisor, EndsOnlyOnceEveryTunnelItStartedHasEnded) {
  store_token();
  ASSERT_THAT(set_connection_enabled(*state_, true), IsOk());
  service_->script("PUT", kCapabilitiesRoute, {answer({agent("A", "ssh-ed25519 KA")})});
  service_->set_default("PUT", kCapabilitiesRoute, answer({agent("B", "ssh-ed25519 KB")}));
  start(100ms);
  // A is aborted by the second answer, B runs on.
  next_cycle();
  ASSERT_TRUE(wait_until([&] { return run_of("A").aborted && fakes_.running() == 1; }));
  thread_.request_stop();
  thread_.join();
  // Zero active runners after the join shows that ending the supervisor waited for the aborted A
  // as well as the live B.
  EXPECT_EQ(fakes_.active(), 0);
}

TEST_F(Supervisor, KeysOfTheFirstAnswerIncludeDuplicatesAndSkipSingleWords) {
  // Only agentId and authorizedKey matter here; the other fields are left empty.
  const std::vector<Connection> list = {
      {"A", "ssh-ed25519 KA comment", "", "", 0, 0, ""},
      {"A", "ssh-ed25519 KA2", "", "", 0, 0, ""},
      {"B", "single", "", "", 0, 0, ""},
      {"C", "\xe3\x80\x80ssh-ed25519\xc2\xa0KC", "", "", 0, 0, ""},
      {"D", "ssh-ed25519 KA", "", "", 0, 0, ""},
  };
  EXPECT_EQ(authorized_keys_from_connections(list), (AuthorizedKeyTexts{"KA", "KA2", "KC"}));
}

TEST_F(Supervisor, AFinishedTunnelIsStartedAgainAndFailuresStopEverything) {
  store_token();
  ASSERT_THAT(set_connection_enabled(*state_, true), IsOk());
  // F's runner returns at once, so every cycle that sees it finished starts it again.
  fakes_.end_at_once = {"F"};
  service_->set_default("PUT", kCapabilitiesRoute,
                        answer({agent("F", "ssh-ed25519 KF"), agent("R", "ssh-ed25519 KR")}));
  start(150ms);
  const auto count_of = [&](const std::string& id) {
    const auto s = fakes_.started();
    return std::count(s.begin(), s.end(), id);
  };
  // A cycle starts F again once it has seen F's thread end; that may take a cycle more.
  for (int cycle = 0;; ++cycle) {
    // Bounds the loop so a supervisor that never restarts F fails the test instead of hanging.
    ASSERT_LT(cycle, 20);
    // One active runner means only R is alive and F's latest run has returned.
    ASSERT_TRUE(wait_until([&] { return fakes_.active() == 1 && count_of("R") == 1; }));
    if (count_of("F") >= 3) break;
    next_cycle();
  }
  // R ran on throughout and was never restarted.
  EXPECT_EQ(count_of("R"), 1);
  EXPECT_TRUE(keys_->contains("KR"));

  // The service fails: the line, then no tunnel and no key; the key line too when it fails.
  service_->set_default("PUT", kCapabilitiesRoute, {{"status", 500}, {"body", "down"}});
  next_cycle();
  // Exactly one line, the registration failure; the client key still loaded.
  ASSERT_EQ(lines().size(), 1u);
  ASSERT_TRUE(wait_until([&] { return fakes_.running() == 0; }));
  EXPECT_FALSE(keys_->contains("KR"));
  // rfind at position 0 checks the prefix, because the double's port changes from run to run.
  EXPECT_EQ(lines()[0].rfind("Tesselwick could not register this connector: the service answered "
                             "HTTP status 500 (Internal Server Error) for http://127.0.0.1:",
                             0),
            0u)
      << lines()[0];

  {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // A key file that is not a valid key makes both registration and key loading fail, as the two
  // expected lines show.
  fs::remove(folder_ / "ssh-client-ed25519");
  std::ofstream(folder_ / "ssh-client-ed25519") << "no key\n";
  next_cycle();
  const std::string bad = "The SSH client key file does not hold a valid OpenSSH private key.";
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Tesselwick could not register this connector: " + bad,
                                      "Tesselwick could not load the SSH client key: " + bad}));

  // Key and service back: the tunnels and keys return.
  fs::remove(folder_ / "ssh-client-ed25519");
  service_->set_default("PUT", kCapabilitiesRoute, answer({agent("R", "ssh-ed25519 KR")}));
  // The garbage file is gone, so the key loads again (a new one is presumably made by
  // load_or_create_client_key) and R's tunnel and key return.
  next_cycle();
  EXPECT_TRUE(keys_->contains("KR"));
  ASSERT_TRUE(wait_until([&] { return fakes_.running() == 1; }));
}

TEST_F(Supervisor, SwitchingOffStopsTunnelsAndKeysBeforeTheOffRegistration) {
  store_token();
  ASSERT_THAT(set_connection_enabled(*state_, true), IsOk());
  service_->set_default("PUT", kCapabilitiesRoute, answer({agent("A", "ssh-ed25519 KA")}));
  // A one-minute period never elapses on the fake clock, so only switch changes start cycles.
  start(60s);  // the switch, not the timer, starts every cycle here
  ASSERT_TRUE(wait_until([&] { return fakes_.running() == 1; }));
  ASSERT_TRUE(keys_->contains("KA"));

  ASSERT_THAT(set_connection_enabled(*state_, false), IsOk());
  // Switching off wakes the wait; the off cycle runs and begins wait 2.
  ASSERT_TRUE(clock_.await_waits(2));
  ASSERT_EQ(puts().size(), 2u);
  const auto off = puts()[1];
  EXPECT_FALSE(enabled_in(off));
  EXPECT_FALSE(keys_->contains("KA"));
  const auto runs = fakes_.runs();
  ASSERT_TRUE(runs[0].aborted.has_value());
  // The double's clock is the same monotonic clock.
  const double aborted = std::chrono::duration<double>(runs[0].aborted->time_since_epoch()).count();
  // A's abort came before the off PUT reached the double; both times are seconds on the steady
  // clock.
  EXPECT_LT(aborted, off.time);

  ASSERT_THAT(set_connection_enabled(*state_, true), IsOk());
  ASSERT_TRUE(clock_.await_waits(3));
  ASSERT_EQ(puts().size(), 3u);
  EXPECT_TRUE(enabled_in(puts()[2]));
  ASSERT_TRUE(wait_until([&] { return fakes_.running() == 1; }));
  // Three waits: the on wait, the unlimited off wait, and the on wait after switching back.
  EXPECT_EQ(clock_.limits(), (std::vector{std::chrono::milliseconds(60s), ConnectorClock::kNoLimit,
                                          std::chrono::milliseconds(60s)}));
}

TEST_F(Supervisor, AnUnreadableSessionIsReportedEveryCycle) {
  fs::create_directories(folder_);
  // A session file the loader cannot read.
  std::ofstream(folder_ / "session", std::ios::binary) << std::string("\xff\xfe\xfd", 3);
  ASSERT_THAT(set_connection_enabled(*state_, true), IsOk());
  start(100ms);
  next_cycle();
  // One line from the first cycle and one from the stepped cycle, so the failure is reported every
  // cycle.
  ASSERT_EQ(lines().size(), 2u);
  for (const auto& line : lines()) {
    EXPECT_EQ(line.rfind("Tesselwick could not read the connector session: ", 0), 0u) << line;
  }
  // With no token, nothing is sent to the service.
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_FALSE(keys_->contains("left-over"));
}

TEST(SupervisorSettingsDefaults, FifteenSecondsBetweenCycles) {
  EXPECT_EQ(SupervisorSettings{}.period, 15s);
}

}  // namespace
}  // namespace tw::connector
