/*
 * Turns each table entry into a GoogleTest test that calls the function with a fresh Scenario. A
 * fatal failure is recorded first and then thrown as FatalFailure, which TestBody swallows before
 * it runs the clean-ups. Another exception also gets the clean-ups and then passes on to
 * GoogleTest.
 */
#include "acceptance/scenario.h"

#include <gtest/gtest.h>

#include <iostream>

namespace havrel::acceptance {
namespace {

class ScenarioTest : public ::testing::Test {
 public:
  explicit ScenarioTest(ScenarioEntry entry) : entry_(entry) {}

  void TestBody() override {
    Scenario scenario(entry_.name);
    try {
      entry_.run(scenario);
    } catch (const FatalFailure&) {
      // Already recorded; the scenario stops here.
    } catch (...) {
      scenario.runCleanups();
      throw;
    }
    scenario.runCleanups();
  }

 private:
  ScenarioEntry entry_;
};

}  // namespace

HelperScope::~HelperScope() { --scenario_.helperDepth_; }

HelperScope Scenario::helper(std::source_location caller) {
  // Nested helpers raise the depth but keep the outermost caller, so a failure points at the
  // scenario's own line.
  if (helperDepth_++ == 0) helperCaller_ = caller;
  return HelperScope(*this);
}

void Scenario::log(std::string_view line) {
  std::cout << "    " << name_ << ": " << line << std::endl;
}

void Scenario::fatal(const std::string& text, std::source_location where) {
  const std::source_location at = helperDepth_ > 0 ? helperCaller_ : where;
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << name_ << ": " << text;
  throw FatalFailure{};
}

void Scenario::runCleanups() {
  while (!cleanups_.empty()) {
    // The action leaves the list before it runs, so one that throws is not run again.
    auto action = std::move(cleanups_.back());
    cleanups_.pop_back();
    try {
      action();
    } catch (const FatalFailure&) {
      // A clean-up that fails has recorded it; the others still run.
    }
  }
}

int runScenarios(const std::vector<ScenarioEntry>& table, int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (const ScenarioEntry& entry : table) {
    ::testing::RegisterTest("Acceptance", entry.name, nullptr, nullptr, __FILE__, __LINE__,
                            [entry]() -> ::testing::Test* { return new ScenarioTest(entry); });
  }
  return RUN_ALL_TESTS() == 0 ? 0 : 1;
}

}  // namespace havrel::acceptance
