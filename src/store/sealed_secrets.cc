/*
 * Encrypts TOTP secrets and the values of pending records before they are stored, and decrypts
 * them when they are read. Pending records pass through a wrapper around another PendingTables,
 * while user secrets go through two functions that take the key and the user's ID. Each stored
 * value is tested for being sealed, so clear and sealed values can sit side by side. Before a
 * store relies on a key, settleSecretKey has to check it against what is stored; it then seals
 * what is still clear.
 */
#include "store/sealed_secrets.h"

#include "crypto/secret_box.h"

namespace havrel::store {

const core::Error ErrSecretKeyRequired(
    "the store's TOTP secrets are encrypted and no secret key was given");
// Returned when a sealed value does not open. A value moved to another user, table, key or owner
// fails in the same way as one sealed with a different key.
const core::Error ErrWrongSecretKey("the secret key does not open the store's TOTP secrets");

namespace {

// Each kind of sealed value is bound to what it belongs to and to its purpose, so none opens
// where another kind is expected.
std::string userSecretAssociated(std::string_view userID) {
  // For the user "u1" this gives "user totp secret", a newline and "u1". The text is needed again
  // to open the secret, so changing it, or a user's ID, makes stored secrets unreadable.
  return "user totp secret\n" + std::string(userID);
}
constexpr std::string_view kKeyCheckAssociated = "secret key check";
constexpr std::string_view kKeyCheckText = "havrel secret key check";

// The owner is part of the text, so a sealed record opens only with the owner it was sealed for.
// The newlines keep neighbouring fields apart: table "ab" with key "c" differs from table "a" with
// key "bc".
std::string pendingAssociated(std::string_view table, std::string_view key,
                              std::string_view owner) {
  std::string out = "pending record\n";
  out.append(table).append(1, '\n').append(key).append(1, '\n').append(owner);
  return out;
}

// Only the value is sealed. Table, key and owner reach the inner tables in the clear, because they
// are what it finds records by.
class sealedPendingTables final : public PendingTables {
 public:
  sealedPendingTables(std::shared_ptr<PendingTables> inner,
                      std::shared_ptr<const crypto::SecretBox> box)
      : inner_(std::move(inner)), box_(std::move(box)) {}

  Result<std::optional<PendingRecord>> Get(const core::Context& ctx, std::string_view table,
                                           std::string_view key) override {
    return opened(inner_->Get(ctx, table, key), table, key);
  }

  // The caller's update works on clear text while the inner tables are handed sealed text. A
  // record that does not open ends the operation before update is called.
  Result<std::optional<PendingRecord>> Update(const core::Context& ctx, std::string_view table,
                                              std::string_view key, const PendingUpdate& update,
                                              const PendingCaps& caps) override {
    auto stored = inner_->Update(
        ctx, table, key,
        [&](std::optional<PendingRecord>& record) -> Result<PendingAction> {
          std::optional<PendingRecord> clear;
          if (record) {
            auto open = openRecord(*record, table, key);
            if (!open) return std::unexpected(open.error());
            clear = std::move(*open);
          }
          auto action = update(clear);
          if (!action) return std::unexpected(action.error());
          // Sealing comes after update has run, so it covers the new value and binds it to the
          // owner that update may have changed.
          if (*action == PendingAction::kPut && clear) {
            auto sealed = box_->seal(clear->value, pendingAssociated(table, key, clear->owner));
            if (!sealed) return std::unexpected(sealed.error());
            clear->value = std::move(*sealed);
          }
          record = std::move(clear);
          return *action;
        },
        caps);
    // The inner tables return the record as they hold it, so it is opened once more for the
    // caller. A value that is already clear passes through unchanged.
    return opened(std::move(stored), table, key);
  }

  Result<std::optional<PendingRecord>> Take(const core::Context& ctx, std::string_view table,
                                            std::string_view key) override {
    return opened(inner_->Take(ctx, table, key), table, key);
  }
  // This and the methods below forward directly, since they neither take nor return a record's
  // value.
  Result<void> Delete(const core::Context& ctx, std::string_view table,
                      std::string_view key) override {
    return inner_->Delete(ctx, table, key);
  }
  Result<int64_t> DeleteOwnedBy(const core::Context& ctx, std::string_view table,
                                std::string_view owner) override {
    return inner_->DeleteOwnedBy(ctx, table, owner);
  }
  Result<void> MakeRoom(const core::Context& ctx, std::string_view table, size_t cap) override {
    return inner_->MakeRoom(ctx, table, cap);
  }
  Result<int64_t> Sweep(const core::Context& ctx, std::string_view table, int64_t limit) override {
    return inner_->Sweep(ctx, table, limit);
  }
  Result<int64_t> Count(const core::Context& ctx, std::string_view table) override {
    return inner_->Count(ctx, table);
  }

