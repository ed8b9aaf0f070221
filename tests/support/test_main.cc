// The main of every unit test executable: GoogleTest with a listener that captures each test's log
// lines and writes them to standard error only for a test that failed, so a passing run is quiet.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/quiet_log.h"

namespace havrel::test {
namespace {

class QuietLog final : public ::testing::EmptyTestEventListener {
 public:
  // The start and end of a test come in order on the main thread, so these need no lock.
  void OnTestStart(const ::testing::TestInfo& /*info*/) override {
    kept_.clear();
    capture_.emplace();
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    endCapture();
    if (info.result()->Failed() && !kept_.empty()) {
      std::string text = fmt::format("[  LOGGED  ] {}.{}, {} line(s):\n", info.test_suite_name(),
                                     info.name(), kept_.size());
      for (const auto& entry : kept_) text += "  " + core::log::formatEntry(entry) + "\n";
      std::fflush(stdout);  // after the failure messages when both streams share a terminal
      std::fputs(text.c_str(), stderr);
    }
    kept_.clear();
  }

  void endCapture() {
    if (!capture_) return;
    for (auto& entry : capture_->entries()) kept_.push_back(std::move(entry));
    capture_.reset();
  }

 private:
  std::optional<core::log::Capture> capture_;
  std::vector<core::log::Entry> kept_;
};

QuietLog* quietLog = nullptr;

}  // namespace

void endLogCapture() {
  if (quietLog != nullptr) quietLog->endCapture();
}

}  // namespace havrel::test

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  havrel::test::quietLog = new havrel::test::QuietLog;
  // The listener list owns it from here.
  ::testing::UnitTest::GetInstance()->listeners().Append(havrel::test::quietLog);
  return RUN_ALL_TESTS();
}
