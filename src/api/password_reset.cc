/*
 * Lets a user who lost a password set a new one with a token sent by mail. requestPasswordReset
 * stores a record under a random token and mails that token; confirmPasswordReset takes the record
 * out, checks it against the account, saves the new hash and ends the old sessions and MFA
 * challenges. The two requests share nothing but the pending table. Failures worth retrying put
 * the record back, while a mismatch that a retry cannot cure leaves the token spent.
 */
#include "api/password_reset.h"

#include <mutex>

#include "api/handler.h"
#include "api/registration.h"
#include "api/views.h"
#include "core/format.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"

namespace havrel::api {
namespace {

// Stops a reset whose account changed its address after the token was mailed.
const core::Error kResetAddressChanged("the account's address changed since the reset was asked");

// Both bodies take name, token and expiry in this order, which the sprintf calls in
// enqueuePasswordReset have to match.
constexpr std::string_view kResetPlain =
    "Hello %s,\n\nUse the following token to reset your Havrel account password: %s\n\nThis "
    "token expires at %s UTC.\nIf you did not request a reset you can ignore this email.\n";
constexpr std::string_view kResetHTML =
    "<p>Hello %s,</p><p>Use the following token to reset your Havrel account "
    "password:</p><p><strong>%s</strong></p><p>This token expires at %s UTC.</p><p>If you did "
    "not request a reset you can ignore this email.</p>";

void resetFailed(web::Context& c) {
  respondError(c, 500, "password_reset_failed", "failed to reset password");
}

// Shared by a token without a record and one whose account has since changed its address, so the
// answer does not tell them apart.
void invalidResetToken(web::Context& c) {
  respondError(c, 400, "invalid_token", "reset token is invalid or expired");
}

}  // namespace

core::Duration handler::effectivePasswordResetTTL() const {
  return resetTTL > core::Duration::zero() ? resetTTL : defaultPasswordResetTTL;
}

std::expected<void, core::Error> handler::enqueuePasswordReset(const core::Context& ctx,
                                                               const store::User& user,
                                                               std::string_view client) {
  const std::string address(core::trimSpace(user.Email));
  if (address.empty()) return std::unexpected(core::Error("user email is empty"));
  auto token = core::newRandomToken();
  if (!token) return std::unexpected(token.error());
  const core::Time expiresAt = now() + effectivePasswordResetTTL();
  // Stored before the mail goes out, so the token already works when the message arrives. The
  // address is kept with it so that the confirmation can notice a change.
  if (auto stored = pendingTableOf<passwordReset>(kPasswordResetTable)
                        .put(*token, passwordReset{.userID = user.ID,
                                                   .email = core::toLower(address),
                                                   .expiresAt = expiresAt,
                                                   .client = std::string(client)});
      !stored) {
    return std::unexpected(stored.error());
  }

  std::string name(core::trimSpace(user.Name));
  // A nameless account is greeted with "Hello there,".
  if (name.empty()) name = "there";
  const std::string expires = core::formatRFC3339(expiresAt);
  const EmailMessage message{
      .To = {address},
      .Subject = std::string(kPasswordResetSubject),
      .PlainBody = core::sprintf(kResetPlain, name, *token, expires),
      .HTMLBody = core::sprintf(kResetHTML, htmlEscape(name), *token, expires)};
  // The HTML body above escapes the name, which is the user's own text. If sending fails, the
  // record is removed again so that a token nobody received does not occupy the table.
  if (auto sent = emailSender->Send(ctx, message); !sent) {
    removePasswordReset(*token);
    return std::unexpected(sent.error());
  }
  return {};
}

std::optional<passwordReset> handler::takePasswordReset(std::string_view token) {
  const std::string key(core::trimSpace(token));
  if (key.empty()) return std::nullopt;
  // Reading and removing are one table operation, which is what makes a token usable by a single
  // confirmation at a time.
  return recordOrNone(pendingTableOf<passwordReset>(kPasswordResetTable).take(key),
                      kPasswordResetTable);
}

void handler::restorePasswordReset(std::string_view token, passwordReset record) {
  // The record was taken a moment ago, so its key is not counted against the cap again.
  auto restored = typedPendingTable<passwordReset>(*pending, kPasswordResetTable, SIZE_MAX)
                      .update(core::trimSpace(token), [&](std::optional<passwordReset>& current) {
                        // A record already present under the token is left alone; the old one is
                        // written only into an empty place.
                        if (current) return store::PendingAction::kKeep;
                        current = record;
                        return store::PendingAction::kPut;
                      });
  // The failure is just logged, as the callers are already answering with an error. The token is
  // then lost and the user has to request another.
  if (!restored)
    core::log::error("cannot restore a password reset token", {{"err", restored.error()}});
}

void handler::removePasswordReset(std::string_view token) {
  // Trims as takePasswordReset does, so the same text leads to the same key.
  if (auto removed =
          pendingTableOf<passwordReset>(kPasswordResetTable).remove(core::trimSpace(token));
      !removed) {
    core::log::error("cannot remove a password reset token", {{"err", removed.error()}});
  }
}

void handler::requestPasswordReset(web::Context& c) {
  // Query strings commonly end up in access logs and browser history, so an address sent there is
  // refused.
  if (hasQueryParameter(c, {"email"})) {
    return respondError(c, 400, "email_in_query", "email must be sent in the request body");
  }
  passwordResetRequestBody req;
  if (!c.bindJSON(req)) return respondError(c, 400, "invalid_request", "invalid request payload");
  const std::string email = core::normalizeEmail(req.email);
  if (email.empty()) return respondError(c, 400, "email_required", "email is required");
  // Counted before the account is looked up, so requests for unknown addresses count as well.
  if (!countMail(c, email)) return;
  // A full table refuses every address alike, so the refusal tells nothing of which ones have an
  // account.
  if (auto room = pending->MakeRoom(c.ctx(), kPasswordResetTable, pendingTableCap); !room) {
    return respondBusy(c, room.error());
  }

  // The same 202 answers an unknown address, an unverified one and a mail that was sent, so it
  // does not reveal whether an account exists.
  const auto accepted = [&c] {
    c.json(202, nlohmann::json{{"message", "if the account exists a reset email will be sent"}});
  };
  auto user = store->GetUserByEmail(c.ctx(), email);
  if (!user) {
    if (core::Is(user.error(), store::ErrUserNotFound)) return accepted();
    return respondError(c, 500, "password_reset_failed", "failed to initiate password reset");
  }
  // No mail goes to an address that was not verified, and the answer is the one for an unknown
  // address.
  if (core::trimSpace(user->Email).empty() || !user->EmailVerified) return accepted();
  if (isReadOnlyAccount(&*user)) {
    return respondError(c, 403, "read_only_account", "demo account cannot change password");
  }
  if (auto queued = enqueuePasswordReset(c.ctx(), *user, clientOf(c)); !queued) {
    // Possible even though MakeRoom succeeded above: another request may have taken the room in
    // between.
    if (core::Is(queued.error(), ErrPendingTableFull)) return respondBusy(c, queued.error());
    core::log::error("failed to send password reset email",
                     {{"err", queued.error()}, {"email", user->Email}});
    return respondError(c, 500, "password_reset_failed", "failed to initiate password reset");
  }
  accepted();
}

void handler::confirmPasswordReset(web::Context& c) {
  if (hasQueryParameter(c, {"token", "password"})) {
    return respondError(c, 400, "credentials_in_query",
                        "sensitive credentials must not be sent in the query string");
  }
  passwordResetConfirmRequest req;
  if (!c.bindJSON(req)) return respondError(c, 400, "invalid_request", "invalid request payload");
  const std::string token(core::trimSpace(req.token));
  // Surrounding white space is dropped before the length check and before hashing.
  const std::string password(core::trimSpace(req.password));
  if (token.empty() || password.empty()) {
    return respondError(c, 400, "invalid_request", "token and password are required");
  }
  // The checks on the input come before the token is taken, so a rejected password does not use it
  // up.
  if (password.size() < kMinPasswordLength) {
    return respondError(c, 400, "password_too_short", "password must be at least 8 characters");
  }

  // The token is taken out of the table for the whole confirmation, so two confirmations of one
  // token cannot both succeed; failures that leave it usable put it back.
  auto record = takePasswordReset(token);
  if (!record) return invalidResetToken(c);
  auto found = store->GetUserByID(c.ctx(), record->userID);
  if (!found) {
    core::log::error("failed to load user for password reset",
                     {{"err", found.error()}, {"userID", record->userID}});
    // Any failed load puts the token back, so the user can try again with the same mail.
    restorePasswordReset(token, std::move(*record));
    return resetFailed(c);
  }
  store::User user = std::move(*found);
  // The token is not put back here: the address it was mailed to is no longer the account's, and a
  // retry would not change that.
  if (!core::equalFold(core::trimSpace(user.Email), record->email)) return invalidResetToken(c);
  if (isReadOnlyAccount(&user)) {
    return respondError(c, 403, "read_only_account", "demo account cannot change password");
  }

  // Hashed before updateUser, so that the callback merely assigns the result.
  auto hash = passwords.hash(password, kPasswordHashCost);
  if (!hash) {
    restorePasswordReset(token, std::move(*record));
    return resetFailed(c);
  }
  // The comparison above saw a copy loaded earlier; repeating it on the record being changed
  // catches an address replaced in the meantime.
  auto updated = updateUser(c.ctx(), user.ID, [&](store::User& u) -> store::Result<void> {
    // The token was mailed to the address the account had; one changed since is not its owner's.
    if (!core::equalFold(core::trimSpace(u.Email), record->email)) {
      return std::unexpected(kResetAddressChanged);
    }
    u.PasswordHash = *hash;
    // Whoever presents the token has read mail sent to this address, which the check above has
    // just matched.
    u.EmailVerified = true;
    return {};
  });
  if (!updated) {
    // The callback's own refusal is final and leaves the token spent; other update errors restore
    // it.
    if (core::Is(updated.error().error, kResetAddressChanged)) return invalidResetToken(c);
    core::log::error("failed to update user during password reset",
                     {{"err", updated.error().error}, {"userID", user.ID}});
    restorePasswordReset(token, std::move(*record));
    return resetFailed(c);
  }
  // From here on `user` is the saved version, so the MFA check below sees the current setting.
  user = std::move(*updated);
  core::log::info("password reset", {{"userID", user.ID}});

  // A new password ends whatever the old one opened: every session and MFA challenge of the
  // account. Until both are gone the reset is not done, and the token stays for a retry.
  const bool challengesEnded = removeMFAChallengesForUser(user.ID);
  auto sessionsEnded = store->DeleteSessionsByUser(c.ctx(), user.ID, "");
  if (!challengesEnded || !sessionsEnded) {
    if (!sessionsEnded) {
      core::log::error("failed to end sessions during password reset",
                       {{"err", sessionsEnded.error()}, {"userID", user.ID}});
    }
    // The new password is already saved at this point. A retry with the same token sets it again
    // and repeats the clean-up.
    restorePasswordReset(token, std::move(*record));
    return resetFailed(c);
  }
  // The mailbox is one factor: an account with a second one signs in as with its password.
  if (user.MFAEnabled) return respondSecondFactorRequired(c, user);
  // The session is created after the old ones are deleted; the other way round it would be deleted
  // with them.
  respondWithNewSession(c, user, "password reset successful");
}

}  // namespace havrel::api