 private:
  // The owner used for opening is the one stored in the record, so callers need to know only the
  // table and the key.
  Result<PendingRecord> openRecord(PendingRecord record, std::string_view table,
                                   std::string_view key) const {
    // Records written before the key was given live minutes; they are read as they are.
    if (!crypto::isSealed(record.value)) return record;
    auto value = box_->open(record.value, pendingAssociated(table, key, record.owner));
    if (!value) return std::unexpected(core::wrap(ErrWrongSecretKey, "pending record"));
    record.value = std::move(*value);
    return record;
  }

  // Keeps three outcomes apart: an error from the inner tables is passed on, an absent record
  // stays absent, and a present one is opened.
  Result<std::optional<PendingRecord>> opened(Result<std::optional<PendingRecord>> stored,
                                              std::string_view table, std::string_view key) const {
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::nullopt;
    auto record = openRecord(std::move(**stored), table, key);
    if (!record) return std::unexpected(record.error());
    return std::move(*record);
  }

  const std::shared_ptr<PendingTables> inner_;
  const std::shared_ptr<const crypto::SecretBox> box_;
};

}  // namespace

std::shared_ptr<PendingTables> SealPendingTables(std::shared_ptr<PendingTables> inner,
                                                 std::shared_ptr<const crypto::SecretBox> box) {
  // Without a key there is nothing to seal with, so the caller gets the inner tables themselves
  // and no wrapper.
  if (!box) return inner;
  return std::make_shared<sealedPendingTables>(std::move(inner), std::move(box));
}

namespace sealed {

Result<std::string> sealUserSecret(const crypto::SecretBox* box, std::string_view userID,
                                   std::string_view secret) {
  if (box == nullptr || secret.empty()) return std::string(secret);
  return box->seal(secret, userSecretAssociated(userID));
}

// Clear text is returned with or without a key, so a store that is only partly sealed stays
// readable. A sealed value needs the key and the same user ID it was sealed with.
Result<std::string> openUserSecret(const crypto::SecretBox* box, std::string_view userID,
                                   std::string_view stored) {
  if (!crypto::isSealed(stored)) return std::string(stored);
  if (box == nullptr) return std::unexpected(ErrSecretKeyRequired);
  auto secret = box->open(stored, userSecretAssociated(userID));
  if (!secret) return std::unexpected(core::wrap(ErrWrongSecretKey, "user " + std::string(userID)));
  return secret;
}

// Returns how many secrets this call sealed. With three secrets, one of them sealed, and no check
// value, it opens the sealed one to test the key, seals the other two, writes the check value and
// returns 2; the next call returns 0.
Result<int64_t> settleSecretKey(const crypto::SecretBox* box, const KeyCheckAccess& access) {
  auto check = access.readCheck();
  if (!check) return std::unexpected(check.error());
  auto secrets = access.storedSecrets();
  if (!secrets) return std::unexpected(secrets.error());
  if (box == nullptr) {
    // A check value alone is enough to demand the key, even if no user has a secret at the moment.
    if (*check) return std::unexpected(ErrSecretKeyRequired);
    for (const auto& [id, stored] : *secrets) {
      if (crypto::isSealed(stored)) return std::unexpected(ErrSecretKeyRequired);
    }
    return 0;
  }
  // The key is proven before anything is written. Otherwise a wrong key would seal the remaining
  // clear secrets and leave the store split between two keys.
  if (*check) {
    auto opened = box->open(**check, kKeyCheckAssociated);
    if (!opened || *opened != kKeyCheckText) return std::unexpected(ErrWrongSecretKey);
  } else {
    // Secrets sealed before any check value was kept are what the key is checked against.
    for (const auto& [id, stored] : *secrets) {
      if (crypto::isSealed(stored) && !openUserSecret(box, id, stored)) {
        return std::unexpected(ErrWrongSecretKey);
      }
    }
  }
  int64_t sealedCount = 0;
  for (const auto& [id, stored] : *secrets) {
    // Sealing a sealed value again would wrap it twice, and openUserSecret removes only one layer.
    if (crypto::isSealed(stored)) continue;
    auto sealed = sealUserSecret(box, id, stored);
    if (!sealed) return std::unexpected(sealed.error());
    if (auto ok = access.writeSecret(id, *sealed); !ok) return std::unexpected(ok.error());
    ++sealedCount;
  }
  // If nothing was sealed before, any key is accepted here and becomes the store's key, since
  // later calls compare against this value.
  if (!*check) {
    auto value = box->seal(kKeyCheckText, kKeyCheckAssociated);
    if (!value) return std::unexpected(value.error());
    if (auto ok = access.writeCheck(*value); !ok) return std::unexpected(ok.error());
  }
  return sealedCount;
}

}  // namespace sealed
}  // namespace havrel::store
