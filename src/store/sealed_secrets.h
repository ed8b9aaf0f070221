// TOTP secrets and pending records at rest: how the durable stores seal them with the server's
// secret key (crypto/secret_box.h) and how they make sure, when they open, that the key they were
// given is the one their secrets are sealed with. A store opened without a key keeps secrets in
// the clear, as stores did before keys existed; one opened with a key seals every clear secret it
// finds, so a database written without a key is brought over by the first start with one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/pending.h"
#include "store/store.h"

namespace havrel::crypto {
class SecretBox;
}

namespace havrel::store {

// The store holds sealed secrets (or the check value of a key) and was opened without a key.
extern const core::Error ErrSecretKeyRequired;  // "the store's TOTP secrets are encrypted and
                                                // no secret key was given"
// The key given does not open the store's check value or its sealed secrets.
extern const core::Error ErrWrongSecretKey;  // "the secret key does not open the store's TOTP
                                             // secrets"

// Pending tables whose record values are sealed under `box`, bound to the table, the key and the
// owner, over `inner`; values written in the clear before (records that live minutes) still read.
std::shared_ptr<PendingTables> SealPendingTables(std::shared_ptr<PendingTables> inner,
                                                 std::shared_ptr<const crypto::SecretBox> box);

namespace sealed {

// The stored form of a user's TOTP secret: sealed under `box` and bound to the user's ID, or the
// secret itself without a box. An empty secret stays empty.
Result<std::string> sealUserSecret(const crypto::SecretBox* box, std::string_view userID,
                                   std::string_view secret);
// The secret a stored form holds. A sealed one without a box is ErrSecretKeyRequired; one that
// does not open is ErrWrongSecretKey. A clear one is returned as it is.
Result<std::string> openUserSecret(const crypto::SecretBox* box, std::string_view userID,
                                   std::string_view stored);

// What a store gives settleSecretKey to reach its database, all inside one transaction.
struct KeyCheckAccess {
  // The check value stored, if any.
  std::function<Result<std::optional<std::string>>()> readCheck;
  std::function<Result<void>(const std::string& sealed)> writeCheck;
  // Every user's non-empty stored TOTP secret, as (ID, stored form).
  std::function<Result<std::vector<std::pair<std::string, std::string>>>()> storedSecrets;
  std::function<Result<void>(const std::string& userID, const std::string& sealed)> writeSecret;
};

// Makes sure the store's secrets and `box` agree, at open: with a box, the check value must open
// (or, when there is none yet, every sealed secret), and then every clear secret is sealed and the
// check value written; without one, nothing may be sealed. Returns how many secrets it sealed.
// Errors: ErrWrongSecretKey, ErrSecretKeyRequired, the access functions'.
Result<int64_t> settleSecretKey(const crypto::SecretBox* box, const KeyCheckAccess& access);

}  // namespace sealed
}  // namespace havrel::store
