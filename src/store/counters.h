// Counters with expiry: the state behind attempt caps and rate limits. A counter counts hits in a
// fixed window that opens with its first hit and closes `window` later; the next hit after that
// opens a new window. Every operation on one counter is one atomic step, so N concurrent hits count
// N whatever their interleaving. Implementations are safe for concurrent use; the in-memory one
// lives here, durable and shared ones sit beside the stores they share a database with.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "core/time.h"
#include "store/store.h"

namespace havrel::store {

extern const core::Error ErrCountersFull;  // "counter table is full"

struct CounterHit {
  int64_t count = 0;     // hits in the current window, this one included when it was counted
  core::Time resetAt;    // when the current window closes; the zero time when there is none
  bool counted = false;  // false when the hit was refused because the count had reached the limit
};

class Counters {
 public:
  virtual ~Counters() = default;

  // Adds one to the counter `key` unless it already holds `limit` (no limit when `limit` <= 0).
  // A missing or expired counter starts from zero with a window of `window`. ErrCountersFull when
  // `key` has no live counter and the table holds as many as it may; nothing is allocated then.
  virtual Result<CounterHit> Hit(const core::Context& ctx, std::string_view key,
                                 core::Duration window, int64_t limit) = 0;
  // The counter as it stands, counted = false; count 0 when missing or expired.
  virtual Result<CounterHit> Get(const core::Context& ctx, std::string_view key) = 0;
  // Forgets the counter.
  virtual Result<void> Reset(const core::Context& ctx, std::string_view key) = 0;
  // Removes at most `max` expired counters and returns how many it removed.
  virtual Result<int64_t> Sweep(const core::Context& ctx, int64_t max) = 0;

  // Takes one back from the counter `key` when its window is open and it is above zero, so a hit
  // taken for an attempt that turned out well can be given back; a missing or expired counter is
  // left as it is.
  virtual Result<void> Undo(const core::Context& ctx, std::string_view key) = 0;
  // Whether every operation answers from process memory without waiting on anything, so it may
  // run on a thread that must never block.
  virtual bool answersFromMemory() const { return false; }
};

}  // namespace havrel::store
