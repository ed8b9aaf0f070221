// The Store contract suites: a typed fixture that runs each contract test once per Store
// implementation, a factory per implementation, and the helpers the suites share. Everything the
// contract tests check goes through the Store interface; what only one implementation offers is
// reached under `if constexpr` or in that implementation's own test file.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/text.h"
#include "core/uuid.h"
#include "store/memory_store.h"
#include "store/postgres_store.h"
#include "store/sqlite_store.h"
#include "store/start_time.h"
#include "support/postgres.h"

namespace havrel::core {
// Readable failure messages for times.
inline void PrintTo(const Time& t, std::ostream* os) { *os << formatRFC3339Nano(t); }
// Readable failure messages for results: the value, or the error's text.
template <class T>
void PrintTo(const std::expected<T, Error>& result, std::ostream* os) {
  if (!result) {
    *os << "error \"" << result.error().message() << "\"";
  } else if constexpr (std::is_void_v<T>) {
    *os << "success";
  } else {
    *os << ::testing::PrintToString(*result);
  }
}
}  // namespace havrel::core

namespace havrel::store {

inline void PrintTo(const User& u, std::ostream* os) {
  *os << "User{ID=" << u.ID << " Name=" << u.Name << " Email=" << u.Email << " Role=" << u.Role
      << "}";
}

// The in-memory store, with super-administrator counting enabled.
struct MemoryStoreFactory {
  using StoreType = memoryStore;
  static constexpr const char* kName = "Memory";
  // Operations per thread in the concurrency test.
  static constexpr int kConcurrentOpsPerThread = 3000;

  static std::optional<std::string> skipReason() { return std::nullopt; }
  Result<std::shared_ptr<memoryStore>> open(std::shared_ptr<const core::Clock> clock) {
    return newMemoryStore(true, std::move(clock));
  }
};

// The SQLite store on a new file under the temporary directory, removed together with its
// write-ahead log and shared-memory index when the test ends.
class SQLiteStoreFactory {
 public:
  using StoreType = sqliteStore;
  static constexpr const char* kName = "SQLite";
  // Every write waits for the disk, so the concurrency test runs fewer operations.
  static constexpr int kConcurrentOpsPerThread = 1000;

  SQLiteStoreFactory() = default;
  SQLiteStoreFactory(const SQLiteStoreFactory&) = delete;
  SQLiteStoreFactory& operator=(const SQLiteStoreFactory&) = delete;
  ~SQLiteStoreFactory() {
    if (path_.empty()) return;
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path_.string() + suffix, ignored);
    }
  }

  static std::optional<std::string> skipReason() { return std::nullopt; }
  Result<std::shared_ptr<sqliteStore>> open(std::shared_ptr<const core::Clock> clock) {
    const auto id = core::Uuid::newV4();
    if (!id) return std::unexpected(id.error());
    path_ = std::filesystem::temp_directory_path() /
            ("havrel-store-contract-" + id->toString() + ".db");
    return OpenSQLiteStore(path_.string(), SQLiteStoreOptions{.clock = std::move(clock)});
  }

 private:
  std::filesystem::path path_;
};

// The PostgreSQL store in a new schema of the test server, dropped when the test ends.
class PostgresStoreFactory {
 public:
  using StoreType = postgresStore;
  static constexpr const char* kName = "Postgres";
  static constexpr int kConcurrentOpsPerThread = 1000;

  static std::optional<std::string> skipReason() { return havrel::pgtest::postgresSkipReason(); }
  Result<std::shared_ptr<postgresStore>> open(std::shared_ptr<const core::Clock> clock) {
    if (auto ok = schema_.create(); !ok) return std::unexpected(ok.error());
    return OpenPostgresStore(schema_.uri(), PostgresStoreOptions{.clock = std::move(clock)});
  }

 private:
  havrel::pgtest::TestSchema schema_;
};

using StoreTypes = ::testing::Types<MemoryStoreFactory, SQLiteStoreFactory, PostgresStoreFactory>;

// Names the typed tests after the implementation: StoreContractUserTest/Memory.CreateUser...
struct StoreTypeNames {
  template <class Factory>
  static std::string GetName(int) {
    return Factory::kName;
  }
};

