/*
 * Takes one account through sign-up, a password reset and two logins on a single router. Each step
 * depends on the one before: the mailed code is needed to register, and the mailed token is needed
 * to confirm the reset. Both are read from messages held by the test e-mail sender, so that sender
 * links the API's output to the next request. One variable holds each reply in turn, so a reply
 * has to be checked before the next post overwrites it.
 */
#include "acceptance/scenarios.h"

namespace havrel::acceptance {

void TestPasswordResetFlow(Scenario& t) {
  const std::string email = "reset-user@example.com";
  const std::string initialPassword = "InitialPass1!";
  const std::string newPassword = "ChangedPass22!";
  // Shared with the router, so the test can read whatever the API mails during the requests below.
  auto sender = std::make_shared<testEmailSender>();
  const auto router = newAPI({api::WithEmailSender(sender)});

  auto rec = post(*router, "/api/auth/register/send",
                  mustEncode(t, {{"email", email}}, "failed to marshal send payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected verification send success, got %d: %s", rec.status, rec.body);
  const auto verification = sender->last();
  if (!verification) t.fatalf("expected verification email during registration");
  const std::string code = extractVerificationCodeFromMessage(t, *verification);

  rec = post(*router, "/api/auth/register/verify",
             mustEncode(t, {{"email", email}, {"code", code}},
                        "failed to marshal verification payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected verification success, got %d: %s", rec.status, rec.body);

  rec = post(
      *router, "/api/auth/register",
      mustEncode(
          t,
          {{"name", "Reset User"}, {"email", email}, {"password", initialPassword}, {"code", code}},
          "failed to marshal registration payload: %v"));
  if (rec.status != 201)
    t.fatalf("expected registration success, got %d: %s", rec.status, rec.body);

  // The request carries only the address. Success here is 202, unlike the 200 expected from the
  // other steps that send mail.
  rec = post(*router, "/api/auth/password/reset",
             mustEncode(t, {{"email", email}}, "failed to marshal reset payload: %v"));
  if (rec.status != 202)
    t.fatalf("expected password reset request to return 202, got %d: %s", rec.status, rec.body);

  const auto mail = sender->last();
  if (!mail) t.fatalf("expected password reset email to be sent");
  // The sender has already captured a verification message, so a non-empty last() does not prove
  // that a reset mail arrived; the subject tells the two apart. Lowercasing lets both "Reset" and
  // "RESET" match.
  if (core::toLower(mail->Subject).find("reset") == std::string::npos) {
    t.fatalf("expected reset subject, got %q", mail->Subject);
  }
  const std::string token = extractTokenFromMessage(t, *mail);

  rec = post(*router, "/api/auth/password/reset/confirm",
             mustEncode(t, {{"password", newPassword}, {"token", token}},
                        "failed to marshal confirm payload: %v"));
  if (rec.status != 200) {
    t.fatalf("expected password reset confirmation success, got %d: %s", rec.status, rec.body);
  }
  const apiResponse confirmed = decodeResponse(t, rec);
  if (!confirmed.User) t.fatalf("expected user in reset confirmation response");
  // The type is tested first because get<bool>() throws on a JSON value that is not a boolean.
  if (const auto v = member(confirmed.User, "emailVerified"); !v.is_boolean() || !v.get<bool>()) {
    t.fatalf("expected email to remain verified after reset");
  }

  // Logs in with the display name given at registration, not the e-mail address, so this also
  // covers names as identifiers.
  rec = post(*router, "/api/auth/login",
             mustEncode(t, {{"identifier", "Reset User"}, {"password", newPassword}},
                        "failed to marshal login payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected login success after password reset, got %d: %s", rec.status, rec.body);
  if (decodeResponse(t, rec).Token.empty()) t.fatalf("expected session token after password reset");

  // Runs after the successful login with the same identifier, so a 401 here points to the old
  // password and not to an unknown account.
  rec = post(*router, "/api/auth/login",
             mustEncode(t, {{"identifier", "Reset User"}, {"password", initialPassword}},
                        "failed to marshal old password payload: %v"));
  if (rec.status != 401) t.fatalf("expected login with old password to fail, got %d", rec.status);
  if (decodeResponse(t, rec).Error.empty())
    t.fatalf("expected error when logging in with old password");
}

}  // namespace havrel::acceptance
