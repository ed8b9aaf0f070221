/*
 * Runs the jobs in turn on one thread, which sleeps on a condition variable between ticks so that
 * the destructor can wake it early.
 */
#include "app/sweeper.h"

#include "core/log.h"

namespace havrel::app {

Sweeper::Sweeper(std::chrono::milliseconds interval, std::vector<std::pair<std::string, Job>> jobs)
    : interval_(interval), jobs_(std::move(jobs)), thread_([this] { run(); }) {}

Sweeper::~Sweeper() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Sweeper::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    // Jobs run unlocked, so the destructor can set stopping_ meanwhile; the next wait tests it
    // before sleeping.
    lock.unlock();
    for (const auto& [name, job] : jobs_) {
      if (const int64_t removed = job(); removed > 0) {
        core::log::info("swept expired entries", {{"table", name}, {"removed", removed}});
      }
    }
    lock.lock();
  }
}

}  // namespace havrel::app