// Whatever is wrong with a list of users taken in one call: repeated IDs, names equal ignoring
// case, repeated e-mails and feed digests, users out of creation order, and names or e-mails not in
// their stored form. One sentence each; empty when the list is sound. Holds for any list, even one
// taken while other threads write.
inline std::vector<std::string> listedUserViolations(const std::vector<User>& users) {
  std::vector<std::string> out;
  std::set<std::string> ids, nameKeys, emails, feedDigests;
  for (size_t i = 0; i < users.size(); ++i) {
    const User& user = users[i];
    if (!ids.insert(user.ID).second) out.push_back("ID " + user.ID + " listed twice");
    if (!nameKeys.insert(core::foldCase(user.Name)).second) {
      out.push_back("name " + user.Name + " listed twice ignoring case");
    }
    if (!user.Email.empty() && !emails.insert(user.Email).second) {
      out.push_back("e-mail " + user.Email + " listed twice");
    }
    if (!user.FeedDigest.empty() && !feedDigests.insert(user.FeedDigest).second) {
      out.push_back("feed digest " + user.FeedDigest + " listed twice");
    }
    if (user.Name.empty() || core::trimSpace(user.Name) != user.Name) {
      out.push_back("user " + user.ID + " has the untrimmed or empty name \"" + user.Name + "\"");
    }
    if (core::normalizeEmail(user.Email) != user.Email) {
      out.push_back("user " + user.ID + " has the unnormalised e-mail \"" + user.Email + "\"");
    }
    if (i > 0 && user.CreatedAt < users[i - 1].CreatedAt) {
      out.push_back("user " + user.ID + " is listed after a newer one");
    }
  }
  return out;
}

// Whatever the Store interface shows to be inconsistent among the users: the list itself (see
// above), and each listed user not found as it was listed by its ID, or not found as the same user
// by its name, by its e-mail and by its feed digest. Meant for a store that no one writes to
// meanwhile.
inline std::vector<std::string> userIndexViolations(Store& store, const core::Context& ctx) {
  const auto users = store.ListUsers(ctx);
  if (!users) return {"ListUsers failed: " + users.error().message()};
  std::vector<std::string> out = listedUserViolations(*users);
  for (const User& user : *users) {
    const auto byID = store.GetUserByID(ctx, user.ID);
    if (!byID) {
      out.push_back("listed user " + user.ID + " is not found by its ID");
    } else if (*byID != user) {
      out.push_back("user " + user.ID + " found by its ID differs from the listed one");
    }
    const auto byName = store.GetUserByName(ctx, user.Name);
    if (!byName || byName->ID != user.ID) {
      out.push_back("name " + user.Name + " does not lead to user " + user.ID);
    }
    if (!user.Email.empty()) {
      const auto byEmail = store.GetUserByEmail(ctx, user.Email);
      if (!byEmail || byEmail->ID != user.ID) {
        out.push_back("e-mail " + user.Email + " does not lead to user " + user.ID);
      }
    }
    if (!user.FeedDigest.empty()) {
      const auto byFeed = store.GetUserByFeedDigest(ctx, user.FeedDigest);
      if (!byFeed || byFeed->ID != user.ID) {
        out.push_back("feed digest " + user.FeedDigest + " does not lead to user " + user.ID);
      }
    }
  }
  return out;
}

// Each test gets a new, empty store of the implementation `Factory` makes, reading the time from a
// manual clock that starts at kStart.
template <class Factory>
class StoreContractTest : public ::testing::Test {
 protected:
  using StoreType = typename Factory::StoreType;
  static constexpr bool kIsMemory = std::is_same_v<StoreType, memoryStore>;

  void SetUp() override {
    if (const auto why = Factory::skipReason()) GTEST_SKIP() << *why;
    auto opened = factory_.open(clock_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(*opened);
  }

  // Creates a user that must be accepted and returns the caller's record after the create.
  User create(std::string name, std::string email) {
    User user;
    user.Name = std::move(name);
    user.Email = std::move(email);
    const auto created = store_->CreateUser(ctx_, user);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return user;
  }

  // The users' look-ups agree with their list, and for the memory store its own consistency check
  // finds nothing.
  void expectConsistent() {
    if constexpr (kIsMemory) {
      for (const std::string& violation : store_->checkInvariants()) ADD_FAILURE() << violation;
    }
    for (const std::string& violation : userIndexViolations(*store_, ctx_)) {
      ADD_FAILURE() << violation;
    }
  }

  // Declared before the store, so the store is closed before the factory cleans up after it.
  Factory factory_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(kStart);
  std::shared_ptr<StoreType> store_;
  core::Context ctx_ = core::Context::background();
};

// True when `text` is a version 4 UUID in canonical 36-character form.
inline bool isCanonicalV4(const std::string& text) {
  const auto parsed = core::Uuid::parse(text);
  return parsed && parsed->version() == 4 && parsed->toString() == text;
}

}  // namespace havrel::store
