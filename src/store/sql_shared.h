// What the SQL stores share: how they keep values that have no column type of their own (lists of
// labels as JSON arrays of strings, free-form subscription details as a JSON object), and the
// records a create or an update of a user writes. Private to src/store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "crypto/digest.h"
#include "store/store.h"

// The statements that fill the proxy_key column of an earlier database in both SQL stores, as
// proxyKey() computes it for UUIDs in every form the API accepts (plain SQL, so it runs in the
// migration's transaction): the ID for a blank proxy UUID, then the canonical lower-case form.
#define HAVREL_PROXY_KEY_BACKFILL                                                                 \
  "UPDATE users SET proxy_key = trim(CASE WHEN trim(proxy_uuid) = '' THEN id ELSE proxy_uuid "    \
  "END);\n"                                                                                       \
  "UPDATE users SET proxy_key = lower(CASE\n"                                                     \
  "  WHEN length(proxy_key) = 32 THEN substr(proxy_key, 1, 8) || '-' || substr(proxy_key, 9, 4) " \
  "|| '-' || substr(proxy_key, 13, 4) || '-' || substr(proxy_key, 17, 4) || '-' || "              \
  "substr(proxy_key, 21, 12)\n"                                                                   \
  "  WHEN length(proxy_key) = 38 AND substr(proxy_key, 1, 1) = '{' THEN substr(proxy_key, 2, "    \
  "36)\n"                                                                                         \
  "  WHEN length(proxy_key) = 45 AND lower(substr(proxy_key, 1, 9)) = 'urn:uuid:' "               \
  "THEN substr(proxy_key, 10, 36)\n"                                                              \
  "  ELSE proxy_key END);\n"

namespace havrel::store {

// Said when a database cannot take the unique proxy key because two users share a proxy UUID.
inline constexpr const char* kSharedProxyUUIDHint =
    " (two users share one proxy UUID: give one of them a new one, then start again)";

}  // namespace havrel::store

namespace havrel::store::sql {

std::string encodeList(const std::vector<std::string>& values);
Result<std::vector<std::string>> decodeList(std::string_view text);
std::string encodeMeta(const MetaMap& meta);
Result<MetaMap> decodeMeta(std::string_view text);

// A random version 4 UUID in canonical text form.
Result<std::string> newID();

// The SHA-256 of a session token, which is what the SQL stores keep of it; an error names `store`.
Result<crypto::SHA256Digest> tokenDigest(std::string_view token, std::string_view store);

// The record CreateUser stores for `user`: the name trimmed (ErrInvalidName when blank), the e-mail
// normalised, active, a new ID and proxy UUID unless given, unset times at `now`, Version 1.
// Normalises the caller's role fields even when it fails.
Result<User> userToCreate(User& user, core::Time now);

// The stored `record` with every field an update takes from `user`: `name` and `email` as the
// update stores them, the times only when set (the update time otherwise `now`), and the next
// revision.
void applyUpdate(User& record, const User& user, std::string name, std::string email,
                 core::Time now);

}  // namespace havrel::store::sql
