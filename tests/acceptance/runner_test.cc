/*
 * Tests the scenario runner from outside, by running a fixture program in a child process and
 * reading its exit status and printed output. The fixture contains a scenario that fails on
 * purpose, which would fail this test program if it ran in the same process. RUNNER_FIXTURE and
 * RUNNER_FIXTURE_SOURCE come from the build.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct FixtureRun {
  int status;
  std::string output;
};

FixtureRun runFixture(const std::string& args) {
  // The arguments reach the shell unquoted, so spaces separate them. Standard error is merged in
  // so that the output holds both streams.
  const std::string command = std::string(RUNNER_FIXTURE) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string output;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  const int raw = pclose(pipe);
  // A child ended by a signal has no exit status and gives -1, the same as a failed popen.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, output};
}

TEST(RunnerTest, AFailingScenarioFailsTheRunButNotTheOthers) {
  const FixtureRun run = runFixture("");
  EXPECT_EQ(run.status, 1) << run.output;
  // The failure names the scenario and carries the formatted text.
  EXPECT_NE(run.output.find("TestFailsOnPurpose: deliberate failure: got 500, want \"ok\""),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("[  FAILED  ] Acceptance.TestFailsOnPurpose"), std::string::npos);
  // The fatal failure stopped the scenario, its clean-up still ran, and the next scenario ran.
  EXPECT_EQ(run.output.find("AFTER-FATAL-RAN"), std::string::npos);
  EXPECT_NE(run.output.find("CLEANUP-RAN"), std::string::npos);
  EXPECT_NE(run.output.find("[       OK ] Acceptance.TestAfter"), std::string::npos);
  EXPECT_NE(run.output.find("[       OK ] Acceptance.TestBefore"), std::string::npos);
  // Scenarios run in table order.
  EXPECT_LT(run.output.find("Acceptance.TestBefore"), run.output.find("Acceptance.TestAfter"));
}

TEST(RunnerTest, FailureIsReportedAtTheScenarioLineNotInsideTheHelper) {
  // The line of the fixture that calls the failing helper.
  const std::string fixture = RUNNER_FIXTURE_SOURCE;
  std::ifstream in(fixture);
  std::string line;
  // Lines count from 1, so 0 means that no marker was found.
  int lineNumber = 0, marked = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (line.find("// FAILURE-LINE") != std::string::npos) marked = lineNumber;
  }
  ASSERT_GT(marked, 0) << "marker not found in " << fixture;

  const FixtureRun run = runFixture("--gtest_filter=*TestFailsOnPurpose");
  EXPECT_NE(run.output.find("fixture/main.cc:" + std::to_string(marked) + ": Failure"),
            std::string::npos)
      << run.output;
}

TEST(RunnerTest, PassingSelectionExitsZero) {
  // The ':' separates two patterns of the filter.
  const FixtureRun run = runFixture("--gtest_filter=*TestBefore:*TestAfter");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("before ran"), std::string::npos);
  EXPECT_EQ(run.output.find("TestFailsOnPurpose"), std::string::npos);
}

}  // namespace
