// A memoryStore on a manual clock, with counting enabled, and helpers shared by its test suites.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/uuid.h"
#include "store/memory_store.h"

namespace havrel::core {
// Readable failure messages for times.
inline void PrintTo(const Time& t, std::ostream* os) { *os << formatRFC3339Nano(t); }
}  // namespace havrel::core

namespace havrel::store {

inline void PrintTo(const User& u, std::ostream* os) {
  *os << "User{ID=" << u.ID << " Name=" << u.Name << " Email=" << u.Email << " Role=" << u.Role
      << "}";
}

inline const core::Time kStart = core::Time::fromUnix(1'767'225'600);  // 2026-01-01T00:00:00Z

class MemoryStoreFixture : public ::testing::Test {
 protected:
  // Creates a user that must be accepted and returns the caller's record after the create.
  User create(std::string name, std::string email) {
    User user;
    user.Name = std::move(name);
    user.Email = std::move(email);
    const auto created = store_->CreateUser(ctx_, user);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return user;
  }

  // The store's consistency check, expected to find nothing.
  void expectConsistent() {
    for (const std::string& violation : store_->checkInvariants()) ADD_FAILURE() << violation;
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(kStart);
  std::shared_ptr<memoryStore> store_ = newMemoryStore(true, clock_);
  core::Context ctx_ = core::Context::background();
};

// True when `text` is a version 4 UUID in canonical 36-character form.
inline bool isCanonicalV4(const std::string& text) {
  const auto parsed = core::Uuid::parse(text);
  return parsed && parsed->version() == 4 && parsed->toString() == text;
}

}  // namespace havrel::store
