/*
 * Takes TOTP sign-in through its life over the HTTP endpoints: enrolment, sign-in with a code,
 * disabling, and the session cookie. Enrolment runs on two values from earlier replies: the MFA
 * token from a password login authorises provisioning and confirmation, and the provisioned secret
 * lets the scenario compute codes as an authenticator would. Confirmation returns a session token,
 * which the later bearer requests use. Codes depend on the real clock, so waitForStableTOTPWindow
 * comes before each batch of code generation and the request that uses it.
 */
#include "acceptance/scenarios.h"
#include "crypto/bcrypt.h"
#include "crypto/totp.h"
#include "store/memory_store.h"
#include "web/cookie.h"
#include "web/url.h"

namespace havrel::acceptance {
namespace {

using namespace std::chrono_literals;

// The code an authenticator shows `offset` from now.
std::string totpCode(Scenario& t, const std::string& secret, core::Duration offset,
                     FormatString failure) {
  // The offset picks the time step: with 30-second steps, -30s gives the previous step's code, 0s
  // the current one and 30s the next.
  auto code = crypto::generateTOTPCode(secret, core::systemClock()->now() + offset);
  if (!code) t.fatalf(failure, code.error());
  return *code;
}

// Whether the server, judging at this moment, would accept `code`.
bool validNow(const std::string& code, const std::string& secret) {
  // A code that cannot be checked at all counts as not valid, the same as a wrong one.
  const auto valid = crypto::validateTOTP(code, secret, core::systemClock()->now());
  return valid && *valid;
}

// The kind is tested first because get<bool>() throws on another kind. The null that member()
// returns for a missing key is therefore simply not true.
bool isTrue(const nlohmann::json& v) { return v.is_boolean() && v.get<bool>(); }

}  // namespace

// Follows one account from mailed registration code to TOTP sign-in. The order matters: the mailed
// code is needed to register, the login supplies the MFA token, provisioning supplies the secret,
// and confirmation supplies the session that is then read and deleted. The two sign-ins at the end
// need MFA to be on already.
void TestMFATOTPFlow(Scenario& t) {
  const std::string email = "login-user@example.com";
  const std::string password = "Str0ngPass!";
  auto sender = std::make_shared<testEmailSender>();
  // The sender is shared with the API, so the scenario can read the mail that a request caused.
  const auto router = newAPI({api::WithEmailSender(sender)});

  auto rec = post(*router, "/api/auth/register/send",
                  mustEncode(t, {{"email", email}}, "failed to marshal send payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected verification send success, got %d: %s", rec.status, rec.body);
  // The send request has returned by now, so the newest captured message is the one with the
  // registration code.
  const auto mail = sender->last();
  if (!mail) t.fatalf("expected verification email during registration");
  const std::string code = extractVerificationCodeFromMessage(t, *mail);

  rec = post(
      *router, "/api/auth/register/verify",
      mustEncode(t, {{"email", email}, {"code", code}}, "failed to marshal verify payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected verification success, got %d: %s", rec.status, rec.body);

  // The mailed code is sent a second time here, after the verify request has already accepted it.
  rec = post(
      *router, "/api/auth/register",
      mustEncode(t,
                 {{"name", "Login User"}, {"email", email}, {"password", password}, {"code", code}},
                 "failed to marshal registration payload: %v"));
  if (rec.status != 201)
    t.fatalf("expected registration to succeed, got %d: %s", rec.status, rec.body);

  // Signs in by display name; the last sign-in below uses the email, so both kinds of identifier
  // are covered. With MFA not yet on, the password is enough and the reply carries a session token
  // as well as an MFA token.
  rec = post(*router, "/api/auth/login",
             mustEncode(t, {{"identifier", "Login User"}, {"password", password}},
                        "failed to marshal login payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected login success for new user, got %d: %s", rec.status, rec.body);
  const apiResponse login = decodeResponse(t, rec);
  if (login.Token.empty()) t.fatalf("expected session token in login response");
  if (login.MFAToken.empty()) t.fatalf("expected mfa token in login response");
  if (!login.User) t.fatalf("expected user object in login response");

  rec = post(*router, "/api/auth/mfa/totp/provision",
             mustEncode(t, {{"token", login.MFAToken}}, "failed to marshal provision payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected provisioning success, got %d: %s", rec.status, rec.body);
  const apiResponse provision = decodeResponse(t, rec);
  if (provision.Secret.empty()) t.fatalf("expected totp secret in provisioning response");
  if (provision.Otpauth.empty()) t.fatalf("expected otpauth uri in provisioning response");

  // The address contains an '@', so it is escaped before it becomes part of the query string.
  const std::string statusByEmail = "/api/auth/mfa/status?identifier=" + web::queryEscape(email);
  // No token is sent: this form of the status request finds the account by its identifier alone.
  rec = serve(*router, newRequest("GET", statusByEmail));
  if (rec.status != 200) {
    t.fatalf("expected identifier status success after provisioning, got %d: %s", rec.status,
             rec.body);
  }
  apiResponse status = decodeResponse(t, rec);
  if (!status.MFA) t.fatalf("expected mfa state in identifier status response after provisioning");
  // Provisioned but not yet confirmed, the secret must be reported as pending. A missing member
  // comes back as null and fails here, with that null in the message.
  if (const auto pending = member(status.MFA, "totpPending"); !isTrue(pending)) {
    t.fatalf("expected identifier status to report totpPending true, got %#v", pending);
  }
  // is_string() has to come first, since get<std::string>() throws on a null or a number. A text
  // of blanks counts as missing.
  if (const auto issued = member(status.MFA, "totpSecretIssuedAt");
      !issued.is_string() || core::trimSpace(issued.get<std::string>()).empty()) {
    t.fatalf("expected identifier status to include totpSecretIssuedAt, got %#v", issued);
  }

  waitForStableTOTPWindow(t);
  // Confirms with the previous step's code, which the server is expected to accept still. That
  // leaves the current and the next code unused for the two sign-ins below: if this step is N, the
  // three requests use the codes of N-1, N and N+1, with no need to wait out whole steps between
  // them.
  std::string totp =
      totpCode(t, provision.Secret, -30s, "failed to generate verification code: %v");
  rec = post(*router, "/api/auth/mfa/totp/verify",
             mustEncode(t, {{"token", login.MFAToken}, {"code", totp}},
                        "failed to marshal verify payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected verification success, got %d: %s", rec.status, rec.body);
  const apiResponse verified = decodeResponse(t, rec);
  if (verified.Token.empty()) t.fatalf("expected session token after verification");
  // If the reply has no user object, member() gives null and the check fails as it should.
  if (!isTrue(member(verified.User, "mfaEnabled")))
    t.fatalf("expected mfaEnabled true after verification");
  const std::string session = verified.Token;

  // From here on the requests use the token from the confirmation, not the one from the first
  // login.
  rec = serve(*router, withBearer(newRequest("GET", "/api/auth/session"), session));
  if (rec.status != 200) t.fatalf("expected session lookup success, got %d", rec.status);
  const apiResponse sessionReply = decodeResponse(t, rec);
  if (!sessionReply.User) t.fatalf("expected user in session response");
  if (!isTrue(member(sessionReply.User, "mfaEnabled")))
    t.fatalf("expected session user to have mfaEnabled true");

  rec = serve(*router, withBearer(newRequest("GET", "/api/auth/mfa/status"), session));
  if (rec.status != 200) t.fatalf("expected status success, got %d", rec.status);

  // Deleting the session must end this token everywhere, so the two requests that succeeded just
  // before are repeated and must now get 401.
  rec = serve(*router, withBearer(newRequest("DELETE", "/api/auth/session"), session));
  if (rec.status != 204) t.fatalf("expected session deletion success, got %d", rec.status);

  rec = serve(*router, withBearer(newRequest("GET", "/api/auth/session"), session));
  if (rec.status != 401)
    t.fatalf("expected session lookup failure after deletion, got %d", rec.status);

  rec = serve(*router, withBearer(newRequest("GET", "/api/auth/mfa/status"), session));
  if (rec.status != 401)
    t.fatalf("expected status failure after session deletion, got %d", rec.status);

  // A code counts once, and the confirmation above may have used the previous step's code in
  // this same step: each sign-in below takes the code of a later step than the one before it.
  waitForStableTOTPWindow(t);
  totp = totpCode(t, provision.Secret, 0s, "failed to generate verification code: %v");
  // Checks the code locally first, so a mistake in generating it is not taken for a refusal by the
  // server.
  if (!validNow(totp, provision.Secret)) t.fatalf("locally generated totp code is invalid");
  rec =
      post(*router, "/api/auth/login",
           mustEncode(t, {{"identifier", "Login User"}, {"password", password}, {"totpCode", totp}},
                      "failed to marshal login payload: %v"));
  if (rec.status != 200) t.fatalf("expected mfa login success, got %d: %s", rec.status, rec.body);

  // The same lookup as after provisioning; now that the secret is confirmed, it must report TOTP
  // as enabled.
  rec = serve(*router, newRequest("GET", statusByEmail));
  if (rec.status != 200)
    t.fatalf("expected identifier status success, got %d: %s", rec.status, rec.body);
  status = decodeResponse(t, rec);
  if (!status.MFA) t.fatalf("expected mfa payload in identifier status response");
  if (!isTrue(member(status.MFA, "totpEnabled"))) {
    t.fatalf("expected identifier status to report totpEnabled true, got %#v",
             nlohmann::json(*status.MFA));
  }

  waitForStableTOTPWindow(t);
  // The sign-in above has used up the current step's code, so this one takes the next step's. It
  // is valid ahead of time because the check accepts a neighbouring step, which validNow confirms
  // before the request is sent.
  totp = totpCode(t, provision.Secret, 30s, "failed to generate verification code: %v");
  if (!validNow(totp, provision.Secret))
    t.fatalf("locally generated totp code is invalid (email login)");
  // Sends the email and the code without a password; the pair is expected to be enough for an
  // account with TOTP on.
  rec = post(*router, "/api/auth/login",
             mustEncode(t, {{"identifier", email}, {"totpCode", totp}},
                        "failed to marshal login payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected email+totp login success, got %d: %s", rec.status, rec.body);
}

// Enrols an account, turns MFA off with the session from the confirmation, and checks the result
// in three places: the reply to the disable request, the status endpoint and a new login.
void TestDisableMFA(Scenario& t) {
  const std::string email = "disable-user@example.com";
  // With email verification off, registration below needs no mailed code.
  const auto router = newAPI({api::WithEmailVerification(false)});

  auto rec =
      post(*router, "/api/auth/register",
           mustEncode(t, {{"name", "Disable User"}, {"email", email}, {"password", "Str0ngPass!2"}},
                      "failed to marshal registration payload: %v"));
  if (rec.status != 201)
    t.fatalf("expected registration success, got %d: %s", rec.status, rec.body);

  // Kept for reuse: the body has no TOTP code, so sending it again after MFA is disabled shows
  // that the password alone is enough.
  const std::string loginBody = mustEncode(t, {{"identifier", email}, {"password", "Str0ngPass!2"}},
                                           "failed to marshal login payload: %v");
  rec = post(*router, "/api/auth/login", loginBody);
  if (rec.status != 200)
    t.fatalf("expected login success for new user, got %d: %s", rec.status, rec.body);
  const apiResponse login = decodeResponse(t, rec);
  if (login.Token.empty()) t.fatalf("expected session token in login response");
  if (login.MFAToken.empty()) t.fatalf("expected mfa token in login response");

  rec = post(*router, "/api/auth/mfa/totp/provision",
             mustEncode(t, {{"token", login.MFAToken}}, "failed to marshal provision payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected provisioning success, got %d: %s", rec.status, rec.body);
  const apiResponse provision = decodeResponse(t, rec);
  if (provision.Secret.empty()) t.fatalf("expected secret in provisioning response");

  waitForStableTOTPWindow(t);
  // The current step's code will do here, as no other code is used in this scenario.
  const std::string totp = totpCode(t, provision.Secret, 0s, "failed to generate totp code: %v");
  rec = post(*router, "/api/auth/mfa/totp/verify",
             mustEncode(t, {{"token", login.MFAToken}, {"code", totp}},
                        "failed to marshal verify payload: %v"));
  if (rec.status != 200)
    t.fatalf("expected verification success, got %d: %s", rec.status, rec.body);
  const apiResponse verified = decodeResponse(t, rec);
  if (verified.Token.empty()) t.fatalf("expected session token after verification");

  rec = serve(*router, withBearer(newRequest("POST", "/api/auth/mfa/disable"), verified.Token));
  if (rec.status != 200) t.fatalf("expected disable success, got %d: %s", rec.status, rec.body);
  const apiResponse disabled = decodeResponse(t, rec);
  if (!disabled.User) t.fatalf("expected user object in disable response");
  // Fails on a true value alone; false passes, and so does a missing member, which reads as null.
  if (const auto enabled = member(disabled.User, "mfaEnabled"); isTrue(enabled)) {
    t.fatalf("expected mfaEnabled false after disable, got %#v", enabled);
  }

  // The token that disabled MFA must go on working afterwards, so the status is read with the same
  // one.
  rec = serve(*router, withBearer(newRequest("GET", "/api/auth/mfa/status"), verified.Token));
  if (rec.status != 200)
    t.fatalf("expected status success after disable, got %d: %s", rec.status, rec.body);
  const apiResponse status = decodeResponse(t, rec);
  if (!status.MFA) t.fatalf("expected mfa state in status response");
  if (const auto enabled = member(status.MFA, "totpEnabled"); isTrue(enabled)) {
    t.fatalf("expected totpEnabled false after disable, got %#v", enabled);
  }

  rec = post(*router, "/api/auth/login", loginBody);
  if (rec.status != 200)
    t.fatalf("expected login success after disable, got %d: %s", rec.status, rec.body);
  const apiResponse again = decodeResponse(t, rec);
  if (again.Token.empty()) t.fatalf("expected session token after disable login");
  // An MFA token in this reply means that the account can enrol again, just as after its first
  // login.
  if (again.MFAToken.empty()) t.fatalf("expected mfa token after disable login");
}

// Puts an account with MFA already on straight into the store, which skips registration,
// provisioning and confirmation. One login with password and code must then set a session cookie
// that opens the session by itself.
void TestLoginWithMFASetsSessionCookie(Scenario& t) {
  const std::string email = "mfa-user@example.com";
  const std::string password = "Str0ngPass!";
  const std::shared_ptr<store::Store> st = store::NewMemoryStore();
  const auto router = newAPI({api::WithStore(st), api::WithEmailVerification(false)});

  auto hash = crypto::hashPassword(password, 4);
  if (!hash) t.fatalf("failed to hash password: %v", hash.error());
  auto key = crypto::generateTOTPKey("Havrel", email);
  if (!key) t.fatalf("failed to generate totp secret: %v", key.error());
  // One reading of the clock serves for both timestamps, so the secret is not confirmed earlier
  // than it was issued.
  const core::Time now = core::systemClock()->now();
  store::User user{.Name = "mfa-user",
                   .Email = email,
                   .EmailVerified = true,
                   .PasswordHash = *hash,
                   .MFATOTPSecret = key->secret,
                   .MFAEnabled = true,
                   .MFASecretIssuedAt = now,
                   .MFAConfirmedAt = now};
  // No ID is set above; the comparison at the end reads user.ID as it stands after this call.
  if (auto ok = st->CreateUser(core::Context::background(), user); !ok) {
    t.fatalf("failed to create user: %v", ok.error());
  }

  // Wait first, then generate: a code made before the wait could belong to a step that has passed
  // by the time of the login.
  waitForStableTOTPWindow(t);
  const std::string totp = totpCode(t, key->secret, 0s, "failed to generate totp code: %v");
  auto rec = post(*router, "/api/auth/login",
                  mustEncode(t, {{"password", password}, {"identifier", email}, {"totpCode", totp}},
                             "failed to marshal login payload: %v"));
  if (rec.status != 200) t.fatalf("expected login success, got %d: %s", rec.status, rec.body);

  const std::optional<web::Cookie> cookie = sessionCookie(rec);
  if (!cookie) t.fatalf("expected %s cookie to be set", api::kSessionCookieName);
  if (cookie->value.empty()) t.fatalf("expected session cookie to have a value");

  // The cookie is the sole credential here, with no Authorization header, so success shows that
  // the cookie's value identifies the session.
  rec = serve(*router, withSessionCookie(newRequest("GET", "/api/auth/session"), cookie->value));
  if (rec.status != 200)
    t.fatalf("expected session retrieval success, got %d: %s", rec.status, rec.body);
  const apiResponse session = decodeResponse(t, rec);
  if (!session.User) t.fatalf("expected user object in session response");
  // The kind is checked as well as the value, so a missing id, which reads as null, fails and is
  // printed.
  if (const auto id = member(session.User, "id"); !id.is_string() || id != user.ID) {
    t.fatalf("expected session user id %q, got %#v", user.ID, id);
  }
}

}  // namespace havrel::acceptance
