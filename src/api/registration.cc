/*
 * Proves e-mail addresses with mailed six-digit codes and creates accounts. sendEmailVerification
 * picks one of two tables: an unknown address gets a registration code, a known but unverified
 * account gets an account code. Both go through liveOrIssue, which mails a live code again or
 * stores a new one. verifyEmail looks in the account table first and signs the user in on success;
 * otherwise it marks the registration record, which stays in place because register_ asks for the
 * same code again. Records and attempt counters share the normalized address as key, and the issue
 * id ties the counters to one code.
 */
#include "api/registration.h"

#include "api/handler.h"
#include "api/limits.h"
#include "api/views.h"
#include "core/email_address.h"
#include "core/format.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"

namespace havrel::api {
namespace {

// Stops a verification whose account moved to another address after the code was mailed.
const core::Error kVerifiedAddressMoved("the account's address changed since the code was mailed");

// The plain and HTML texts take the same arguments in the same order: code, expiry, minutes. A
// placeholder moved in one of them needs its sprintf call in issueRegistrationVerification changed
// too.
constexpr std::string_view kRegistrationPlain =
    "Hello,\n\nUse the following verification code to continue creating your Havrel account: "
    "%s\n\nThis code expires at %s UTC (in %d minutes).\nIf you did not request this email you "
    "can ignore it.\n";
constexpr std::string_view kRegistrationHTML =
    "<p>Hello,</p><p>Use the following verification code to continue creating your Havrel "
    "account:</p><p><strong>%s</strong></p><p>This code expires at %s UTC (in %d "
    "minutes).</p><p>If you did not request this email you can ignore it.</p>";
// As the registration texts, with the user's name as an extra first argument.
constexpr std::string_view kVerificationPlain =
    "Hello %s,\n\nUse the following verification code to verify your Havrel account: %s\n\nThis "
    "code expires at %s UTC (in %d minutes).\nIf you did not request this email you can ignore "
    "it.\n";
constexpr std::string_view kVerificationHTML =
    "<p>Hello %s,</p><p>Use the following verification code to verify your Havrel "
    "account:</p><p><strong>%s</strong></p><p>This code expires at %s UTC (in %d "
    "minutes).</p><p>If you did not request this email you can ignore it.</p>";

// The form under which codes are looked up, counted and removed. Two spellings of an address that
// normalize alike share one record; an empty result means there is no address to work with.
std::string emailKey(std::string_view email) { return core::normalizeEmail(email); }

// A cancelled context counts as a timeout too, so both end in the 504 answer of
// verificationFailed.
bool isTimeout(const core::Error& err) {
  return core::Is(err, core::ErrDeadlineExceeded) || core::Is(err, core::ErrCanceled);
}

// Compares with '0' to '9' directly, so the result does not depend on the locale, and digits of
// other scripts fail because their UTF-8 bytes lie outside that range.
bool isSixDigits(std::string_view code) {
  if (code.size() != kVerificationCodeLength) return false;
  for (char ch : code) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// The record for `key` while it is live (before its expiry instant) and not spent (`spent(record)`
// false: it still takes wrong attempts), else a new one made by `make(code, now)` with a fresh code
// and issue id, replacing the old record. The counters are read before the table is written; the
// issuing itself happens only while the record seen is still the one stored, so two concurrent
// sends (on any instance) mail the same code.
template <class Record, class Make, class Spent>
std::expected<Record, core::Error> liveOrIssue(const typedPendingTable<Record>& table,
                                               const std::string& key, const core::Clock& clock,
                                               const Make& make, const Spent& spent) {
  // A code is mailed again only before its expiry instant; at that instant a new one is issued.
  const auto reusable = [&clock](const std::optional<Record>& record) {
    return record && clock.now() < record->expiresAt;
  };
  auto current = table.get(key);
  if (!current) return std::unexpected(current.error());
  std::optional<Record> seen = std::move(*current);
  // An expired record is forgotten here, so its counters are not read. From here on an empty
  // `seen` means that a live record met in the update below came from another send.
  if (!reusable(seen)) seen.reset();
  if (seen) {
    auto isSpent = spent(*seen);
    // If the counters cannot be read, the send fails. Taking the error for "spent" would replace a
    // code that may still be good, and taking it for "not spent" could mail one that no longer
    // works.
    if (!isSpent) return std::unexpected(isSpent.error());
    if (!*isSpent) return *seen;
  }
  // Both random values are drawn before the atomic step, so the callback has nothing in it that
  // can fail. They are simply dropped if another send turns out to have won.
  auto code = newVerificationCode();
  if (!code) return std::unexpected(code.error());
  auto issueID = newIssueID();
  if (!issueID) return std::unexpected(issueID.error());
  Record fresh = make(std::move(*code), clock.now());
  fresh.issueID = std::move(*issueID);
  // Say two sends both find no record. The first stores issue A; the second finds A live with
  // `seen` empty, keeps it and returns A's code. If both saw a spent issue X, the first replaces X
  // with Y, and the second keeps Y because its id differs from X. A stored record that still has
  // the id X is the spent one and gets replaced.
  auto stored = table.update(key, [&](std::optional<Record>& record) {
    // Issued by another send since: that one is mailed again.
    if (reusable(record) && (!seen || record->issueID != seen->issueID)) {
      return store::PendingAction::kKeep;
    }
    // Copied rather than moved, so `fresh` stays whole should the callback run more than once.
    record = fresh;
    return store::PendingAction::kPut;
  });
  if (!stored) return std::unexpected(stored.error());
  // Guards the double dereference below: the update reports the record after it, and that optional
  // may be empty.
  if (!*stored) return std::unexpected(core::Error("the issued code was not stored"));
  return std::move(**stored);
}

// Chooses the answer by the kind of failure: a full table is a busy reply, a timeout is 504, the
// rest is 500. The full table is tested first so that it is not reported as a mail problem.
void verificationFailed(web::Context& c, const core::Error& err) {
  if (core::Is(err, ErrPendingTableFull)) return respondBusy(c, err);
  if (isTimeout(err)) return respondError(c, 504, "smtp_timeout", "email sending timed out");
  respondError(c, 500, "verification_failed", "verification email could not be sent");
}

// verifyEmail gives this same answer for a missing record, a wrong code and an address that has
// moved, so the reply does not tell the caller which it was.
void invalidCode(web::Context& c) {
  respondError(c, 400, "invalid_code", "verification code is invalid or expired");
}

}  // namespace

// Draws from 0 to 999999 and pads with zeros, so 42 becomes "000042". Without the padding,
// isSixDigits would turn away about one code in ten.
std::expected<std::string, core::Error> newVerificationCode() {
  auto n = core::randomBelow(1'000'000);
  if (!n) return std::unexpected(n.error());
  return core::sprintf("%06d", *n);
}

// Returns the message to show, or nothing when the name is acceptable. The view points at a string
// literal, so it stays valid after the call.
std::optional<std::string_view> nameProblem(std::string_view name) {
  // U+FF20 and U+FE6B, which a reader takes for "@".
  for (const std::string_view at : {"@", "\xEF\xBC\xA0", "\xEF\xB9\xAB"}) {
    // A plain byte search is enough, because a UTF-8 sequence cannot match in the middle of
    // another character.
    if (name.find(at) != std::string_view::npos) return "name must not contain \"@\"";
  }
  if (core::hasUnsafeText(name)) return "name contains characters that are not allowed";
  return std::nullopt;
}

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again: "<b>"
// becomes "&lt;b&gt;". Bytes of multi-byte UTF-8 characters match no case and are copied as they
// are. Quotes are covered too, so the result also fits inside a quoted attribute.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// A zero or negative setting means the default; used as it is, it would make codes that are
// expired as soon as they are issued.
core::Duration handler::effectiveVerificationTTL() const {
  return verificationTTL > core::Duration::zero() ? verificationTTL : defaultEmailVerificationTTL;
}

// Stores the code first and mails it afterwards. If the mail fails, the error is returned but the
// record stays, so a retry mails the same code while it is live and not spent.
std::expected<registrationVerification, core::Error> handler::issueRegistrationVerification(
    const core::Context& ctx, std::string_view email, std::string_view client) {
  const std::string key = emailKey(email);
  if (key.empty()) return std::unexpected(core::Error("email is empty"));
  // No code is kept for an address the mail cannot go to.
  if (auto plain = core::checkPlainAddress(key); !plain) return std::unexpected(plain.error());
  const core::Duration ttl = effectiveVerificationTTL();
  auto issued = liveOrIssue(
      pendingTableOf<registrationVerification>(kRegistrationTable), key, *clock,
      [&](std::string code, core::Time t) {
        // The issue id is left empty here; liveOrIssue fills it in before the record is stored.
        return registrationVerification{.email = key,
                                        .code = std::move(code),
                                        .expiresAt = t + ttl,
                                        .client = std::string(client)};
      },
      [&](const registrationVerification& r) {
        // Asks about the counters of this issue id alone, so wrong attempts against an earlier
        // code do not use up a new one.
        return codeSpent(ctx, kRegistrationCode, key, r.issueID);
      });
  if (!issued) return std::unexpected(issued.error());
  const registrationVerification record = std::move(*issued);
  core::log::info("issued registration verification code", {{"email", key}});

  const std::string expires = core::formatRFC3339(record.expiresAt);
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(ttl).count();
  const EmailMessage message{
      .To = {key},
      .Subject = "Verify your email for Havrel",
      .PlainBody = core::sprintf(kRegistrationPlain, record.code, expires, minutes),
      .HTMLBody = core::sprintf(kRegistrationHTML, htmlEscape(record.code), expires, minutes)};
  if (auto sent = emailSender->Send(ctx, message); !sent) {
    core::log::error("failed to send registration verification email",
                     {{"err", sent.error()}, {"email", email}});
    return std::unexpected(sent.error());
  }
  return record;
}

// The counterpart of issueRegistrationVerification for an existing account. The mail goes to the
// address as the account has it, in its own letter case, while the record and its counters go by
// the lower-case form.
std::expected<emailVerification, core::Error> handler::enqueueEmailVerification(
    const core::Context& ctx, const store::User& user, std::string_view client) {
  const std::string address(core::trimSpace(user.Email));
  if (address.empty()) return std::unexpected(core::Error("user email is empty"));
  if (auto plain = core::checkPlainAddress(address); !plain) {
    return std::unexpected(plain.error());
  }
  // This has to come out the same as emailKey gives for the address, since lookupEmailVerification
  // searches by that; otherwise the mailed code would never be found.
  const std::string key = core::toLower(address);
  const core::Duration ttl = effectiveVerificationTTL();
  auto issued = liveOrIssue(
      pendingTableOf<emailVerification>(kVerificationTable), key, *clock,
      [&](std::string code, core::Time t) {
        return emailVerification{.userID = user.ID,
                                 .email = key,
                                 .code = std::move(code),
                                 .expiresAt = t + ttl,
                                 .client = std::string(client)};
      },
      [&](const emailVerification& r) {
        return codeSpent(ctx, kVerificationCode, key, r.issueID);
      });
  if (!issued) return std::unexpected(issued.error());
  const emailVerification record = std::move(*issued);

  std::string name(core::trimSpace(user.Name));
  // The greeting then reads "Hello there," instead of leaving a gap before the comma.
  if (name.empty()) name = "there";
  const std::string expires = core::formatRFC3339(record.expiresAt);
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(ttl).count();
  // The name is the user's own text, so it is escaped for the HTML body and goes into the plain
  // body unchanged.
  const EmailMessage message{
      .To = {address},
      .Subject = "Verify your Havrel account",
      .PlainBody = core::sprintf(kVerificationPlain, name, record.code, expires, minutes),
      .HTMLBody =
          core::sprintf(kVerificationHTML, htmlEscape(name), record.code, expires, minutes)};
  if (auto sent = emailSender->Send(ctx, message); !sent) {
    core::log::error("failed to send verification email",
                     {{"err", sent.error()}, {"email", address}});
    return std::unexpected(sent.error());
  }
  return record;
}

// A failed read is logged and looks like no record, so callers need no error path and a store
// failure cannot pass as a verified code.
std::optional<emailVerification> handler::lookupEmailVerification(std::string_view email) {
  const std::string key = emailKey(email);
  if (key.empty()) return std::nullopt;
  return recordOrNone(pendingTableOf<emailVerification>(kVerificationTable).get(key),
                      kVerificationTable);
}

std::optional<registrationVerification> handler::lookupRegistrationVerification(
    std::string_view email) {
  const std::string key = emailKey(email);
  if (key.empty()) return std::nullopt;
  return recordOrNone(pendingTableOf<registrationVerification>(kRegistrationTable).get(key),
                      kRegistrationTable);
}

// True means that a live record was found and stored again with the flag. An empty address, a
// record that has expired in the meantime and a store failure all give false, which verifyEmail
// answers as an invalid code.
bool handler::markRegistrationVerified(std::string_view email) {
  const std::string key = emailKey(email);
  if (key.empty()) return false;
  const auto marked = recordOrNone(pendingTableOf<registrationVerification>(kRegistrationTable)
                                       .update(key,
                                               [](std::optional<registrationVerification>& record) {
                                                 // There is nothing to mark. Returning kPut with no
                                                 // record would make the typed update report an
                                                 // error.
                                                 if (!record) return store::PendingAction::kRemove;
                                                 record->verified = true;
                                                 return store::PendingAction::kPut;
                                               }),
                                   kRegistrationTable);
  return marked.has_value();
}

// A failure is logged and not returned, so the caller's answer does not change; the record then
// stays in the table.
void handler::removeEmailVerification(std::string_view email) {
  if (auto removed = pendingTableOf<emailVerification>(kVerificationTable).remove(emailKey(email));
      !removed) {
    core::log::error("cannot remove a verification code", {{"err", removed.error()}});
  }
}

void handler::removeRegistrationVerification(std::string_view email) {
  if (auto removed =
          pendingTableOf<registrationVerification>(kRegistrationTable).remove(emailKey(email));
      !removed) {
    core::log::error("cannot remove a registration code", {{"err", removed.error()}});
  }
}

// What a sign-up form must ask for: whether a mailed code comes before the account.
void handler::registrationOptions(web::Context& c) {
  c.json(200, nlohmann::json{{"emailVerification", emailVerificationEnabled}});
}

// The order of checks matters: the request is validated, then counted, then checked against the
// blacklist, and the account's state decides at the end which code is sent.
void handler::sendEmailVerification(web::Context& c) {
  if (hasQueryParameter(c, {"email"})) {
    return respondError(c, 400, "email_in_query", "email must be sent in the request body");
  }
  // One deadline covers the account lookup, the issuing and the mail together, so a slow step
  // leaves less time for the next.
  const core::Context ctx = c.ctx().withTimeout(kSendDeadline, clock);
  verificationSendRequest req;
  if (!c.bindJSON(req)) return respondError(c, 400, "invalid_request", "invalid request payload");
  const std::string email = emailKey(req.email);
  if (!core::isPlainAddress(email)) {
    return respondError(c, 400, "invalid_email", "email must be a valid address");
  }
  // A bare return, so countMail has to have answered the request when it gives false. It runs
  // after the address check, so malformed addresses are not counted, and before the lookups, so
  // blocked and already registered ones are.
  if (!countMail(c, email)) return;
  auto blocked = store->IsBlacklisted(c.ctx(), email);
  if (!blocked)
    return respondError(c, 500, "blacklist_check_failed", "failed to verify email status");
  if (*blocked) return respondError(c, 403, "email_blacklisted", "this email address is blocked");

  auto user = store->GetUserByEmail(ctx, email);
  if (!user) {
    // Just "not found" leads to a registration code. Another store error has to stop here, or an
    // outage would treat existing accounts as new addresses.
    if (!core::Is(user.error(), store::ErrUserNotFound)) {
      return respondError(c, 500, "verification_failed", "verification email could not be sent");
    }
    if (auto issued = issueRegistrationVerification(ctx, email, clientOf(c)); !issued) {
      core::log::error("failed to issue registration verification",
                       {{"err", issued.error()}, {"email", email}});
      return verificationFailed(c, issued.error());
    }
    return c.json(200, nlohmann::json{{"message", "verification email sent"}});
  }
  // The stored address is the one mailed; one kept from before the rule may not be plain.
  if (!core::isPlainAddress(core::trimSpace(user->Email))) {
    return respondError(c, 400, "invalid_email", "email must be a valid address");
  }
  if (user->EmailVerified) {
    return respondError(c, 409, "email_already_exists", "email is already registered");
  }
  if (auto sent = enqueueEmailVerification(ctx, *user, clientOf(c)); !sent) {
    core::log::error("failed to send verification email",
                     {{"err", sent.error()}, {"email", user->Email}});
    return verificationFailed(c, sent.error());
  }
  c.json(200, nlohmann::json{{"message", "verification email sent"}});
}

// Handles both kinds of code. An account code ends with a new session; a registration code ends
// with a marked record and no session, since there is no account yet.
void handler::verifyEmail(web::Context& c) {
  if (hasQueryParameter(c, {"token", "code"})) {
    return respondError(c, 400, "token_in_query",
                        "verification code must be sent in the request body");
  }
  verificationCodeRequest req;
  if (!c.bindJSON(req)) return respondError(c, 400, "invalid_request", "invalid request payload");
  const std::string email = emailKey(req.email);
  const std::string code(core::trimSpace(req.code));
  if (email.empty() || code.empty()) {
    return respondError(c, 400, "invalid_request", "email and verification code are required");
  }
  if (!core::isPlainAddress(email)) {
    return respondError(c, 400, "invalid_email", "email must be a valid address");
  }
  // The format is checked before a record is looked up, so a mistyped code of the wrong length or
  // with letters does not use up an attempt.
  if (!isSixDigits(code)) {
    return respondError(c, 400, "invalid_code", "verification code must be 6 digits");
  }

  // Once an account record exists it decides the outcome: a wrong code ends here and is not tried
  // against the registration table.
  if (const auto record = lookupEmailVerification(email)) {
    auto right = attemptCode(c.ctx(), kVerificationCode, email, record->issueID, record->expiresAt,
                             record->code, code);
    // An error means that the attempt could not be judged, which is not the same as a wrong code,
    // so it gets a busy answer. The error has to be tested before the value is read.
    if (!right) return respondBusy(c, right.error());
    if (!*right) return invalidCode(c);
    auto user = store->GetUserByID(c.ctx(), record->userID);
    if (!user) {
      core::log::error("failed to load user for email verification",
                       {{"err", user.error()}, {"userID", record->userID}});
      return respondError(c, 500, "verification_failed", "failed to verify email");
    }
    // Compares without regard to case, because the record holds the lower-case address while the
    // account may keep capitals. If the address has moved, the record is removed, as its code can
    // no longer prove anything for this account.
    if (!core::equalFold(core::trimSpace(user->Email), record->email)) {
      removeEmailVerification(email);
      return invalidCode(c);
    }
    // An account that is verified already skips the write but still uses up the code and gets a
    // session.
    if (!user->EmailVerified) {
      auto verified = updateUser(c.ctx(), user->ID, [&](store::User& u) -> store::Result<void> {
        // The code proves the address it was mailed to, not one the account moved to since.
        if (!core::equalFold(core::trimSpace(u.Email), record->email)) {
          return std::unexpected(kVerifiedAddressMoved);
        }
        u.EmailVerified = true;
        return {};
      });
      if (!verified) {
        // The callback's own refusal is told apart from store failures by this error value: a
        // moved address is the client's 400, the rest is a 500.
        if (core::Is(verified.error().error, kVerifiedAddressMoved)) {
          removeEmailVerification(email);
          return invalidCode(c);
        }
        core::log::error("failed to update user during email verification",
                         {{"err", verified.error().error}, {"userID", user->ID}});
        return respondError(c, 500, "verification_failed", "failed to verify email");
      }
      // The session below is built from the account as updated, not from the copy loaded before.
      user = std::move(*verified);
    }
    // Removed once the account is known to be verified. Doing it before the update would cost the
    // user a good code whenever the store failed.
    removeEmailVerification(email);
    return respondWithNewSession(c, *user, "email verified");
  }

  const auto pending = lookupRegistrationVerification(email);
  if (!pending) return invalidCode(c);
  auto right = attemptCode(c.ctx(), kRegistrationCode, email, pending->issueID, pending->expiresAt,
                           pending->code, code);
  if (!right) return respondBusy(c, right.error());
  // The code is judged first, so a wrong one never marks the record. The record is kept after
  // success, because register_ checks the code itself and needs it there.
  if (!*right || !markRegistrationVerified(email)) return invalidCode(c);
  c.json(200, nlohmann::json{{"message", "verification successful"}, {"verified", true}});
}

// The trailing underscore is needed because "register" is a reserved word in C++. The cheap checks
// come first, then the client's limit, the code, the password hash and the account.
void handler::register_(web::Context& c) {
  if (hasQueryParameter(c, {"password", "email", "confirmPassword"})) {
    return respondError(c, 400, "credentials_in_query",
                        "sensitive credentials must not be sent in the query string");
  }
  registerRequest req;
  if (!c.bindJSON(req)) return respondError(c, 400, "invalid_request", "invalid request payload");
  const std::string name(core::trimSpace(req.name));
  const std::string email = emailKey(req.email);
  // Surrounding spaces are dropped before the length check and the hash, so a password of spaces
  // alone counts as missing.
  const std::string password(core::trimSpace(req.password));
  const std::string code(core::trimSpace(req.code));
  if (name.empty()) return respondError(c, 400, "name_required", "name is required");
  if (const auto problem = nameProblem(name)) {
    return respondError(c, 400, "invalid_name", *problem);
  }
  if (email.empty() || password.empty()) {
    return respondError(c, 400, "missing_credentials", "email and password are required");
  }
  auto blocked = store->IsBlacklisted(c.ctx(), email);
  if (!blocked)
    return respondError(c, 500, "blacklist_check_failed", "failed to verify email status");
  if (*blocked) return respondError(c, 403, "email_blacklisted", "this email address is blocked");
  if (!core::isPlainAddress(email)) {
    return respondError(c, 400, "invalid_email", "email must be a valid address");
  }
  if (password.size() < kMinPasswordLength) {
    return respondError(c, 400, "password_too_short", "password must be at least 8 characters");
  }
  // Requests refused by the checks above do not count against the client. The limit comes before
  // the code attempt and the hashing, so a refused request costs neither. As with countMail, the
  // answer has already been given when this is false.
  if (!countRequest(c, limitKey(kRegistrationClientLimit, clientOf(c)),
                    rateLimits.registrationPerClient)) {
    return;
  }
  if (emailVerificationEnabled) {
    if (code.empty()) {
      return respondError(c, 400, "verification_required", "verification code is required");
    }
    const auto pending = lookupRegistrationVerification(email);
    if (!pending) {
      return respondError(c, 400, "verification_required", "verification code is required");
    }
    // Uses the same kind, address and issue id as verifyEmail, so wrong codes sent to either
    // handler count against the same issue.
    auto right = attemptCode(c.ctx(), kRegistrationCode, email, pending->issueID,
                             pending->expiresAt, pending->code, code);
    if (!right) return respondBusy(c, right.error());
    if (!*right) return invalidCode(c);
  }
  // Password hashing is slow by design, so it waits until the code has been accepted.
  auto hash = passwords.hash(password, kPasswordHashCost);
  if (!hash) return respondError(c, 500, "hash_failure", "failed to secure password");

  // The address is stored as verified in both modes: with verification on, the code has just been
  // checked; with it off, no code is asked for.
  store::User user{.Name = name,
                   .Email = email,
                   .Level = store::LevelUser,
                   .Role = "user",
                   .Groups = {"User"},
                   .EmailVerified = true,
                   .PasswordHash = std::move(*hash)};
  // The id is not set above but is read below for the trial and the logs, so CreateUser has to
  // fill it in. Duplicates are left for the store to report, as a lookup beforehand could miss a
  // sign-up running at the same time.
  if (auto created = store->CreateUser(c.ctx(), user); !created) {
    const core::Error& err = created.error();
    if (core::Is(err, store::ErrEmailExists)) {
      return respondError(c, 409, "email_already_exists", "user with this email already exists");
    }
    if (core::Is(err, store::ErrNameExists)) {
      return respondError(c, 409, "name_already_exists", "user with this name already exists");
    }
    if (core::Is(err, store::ErrInvalidName)) {
      return respondError(c, 400, "invalid_name", "name is invalid");
    }
    return respondError(c, 500, "user_creation_failed", "failed to create user");
  }
  // Comes after the account exists, so a sign-up refused for a taken name can be sent again with
  // the same code while it is live.
  if (emailVerificationEnabled) removeRegistrationVerification(email);

  const core::Time expiresAt = now() + kTrialLength;
  const core::Time startsAt = now();
  // The external id is derived from the user id, so an account "u1" gets "trial-u1" and different
  // users do not share one.
  store::Subscription trial{.UserID = user.ID,
                            .Provider = "trial",
                            .PaymentMethod = "trial",
                            .Kind = "trial",
                            .PlanID = "TRIAL-7D",
                            .ExternalID = core::sprintf("trial-%s", user.ID),
                            .Status = "active",
                            .Meta = {{"startsAt", core::formatRFC3339Nano(startsAt)},
                                     {"expiresAt", core::formatRFC3339Nano(expiresAt)},
                                     {"note", "new user full-access trial"}}};
  // The account is already stored at this point, so a trial that cannot be saved is logged and the
  // sign-up still answers 201. An error here would send the user back to a form that now refuses
  // the address as taken.
  if (auto ok = store->UpsertSubscription(c.ctx(), trial); !ok) {
    core::log::warn("failed to provision onboarding trial",
                    {{"err", ok.error()}, {"userID", user.ID}});
  }
  c.json(201, nlohmann::json{{"message", "registration successful"},
                             {"user", sanitizeUser(user, nullptr, now())}});
}

}  // namespace havrel::api
