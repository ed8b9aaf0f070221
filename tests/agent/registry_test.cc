/*
 * Tests the two halves of agent reporting: parseAgentReport, which turns a request body into a
 * report or a coded error, and Registry, which keeps the latest report of each agent. Registry
 * tests drive a ManualClock shared with the registry, so staleness and forgetting are checked to
 * the nanosecond without waiting. An agent passes from fresh to stale, still listed but unhealthy,
 * and then to forgotten, when its place becomes free.
 */
#include "agent/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace havrel::agent {
namespace {

// The codes fall into four groups: a body that can't be read as the expected JSON, an id missing
// or blank after trimming, values that are well typed but not allowed, and a body over the size
// limit.
TEST(ParseAgentReport, Refusals) {
  const struct {
    const char* name;
    std::string body;
    const char* code;
  } cases[] = {
      {"empty body", "", "invalid_request"},
      {"not an object", "[1]", "invalid_request"},
      {"malformed", R"({"agentId":)", "invalid_request"},
      {"wrong type", R"({"agentId":"a","healthy":"yes"})", "invalid_request"},
      {"groups not strings", R"({"agentId":"a","groups":[1]})", "invalid_request"},
      {"bad last sync time", R"({"agentId":"a","xray":{"lastSync":"yesterday"}})",
       "invalid_request"},
      {"no agent id", R"({"healthy":true})", "agent_id_required"},
      {"blank agent id", R"({"agentId":" \t "})", "agent_id_required"},
      {"negative users", R"({"agentId":"a","users":-1})", "invalid_report"},
      {"negative clients", R"({"agentId":"a","xray":{"clients":-5}})", "invalid_report"},
      {"bidi override in the id", R"({"agentId":"a\u202Eb"})", "invalid_report"},
      {"line separator in the name", R"({"agentId":"a","name":"node\u2028one"})", "invalid_report"},
      {"zero-width space in a group", R"({"agentId":"a","groups":["eu","e\u200Bu"]})",
       "invalid_report"},
      {"NUL in the sync revision", R"({"agentId":"a","syncRevision":"r\u00001"})",
       "invalid_report"},
      {"escape in the message", R"({"agentId":"a","message":"ok\u001b[31m"})", "invalid_report"},
      {"over 64 KiB", R"({"agentId":"a","message":")" + std::string(kMaxReportBytes, 'x') + "\"}",
       "report_too_large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto report = parseAgentReport(tc.body);
    // Stops the test here, because error() may only be read when there is no value.
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().code, tc.code);
    EXPECT_FALSE(report.error().message.empty());
  }
}

TEST(ParseAgentReport, ReadsEveryMember) {
  // Covers trimming of the id, line breaks and a tab in the message, a time with a zone offset,
  // and an unknown key, which is ignored.
  const auto report = parseAgentReport(
      R"({"agentId":" hk-1.example.com ","healthy":true,"message":"fine\r\n\tstill","users":4,)"
      R"("syncRevision":"r9","xray":{"running":true,"clients":3,)"
      R"("lastSync":"2027-01-15T09:00:00+01:00","configHash":"abc"},)"
      R"("name":"Hong Kong","groups":["asia"],"unknown":1})");
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->status.AgentID, "hk-1.example.com");
  EXPECT_TRUE(report->status.Healthy);
  EXPECT_EQ(report->status.Message, "fine\r\n\tstill");  // a message may run over lines
  EXPECT_EQ(report->status.Users, 4);
  EXPECT_EQ(report->status.SyncRevision, "r9");
  EXPECT_TRUE(report->status.Xray.Running);
  EXPECT_EQ(report->status.Xray.Clients, 3);
  // 09:00 at +01:00 is 08:00 UTC, which is 1'800'000'000.
  EXPECT_EQ(report->status.Xray.LastSync, core::Time::fromUnix(1'800'000'000));
  EXPECT_EQ(report->status.Xray.ConfigHash, "abc");
  EXPECT_EQ(report->name, "Hong Kong");
  EXPECT_EQ(report->groups, std::vector<std::string>{"asia"});
  // A body of exactly the limit is read.
  std::string body = R"({"agentId":"a","message":"")";
  // The filler goes between the two closing quotes' positions, before the last one. With n bytes
  // so far, n + (limit - n - 1) + 1 for the final brace makes exactly the limit.
  body.insert(body.size() - 1, std::string(kMaxReportBytes - body.size() - 1, 'x'));
  body += "}";
  ASSERT_EQ(body.size(), kMaxReportBytes);
  EXPECT_TRUE(parseAgentReport(body).has_value());
}

agentReport reportOf(std::string id, bool healthy, std::string name = "") {
  return agentReport{.status = {.AgentID = std::move(id), .Healthy = healthy},
                     .name = std::move(name)};
}

TEST(Registry, LatestReportPerAgentOrderedByID) {
  // The test keeps its own pointer to the clock it gives the registry, so advancing it here moves
  // the registry's time.
  auto clock = std::make_shared<core::ManualClock>(core::Time::fromUnix(1'800'000'000));
  Registry registry(clock, std::chrono::minutes(2));
  EXPECT_TRUE(registry.Statuses().empty());
  // b reports before a, so the order of the list can't come from the order of arrival. Its second
  // report must replace the first, name included, and not add a third entry.
  registry.record(reportOf("b.example", true, "B"));
  clock->advance(std::chrono::seconds(10));
  registry.record(reportOf("a.example", true));
  registry.record(reportOf("b.example", false, "B2"));
  const auto statuses = registry.Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].Agent.ID, "a.example");
  EXPECT_EQ(statuses[1].Agent.ID, "b.example");
  EXPECT_EQ(statuses[1].Agent.Name, "B2");
  EXPECT_FALSE(statuses[1].Report.Healthy);
  // The time is that of b's second report, ten seconds after its first.
  EXPECT_EQ(statuses[1].UpdatedAt, clock->now());
}

TEST(Registry, SilentAgentsTurnUnhealthyAndStay) {
  auto clock = std::make_shared<core::ManualClock>(core::Time::fromUnix(1'800'000'000));
  Registry registry(clock, std::chrono::seconds(90));
  registry.record(reportOf("a.example", true));
  clock->advance(std::chrono::seconds(90));
  EXPECT_TRUE(registry.Statuses()[0].Report.Healthy);  // at the limit, still fresh
  // Staleness begins only past the limit, so one nanosecond more than 90 seconds is enough.
  clock->advance(std::chrono::nanoseconds(1));
  auto statuses = registry.Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_FALSE(statuses[0].Report.Healthy);
  // The stored message gives way to one that states the limit and the time of the last report.
  // UpdatedAt keeps the time of that report and doesn't move with the reading.
  EXPECT_EQ(statuses[0].Report.Message,
            "no report for more than 90s; last report at 2027-01-15T08:00:00Z");
  EXPECT_EQ(statuses[0].UpdatedAt, core::Time::fromUnix(1'800'000'000));
  // A new report makes it healthy again.
  registry.record(reportOf("a.example", true));
  statuses = registry.Statuses();
  EXPECT_TRUE(statuses[0].Report.Healthy);
  // The stale text belongs to the listing and must not linger once a fresh report with an empty
  // message arrives.
  EXPECT_EQ(statuses[0].Report.Message, "");
}

TEST(Registry, ReportsAndReadsFromManyThreads) {
  auto clock = std::make_shared<core::ManualClock>(core::Time::fromUnix(1'800'000'000));
  Registry registry(clock, kDefaultStaleAfter);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running;
    // the registry and the clock's time are shared.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        registry.record(
            reportOf("agent-" + std::to_string(t) + "-" + std::to_string(i % 10), i % 2 == 0));
        (void)registry.Statuses();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with ten names each make 40 agents. The clock stands still, so none is dropped,
  // and the count is taken after all threads have joined.
  EXPECT_EQ(registry.Statuses().size(), 40u);
}

// Three agents at most, dropped after ten minutes of silence: a known agent always reports, a new
// one is refused while the three are fresh and takes the place of one silent for too long.
TEST(Registry, HoldsABoundedNumberOfAgentsAndForgetsSilentOnes) {
  using std::chrono::minutes;
  auto clock = std::make_shared<core::ManualClock>(core::Time::fromUnix(1'800'000'000));
  // The arguments after the clock are the stale-after time, the forget-after time and the greatest
  // number of agents.
  Registry registry(clock, minutes(2), minutes(10), 3);
  const auto ids = [&registry] {
    std::vector<std::string> out;
    for (const auto& s : registry.Statuses()) out.push_back(s.Agent.ID);
    return out;
  };
  // Steps build on each other, and each wait adds to the clock. a reports at minute 0, b at 4 and
  // again at 8, c at 8. At minute 10 a has been silent for exactly ten minutes and keeps its
  // place; at 11 it is past the limit and d gets in.
  const struct {
    const char* name;
    minutes wait;  // before the report
    const char* agent;
    bool kept;
    std::vector<std::string> listed;  // afterwards
  } steps[] = {
      {"first", minutes(0), "a", true, {"a"}},
      {"second", minutes(4), "b", true, {"a", "b"}},
      {"third", minutes(4), "c", true, {"a", "b", "c"}},
      {"full: a fourth is refused", minutes(0), "d", false, {"a", "b", "c"}},
      {"a known agent still reports", minutes(0), "b", true, {"a", "b", "c"}},
      // a has been silent for exactly ten minutes: still held.
      {"at the forget-after time", minutes(2), "d", false, {"a", "b", "c"}},
      {"a is forgotten", minutes(1), "d", true, {"b", "c", "d"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock->advance(step.wait);
    // record comes before ids(), whose listing also drops silent agents. So when d is accepted at
    // minute 11, it is record itself that made the room.
    EXPECT_EQ(registry.record(reportOf(step.agent, true)), step.kept);
    EXPECT_EQ(ids(), step.listed);
  }
  // Listing drops the silent ones even when no report needs their room.
  clock->advance(minutes(11));
  // size() counts what is held without dropping anything, so it still says 3 until the listing in
  // ids() removes them.
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(registry.size(), 0u);
}

// The forget-after time is at least twice the stale-after time, so an agent is shown unhealthy
// for a while before it goes.
TEST(Registry, ForgetsNoAgentSoonAfterItTurnsStale) {
  auto clock = std::make_shared<core::ManualClock>(core::Time::fromUnix(1'800'000'000));
  // A forget-after time of 1 minute is raised to 10, twice the 5 minutes of stale-after. A limit
  // of 0 agents still leaves room for one, or the report below would be refused.
  Registry registry(clock, std::chrono::minutes(5), std::chrono::minutes(1), 0);
  registry.record(reportOf("a", true));
  clock->advance(std::chrono::minutes(10));
  const auto statuses = registry.Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_FALSE(statuses[0].Report.Healthy);
  // At exactly ten minutes the agent was still listed; one nanosecond later it is gone.
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(registry.Statuses().empty());
}

}  // namespace
}  // namespace havrel::agent
