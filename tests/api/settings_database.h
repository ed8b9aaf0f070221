// A permission-matrix database for one test: a shared in-memory SQLite database of its own name,
// installed as the process-wide settings handle while the object lives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "service/admin_settings.h"

namespace havrel::api {

class SettingsDatabase {
 public:
  // Without `migrate` the database has no admin_settings table, so every query fails.
  explicit SettingsDatabase(bool migrate = true) {
    static std::atomic<int> next{0};
    auto db = service::Database::open("file:api-settings-" + std::to_string(next++) +
                                      "?mode=memory&cache=shared");
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    if (!db) return;
    db_ = *db;
    if (migrate) {
      EXPECT_TRUE(service::migrateAdminSettings(core::Context::background(), *db_).has_value());
    }
    service::SetDB(db_);
  }
  ~SettingsDatabase() { service::SetDB(nullptr); }
  SettingsDatabase(const SettingsDatabase&) = delete;
  SettingsDatabase& operator=(const SettingsDatabase&) = delete;

  // Replaces the matrix, whatever its version.
  void save(const service::PermissionMatrix& matrix) {
    const auto current = service::GetAdminSettings(core::Context::background());
    ASSERT_TRUE(current.has_value());
    const auto saved = service::SaveAdminSettings(core::Context::background(),
                                                  {.Version = current->Version, .Matrix = matrix});
    ASSERT_FALSE(saved.error.has_value()) << saved.error->message();
  }

 private:
  std::shared_ptr<service::Database> db_;
};

}  // namespace havrel::api
