// Holds a test route's handler until the test lets it go, or a bound passes, so nothing hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace havrel::testing {

class HandlerGate {
 public:
  // Called by the handler: counts it as entered and waits until open() (at most 10 s).
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }
  // Whether `n` handlers have entered within 5 s.
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace havrel::testing
