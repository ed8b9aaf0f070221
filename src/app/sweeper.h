// Cleanup on a timer: tables that are only cleaned when touched (expired sessions, pending codes,
// counters) would grow without bound under a client that never comes back, so the server sweeps
// them in small batches, each job doing a bounded amount of work per tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace havrel::app {

class Sweeper {
 public:
  // A job returns how many entries it removed; a job that fails logs its own error and returns 0.
  using Job = std::function<int64_t()>;

  // Runs every job once per `interval` on a thread of its own, first one interval from now.
  Sweeper(std::chrono::milliseconds interval, std::vector<std::pair<std::string, Job>> jobs);
  // Stops the thread: a tick under way finishes its current job first.
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

 private:
  void run();

  const std::chrono::milliseconds interval_;
  const std::vector<std::pair<std::string, Job>> jobs_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace havrel::app
