/*
 * Checks sign-up over HTTP, both with e-mail verification and with it switched off. With
 * verification on, the order is send, verify, register: the code is taken from the captured mail,
 * confirmed, and then passed again with the registration. Each scenario builds its own router, and
 * those that need mail build their own sender, so no captured message carries over from one to
 * another. The resend scenarios call the same send endpoint again and differ in what has happened
 * to the address by then.
 */
#include "acceptance/scenarios.h"

namespace havrel::acceptance {

// Covers the full path with verification on, then checks the user object field by field, since the
// 201 alone says nothing about what was returned.
void TestRegisterEndpoint(Scenario& t) {
  const std::string email = "new-user@example.com";
  auto sender = std::make_shared<testEmailSender>();
  const auto router = newAPI({api::WithEmailSender(sender)});

  auto rec = post(*router, "/api/auth/register/send",
                  mustEncode(t, {{"email", email}}, "failed to marshal send payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected verification send success, got %d: %s", rec.status, rec.body);
  const auto mail = sender->last();
  if (!mail) t.fatalf("expected verification email to be sent");
  const std::string code = extractVerificationCodeFromMessage(t, *mail);

  rec = post(
      *router, "/api/auth/register/verify",
      mustEncode(t, {{"email", email}, {"code", code}}, "failed to marshal verify payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected verification success, got %d: %s", rec.status, rec.body);

  // The code goes along a second time, together with the address it was mailed to, even though the
  // verify step has already accepted it.
  rec = post(
      *router, "/api/auth/register",
      mustEncode(t,
                 {{"name", "Test User"}, {"password", kPassword}, {"email", email}, {"code", code}},
                 "failed to marshal register payload: %v"));
  if (rec.status != 201)
    t.fatalf("expected registration success, got %d: %s", rec.status, rec.body);

  const apiResponse resp = decodeResponse(t, rec);
  if (!resp.User) t.fatalf("expected user object in response");
  // Compares a JSON value with a boolean, so the string "true" or the number 1 would fail as well
  // as false.
  if (const auto v = member(resp.User, "emailVerified"); v != true) {
    t.fatalf("expected emailVerified true after registration, got %#v", v);
  }
  if (const auto v = member(resp.User, "email"); !v.is_string() || v != email) {
    t.fatalf("expected email %q, got %#v", email, v);
  }
  // Kept outside the if statement because the uuid check below compares against it.
  const auto id = member(resp.User, "id");
  if (!id.is_string() || id.get<std::string>().empty()) t.fatalf("expected user id in response");
  // The API exposes the same identifier under two keys, and they have to stay equal; changing only
  // one of them breaks this check.
  if (const auto uuid = member(resp.User, "uuid"); !uuid.is_string() || uuid != id) {
    t.fatalf("expected uuid to match id");
  }
  // No role was sent in the request, so this is the one the server assigns by default.
  if (const auto v = member(resp.User, "role"); v != "user") {
    t.fatalf("expected role %q, got %#v", "user", v);
  }
  // Requires at least one group but not a particular one, so renaming the default group does not
  // break this scenario.
  if (const auto v = member(resp.User, "groups"); !v.is_array() || v.empty()) {
    t.fatalf("expected groups array in response");
  }
}

// Asks for a code twice before verifying, and requires that the code read after the second request
// is accepted.
void TestResendVerificationEndpoint(Scenario& t) {
  const std::string email = "resend@example.com";
  auto sender = std::make_shared<testEmailSender>();
  const auto router = newAPI({api::WithEmailSender(sender)});

  auto rec = post(*router, "/api/auth/register/send",
                  mustEncode(t, {{"email", email}}, "failed to marshal send payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected initial send success, got %d: %s", rec.status, rec.body);
  auto mail = sender->last();
  if (!mail) t.fatalf("expected verification email after initial send");
  const std::string first = extractVerificationCodeFromMessage(t, *mail);

  // There is no separate resend route: a second post with the same address to the send endpoint is
  // the resend, and it must succeed while the address has no account.
  rec = post(*router, "/api/auth/register/send",
             mustEncode(t, {{"email", email}}, "failed to marshal resend payload: %v"));
  if (rec.status != 200) t.fatalf("expected resend success, got %d: %s", rec.status, rec.body);
  mail = sender->last();
  if (!mail) t.fatalf("expected verification email after resend");
  const std::string second = extractVerificationCodeFromMessage(t, *mail);
  if (core::trimSpace(second).empty()) t.fatalf("expected verification code in resent email");
  // An identical code is allowed and only logged, because what counts is that the latest one
  // verifies. Trimming keeps stray spaces from making equal codes look different: "123 " and "123"
  // count as a repeat.
  if (core::trimSpace(first) == core::trimSpace(second)) {
    t.logf("verification code repeated across resend; continuing to verify");
  }

  rec = post(
      *router, "/api/auth/register/verify",
      mustEncode(t, {{"email", email}, {"code", second}}, "failed to marshal verify payload: %v"));
  if (rec.status != 200) {
    t.fatalf("expected verification success after resend, got %d: %s", rec.status, rec.body);
  }
}

// Covers two refusals of the send endpoint: an address that already has an account and an empty
// address. The first needs a complete registration as setup.
void TestResendVerificationEndpointErrors(Scenario& t) {
  const std::string email = "verified@example.com";
  auto sender = std::make_shared<testEmailSender>();
  const auto router = newAPI({api::WithEmailSender(sender)});

  auto rec = post(*router, "/api/auth/register/send",
                  mustEncode(t, {{"email", email}}, "failed to marshal send payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected initial send success, got %d: %s", rec.status, rec.body);
  const auto mail = sender->last();
  if (!mail) t.fatalf("expected verification email after send");
  const std::string code = extractVerificationCodeFromMessage(t, *mail);

  rec = post(
      *router, "/api/auth/register/verify",
      mustEncode(t, {{"email", email}, {"code", code}}, "failed to marshal verify payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected verification success, got %d: %s", rec.status, rec.body);

  // Completes the account, so that the next send request meets an address that is both verified
  // and registered.
  rec = post(
      *router, "/api/auth/register",
      mustEncode(
          t, {{"name", "Verified User"}, {"password", kPassword}, {"email", email}, {"code", code}},
          "failed to marshal register payload: %v"));
  if (rec.status != 201)
    t.fatalf("expected registration success, got %d: %s", rec.status, rec.body);

  // The same request that returned 200 at the start must now give 409, as the state of the address
  // has changed and not the payload.
  rec = post(*router, "/api/auth/register/send",
             mustEncode(t, {{"email", email}}, "failed to marshal resend payload: %v"));
  if (rec.status != 409) {
    t.fatalf("expected resend to fail for verified email, got %d: %s", rec.status, rec.body);
  }

  // An empty address must give 400 and not 409, which keeps malformed input distinct from a
  // conflict with an existing account.
  rec = post(*router, "/api/auth/register/send",
             mustEncode(t, {{"email", ""}}, "failed to marshal invalid payload: %v"));
  if (rec.status != 400) {
    t.fatalf("expected resend to fail for invalid email, got %d: %s", rec.status, rec.body);
  }
}

// With verification off, registration is the first and only request: no sender is supplied and the
// payload has no code.
void TestRegisterEndpointWithoutEmailVerification(Scenario& t) {
  const auto router = newAPI({api::WithEmailVerification(false)});
  const auto rec = post(
      *router, "/api/auth/register",
      mustEncode(
          t,
          {{"name", "Another User"}, {"email", "second-user@example.com"}, {"password", kPassword}},
          "failed to marshal payload: %v"));
  if (rec.status != 201) {
    t.fatalf("expected status %d, got %d, body: %s", 201, rec.status, rec.body);
  }
  const apiResponse resp = decodeResponse(t, rec);
  // The match is exact, so rewording the server's message means changing this text too.
  if (resp.Message != "registration successful") {
    t.fatalf("expected success message when verification disabled, got %q", resp.Message);
  }
  if (!resp.User) t.fatalf("expected user object in response");
  // The account counts as verified from the start although no code was ever confirmed.
  if (const auto v = member(resp.User, "emailVerified"); v != true) {
    t.fatalf("expected emailVerified true when verification disabled, got %#v", v);
  }
}

}  // namespace havrel::acceptance
