/*
 * Checks that a session can be carried by a cookie alone, from two directions. One scenario
 * registers over HTTP, puts the token from the login body into a cookie, and follows the session
 * until it is deleted. The other places a user directly in a store shared with the router and uses
 * the cookie that login itself sets. Both switch e-mail verification off, so neither needs a
 * mailed code.
 */
#include "acceptance/scenarios.h"
#include "crypto/bcrypt.h"
#include "store/memory_store.h"
#include "web/cookie.h"

namespace havrel::acceptance {

void TestSessionEndpointAcceptsCookie(Scenario& t) {
  const std::string email = "cookie-session@example.com";
  const auto router = newAPI({api::WithEmailVerification(false)});
  // One set of fields serves both registration and login, so login has to accept the address under
  // "email" and tolerate the extra name. The other scenario sends "identifier" instead.
  const std::map<std::string, std::string> credentials = {
      {"name", "Cookie User"}, {"email", email}, {"password", kPassword}};

  auto rec =
      serve(*router,
            newRequest("POST", "/api/auth/register",
                       mustEncode(t, credentials, "failed to marshal registration payload: %v")));
  if (rec.status != 201)
    t.fatalf("expected registration success, got %d: %s", rec.status, rec.body);

  rec =
      serve(*router, newRequest("POST", "/api/auth/login",
                                mustEncode(t, credentials, "failed to marshal login payload: %v")));
  if (rec.status != 200) t.fatalf("expected login success, got %d: %s", rec.status, rec.body);
  const apiResponse login = decodeResponse(t, rec);
  if (login.Token.empty()) t.fatalf("expected session token in login response");

  // The token is handed over only through the cookie, so a 200 shows that the endpoint reads it
  // from there.
  rec = serve(*router, withSessionCookie(newRequest("GET", "/api/auth/session"), login.Token));
  if (rec.status != 200)
    t.fatalf("expected session success via cookie, got %d: %s", rec.status, rec.body);
  const apiResponse session = decodeResponse(t, rec);
  if (!session.User) t.fatalf("expected user in session response");
  if (const auto role = member(session.User, "role"); role != "user") {
    t.fatalf("expected persisted role %q, got %#v", "user", role);
  }
  if (const auto groups = member(session.User, "groups"); !groups.is_array() || groups.empty()) {
    t.fatalf("expected session groups to be returned, got %#v", groups);
  }

  // Deletion is also authorised by the cookie alone, and succeeds with 204, meaning no body to
  // decode.
  rec = serve(*router, withSessionCookie(newRequest("DELETE", "/api/auth/session"), login.Token));
  if (rec.status != 204)
    t.fatalf("expected delete success via cookie, got %d: %s", rec.status, rec.body);

  // Presents the same token once more. The 401 shows that the session ended on the server, since
  // the client still sends the cookie unchanged.
  rec = serve(*router, withSessionCookie(newRequest("GET", "/api/auth/session"), login.Token));
  if (rec.status != 401) t.fatalf("expected session failure after deletion, got %d", rec.status);
}

void TestLoginSetsSessionCookie(Scenario& t) {
  const std::string email = "cookie-login@example.com";
  // The test keeps its own handle to the store given to the router, so a user created here
  // directly is visible to the login request.
  const std::shared_ptr<store::Store> st = store::NewMemoryStore();
  const auto router = newAPI({api::WithStore(st), api::WithEmailVerification(false)});

  auto hash = crypto::hashPassword(kPassword, 4);
  if (!hash) t.fatalf("failed to hash password: %v", hash.error());
  // ID is not set here, yet the last check compares against user.ID, so that check relies on
  // CreateUser filling it in on this same object.
  store::User user{
      .Name = "cookie-user", .Email = email, .EmailVerified = true, .PasswordHash = *hash};
  if (auto ok = st->CreateUser(core::Context::background(), user); !ok) {
    t.fatalf("failed to create user: %v", ok.error());
  }

  auto rec =
      serve(*router, newRequest("POST", "/api/auth/login",
                                mustEncode(t, {{"password", kPassword}, {"identifier", email}},
                                           "failed to marshal login payload: %v")));
  if (rec.status != 200) t.fatalf("expected login success, got %d: %s", rec.status, rec.body);

  // Takes the cookie from the login reply's headers and not the token from its body, as a browser
  // would.
  const std::optional<web::Cookie> cookie = sessionCookie(rec);
  if (!cookie) t.fatalf("expected %s cookie to be set", api::kSessionCookieName);
  if (cookie->value.empty()) t.fatalf("expected session cookie to have a value");
  // An HttpOnly cookie cannot be read by scripts in the page, which keeps the session token out of
  // their reach.
  if (!cookie->httpOnly) t.fatalf("expected session cookie to be httpOnly");

  rec = serve(*router, withSessionCookie(newRequest("GET", "/api/auth/session"), cookie->value));
  if (rec.status != 200)
    t.fatalf("expected session retrieval success, got %d: %s", rec.status, rec.body);
  const apiResponse session = decodeResponse(t, rec);
  if (!session.User) t.fatalf("expected user object in session response");
  // Ties the session to the user created above, so a valid session for some other account would
  // not pass.
  if (const auto id = member(session.User, "id"); !id.is_string() || id != user.ID) {
    t.fatalf("expected session user id %q, got %#v", user.ID, id);
  }
}

}  // namespace havrel::acceptance
