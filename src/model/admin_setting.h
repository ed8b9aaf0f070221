// One cell of the permission matrix as a row of the table admin_settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/time.h"

namespace havrel::model {

struct AdminSetting {
  std::string uuid;  // primary key; filled by BeforeCreate
  std::string module_key;
  std::string role;
  bool enabled = false;
  uint64_t version = 0;  // the matrix version the row was written with
  std::string origin_node = "local";
  core::Time created_at;
  core::Time updated_at;

  static std::string_view TableName() { return "admin_settings"; }
  // Runs for every row about to be inserted: a blank uuid becomes a new random version 4 UUID,
  // a blank origin_node becomes "local". Never fails (a UUID the random source cannot give
  // leaves the row with an empty uuid, which the insert then refuses).
  void BeforeCreate();
};

// The statements that create the table and its two indexes when they are missing.
inline constexpr std::string_view kAdminSettingsSchema =
    "CREATE TABLE IF NOT EXISTS admin_settings ("
    "uuid TEXT PRIMARY KEY NOT NULL, "
    "module_key TEXT NOT NULL, "
    "role TEXT NOT NULL, "
    "enabled BOOLEAN NOT NULL, "
    "version BIGINT NOT NULL, "
    "origin_node TEXT NOT NULL DEFAULT 'local', "
    "created_at TIMESTAMP NOT NULL, "
    "updated_at TIMESTAMP NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_admin_settings_module_role "
    "ON admin_settings (module_key, role);"
    "CREATE INDEX IF NOT EXISTS idx_admin_settings_version ON admin_settings (version);";

}  // namespace havrel::model
