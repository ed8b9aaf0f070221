// The scenario runner of the acceptance program: named scenario functions run in table order on
// GoogleTest, each with a handle for fatal failures, log lines, helper marking and clean-ups.
//
// fatalf() stops the scenario at once from any call depth (it unwinds to the runner); the runner
// records the failure with the scenario's name and text, runs its clean-ups and goes on with the
// next scenario. Scenarios run one after the other on one thread.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"

namespace havrel::acceptance {

// A format string that remembers where it was written.
struct FormatString {
  FormatString(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Scenario;

// While alive, failures are reported at the line that called the outermost marked helper.
class HelperScope {
 public:
  HelperScope(const HelperScope&) = delete;
  HelperScope& operator=(const HelperScope&) = delete;
  ~HelperScope();

 private:
  friend class Scenario;
  explicit HelperScope(Scenario& s) : scenario_(s) {}
  Scenario& scenario_;
};

class Scenario {
 public:
  explicit Scenario(std::string name) : name_(std::move(name)) {}
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  const std::string& name() const { return name_; }

  // Marks the calling function as a harness function; pass it the caller's location.
  [[nodiscard]] HelperScope helper(std::source_location caller);

  template <class... Args>
  void logf(FormatString format, const Args&... args) {
    log(core::sprintf(format.text, args...));
  }
  void log(std::string_view line);

  // Records the failure and stops the scenario.
  template <class... Args>
  [[noreturn]] void fatalf(FormatString format, const Args&... args) {
    fatal(core::sprintf(format.text, args...), format.where);
  }
  [[noreturn]] void fatal(const std::string& text, std::source_location where);

  // Runs when the scenario ends, passed or failed; the last registered runs first.
  void cleanup(std::function<void()> action) { cleanups_.push_back(std::move(action)); }
  void runCleanups();

 private:
  friend class HelperScope;
  std::string name_;
  std::vector<std::function<void()>> cleanups_;
  int helperDepth_ = 0;
  std::source_location helperCaller_;
};

// Thrown by fatalf to unwind the scenario; only the runner catches it.
struct FatalFailure {};

using ScenarioFunc = void (*)(Scenario&);
struct ScenarioEntry {
  const char* name;
  ScenarioFunc run;
};

// Registers the scenarios in table order, runs them with GoogleTest (its command-line options,
// such as --gtest_filter, apply) and returns the exit status: 0 when every scenario that ran
// passed, 1 otherwise.
int runScenarios(const std::vector<ScenarioEntry>& table, int argc, char** argv);

}  // namespace havrel::acceptance
