/*
 * Turns the typed pending records into the form the store keeps, and back. Each encodePending
 * overload builds a JSON object and passes it to stored(), which puts the expiry, owner and client
 * beside it. Each decodePending specialization parses that text through members() and takes the
 * expiry, and the client where the type has one, from beside it. The two directions are tied
 * together by the JSON key strings alone, so a key changed on one side reads back as a default
 * without an error.
 */
#include "api/pending.h"

#include <nlohmann/json.hpp>

namespace havrel::api {
namespace {

// Times as nanoseconds since the epoch, an unset time as null.
nlohmann::json nanos(core::Time t) {
  return t.isZero() ? nlohmann::json(nullptr) : nlohmann::json(t.unixNanos());
}

// Dumps without indentation. The replace handler puts U+FFFD in place of invalid UTF-8, where the
// library's default would throw, so a badly encoded string cannot make the encoding fail.
store::PendingRecord stored(const nlohmann::json& value, std::string owner, core::Time expiresAt,
                            std::string client) {
  return store::PendingRecord{
      .value = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      .owner = std::move(owner),
      .expiresAt = expiresAt,
      .client = std::move(client)};
}

// The members of a stored value; each reader checks the types it needs.
std::expected<nlohmann::json, core::Error> members(const store::PendingRecord& record) {
  // With exceptions turned off, malformed text parses to a discarded value. That value is not an
  // object, so the one test below catches broken JSON as well as a bare number, string or array.
  auto value = nlohmann::json::parse(record.value, nullptr, false);
  if (!value.is_object()) return std::unexpected(core::Error("corrupt pending record"));
  return value;
}

// A missing member and one of another type both read as the empty string, so the caller cannot
// tell them from a stored empty string.
std::string text(const nlohmann::json& value, const char* key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number written with a fraction, such as 3.0, is not an integer to the library and reads as 0,
// like a missing member.
int64_t integer(const nlohmann::json& value, const char* key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The inverse of nanos(): null is not an integer, so it comes back as the unset time, as does a
// missing member.
core::Time time(const nlohmann::json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || !it->is_number_integer()) return core::Time();
  return core::Time::fromUnixNanos(it->get<int64_t>());
}

// Just a JSON true gives true. A missing member, a 1 or the string "true" reads as false, so a
// damaged flag never counts as set.
bool boolean(const nlohmann::json& value, const char* key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The user id goes in twice: inside the JSON, where decodePending reads it, and as the record's
// owner for the store.
store::PendingRecord encodePending(const mfaChallenge& r) {
  return stored({{"userID", r.userID},
                 {"totpSecret", r.totpSecret},
                 {"totpIssuer", r.totpIssuer},
                 {"totpAccount", r.totpAccount},
                 {"totpIssuedAt", nanos(r.totpIssuedAt)},
                 {"failedAttempts", r.failedAttempts},
                 {"lockedUntil", nanos(r.lockedUntil)},
                 {"issuedAt", nanos(r.issuedAt)}},
                r.userID, r.expiresAt, r.client);
}

store::PendingRecord encodePending(const emailVerification& r) {
  return stored(
      {{"userID", r.userID}, {"email", r.email}, {"code", r.code}, {"issueID", r.issueID}},
      r.userID, r.expiresAt, r.client);
}

// The owner is empty because no account exists for the address yet.
store::PendingRecord encodePending(const registrationVerification& r) {
  return stored(
      {{"email", r.email}, {"code", r.code}, {"verified", r.verified}, {"issueID", r.issueID}}, "",
      r.expiresAt, r.client);
}

store::PendingRecord encodePending(const passwordReset& r) {
  return stored({{"userID", r.userID}, {"email", r.email}}, r.userID, r.expiresAt, r.client);
}

// oauthExchangeCode has no client field, so the record's client is left empty.
store::PendingRecord encodePending(const oauthExchangeCode& r) {
  return stored({{"userID", r.userID}}, r.userID, r.expiresAt, "");
}

// Fails just when the stored text is not an object. Older records that lack a member still decode,
// with a zero count or an unset time in its place.
template <>
std::expected<mfaChallenge, core::Error> decodePending(const store::PendingRecord& record) {
  auto v = members(record);
  if (!v) return std::unexpected(v.error());
  return mfaChallenge{.userID = text(*v, "userID"),
                      .expiresAt = record.expiresAt,
                      .totpSecret = text(*v, "totpSecret"),
                      .totpIssuer = text(*v, "totpIssuer"),
                      .totpAccount = text(*v, "totpAccount"),
                      .totpIssuedAt = time(*v, "totpIssuedAt"),
                      .failedAttempts = integer(*v, "failedAttempts"),
                      .lockedUntil = time(*v, "lockedUntil"),
                      .issuedAt = time(*v, "issuedAt"),
                      .client = record.client};
}

template <>
std::expected<emailVerification, core::Error> decodePending(const store::PendingRecord& record) {
  auto v = members(record);
  if (!v) return std::unexpected(v.error());
  return emailVerification{.userID = text(*v, "userID"),
                           .email = text(*v, "email"),
                           .code = text(*v, "code"),
                           .expiresAt = record.expiresAt,
                           .issueID = text(*v, "issueID"),
                           .client = record.client};
}

template <>
std::expected<registrationVerification, core::Error> decodePending(
    const store::PendingRecord& record) {
  auto v = members(record);
  if (!v) return std::unexpected(v.error());
  return registrationVerification{.email = text(*v, "email"),
                                  .code = text(*v, "code"),
                                  .expiresAt = record.expiresAt,
                                  .verified = boolean(*v, "verified"),
                                  .issueID = text(*v, "issueID"),
                                  .client = record.client};
}

template <>
std::expected<passwordReset, core::Error> decodePending(const store::PendingRecord& record) {
  auto v = members(record);
  if (!v) return std::unexpected(v.error());
  return passwordReset{.userID = text(*v, "userID"),
                       .email = text(*v, "email"),
                       .expiresAt = record.expiresAt,
                       .client = record.client};
}

template <>
std::expected<oauthExchangeCode, core::Error> decodePending(const store::PendingRecord& record) {
  auto v = members(record);
  if (!v) return std::unexpected(v.error());
  return oauthExchangeCode{.userID = text(*v, "userID"), .expiresAt = record.expiresAt};
}

}  // namespace havrel::api
