/*
 * Turns user records and label lists into what the SQL stores write, and back. Lists and details
 * travel as JSON text and are checked for their outer type when read, so a damaged column ends in
 * an error. For a create, userToCreate fills in a copy of the caller's user; for an update,
 * applyUpdate lays the caller's fields over the stored record. No state is kept here and no
 * database is touched: uniqueness and revision checks belong to the caller.
 */
#include "store/sql_shared.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.h"
#include "core/uuid.h"

namespace havrel::store::sql {

std::string encodeList(const std::vector<std::string>& values) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
  return nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<std::string>> decodeList(std::string_view text) {
  if (text == "[]")
    return std::vector<std::string>{};  // most lists are empty; read with every user
  // With exceptions off, malformed text parses to a discarded value, which fails the array check
  // below.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return std::unexpected(core::Error("store: corrupt list"));
  std::vector<std::string> values;
  values.reserve(parsed.size());
  for (const auto& value : parsed) {
    if (!value.is_string()) return std::unexpected(core::Error("store: corrupt list"));
    values.push_back(value.get<std::string>());
  }
  return values;
}

std::string encodeMeta(const MetaMap& meta) {
  // Starts as an object because a default json value dumps as null, which decodeMeta refuses for
  // an empty map.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : meta) object[key] = value;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<MetaMap> decodeMeta(std::string_view text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::unexpected(core::Error("store: corrupt details"));
  MetaMap meta;
  for (const auto& [key, value] : parsed.items()) meta.emplace(key, value);
  return meta;
}

Result<std::string> newID() {
  const auto id = core::Uuid::newV4();
  if (!id) return std::unexpected(id.error());
  return id->toString();
}

Result<crypto::SHA256Digest> tokenDigest(std::string_view token, std::string_view store) {
  auto digest = crypto::sha256(token);
  if (!digest) {
    return std::unexpected(core::wrap(digest.error(), std::string(store) + ": token digest"));
  }
  return *digest;
}

Result<User> userToCreate(User& user, core::Time now) {
  const std::string name(core::trimSpace(user.Name));
  if (name.empty()) return std::unexpected(ErrInvalidName);
  normalizeUserRoleFields(user);
  // Copied after the role fields are normalised, so the record and the caller's user agree on
  // them.
  User record = user;
  record.Email = core::normalizeEmail(user.Email);
  record.Name = name;
  record.Active = true;
  if (record.ID.empty()) {
    auto id = newID();
    if (!id) return std::unexpected(id.error());
    record.ID = std::move(*id);
  }
  if (record.ProxyUUID.empty()) {
    auto id = newID();
    if (!id) return std::unexpected(id.error());
    record.ProxyUUID = std::move(*id);
  }
  if (record.CreatedAt.isZero()) record.CreatedAt = now;
  if (record.UpdatedAt.isZero()) record.UpdatedAt = now;
  record.Version = 1;
  return record;
}

void applyUpdate(User& record, const User& user, std::string name, std::string email,
                 core::Time now) {
  record.Name = std::move(name);
  record.Email = std::move(email);
  record.EmailVerified = user.EmailVerified;
  record.PasswordHash = user.PasswordHash;
  record.MFATOTPSecret = user.MFATOTPSecret;
  record.MFAEnabled = user.MFAEnabled;
  record.MFASecretIssuedAt = user.MFASecretIssuedAt;
  record.MFAConfirmedAt = user.MFAConfirmedAt;
  record.MFALastStep = user.MFALastStep;
  record.FeedRotation = user.FeedRotation;
  record.FeedDigest = user.FeedDigest;
  record.Level = user.Level;
  record.Role = user.Role;
  record.Groups = user.Groups;
  record.Permissions = user.Permissions;
  record.Active = user.Active;
  record.ProxyUUID = user.ProxyUUID;
  record.ProxyUUIDExpiresAt = user.ProxyUUIDExpiresAt;
  normalizeUserRoleFields(record);
  // A zero creation time from the caller keeps the stored one.
  if (!user.CreatedAt.isZero()) record.CreatedAt = user.CreatedAt;
  record.UpdatedAt = user.UpdatedAt.isZero() ? now : user.UpdatedAt;
  // Counts on from the stored revision: a record at 3 is written as 4.
  ++record.Version;
}

}  // namespace havrel::store::sql
