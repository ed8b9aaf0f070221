/*
 * Exercises the router in process: a test builds its own Router, mounts handlers on it or on
 * groups made from it, passes a Request straight to serve() and checks the Response that comes
 * back. Handlers report what they saw through the reply body or through a local captured by
 * reference, so those locals must outlive the serve() call. Table-driven tests wrap each case in
 * SCOPED_TRACE, so that a failure names its input. The mode set by setMode belongs to no Router,
 * so the test that changes it has to leave it in a state that suits the tests after it.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"

namespace havrel::web {
namespace {

// The target is taken by value and moved in; the fields not named here keep their defaults. A test
// that needs headers adds them to the returned Request.
Request get(std::string target) { return Request{.method = "GET", .target = std::move(target)}; }

// Writes the route's name and its path parameters, so a test sees which route answered.
HandlerFunc reply(std::string name) {
  // The name is captured by copy, because the handler runs long after this function's parameter is
  // gone.
  return [name](Context& c) {
    std::string text = name;
    // Only these three names are looked up, in this order, and an empty value is skipped. A route
    // with :userId therefore answers "role userId=u-42", while one with :id answers its bare name.
    for (const char* p : {"userId", "email", "provider"}) {
      if (const std::string v = c.param(p); !v.empty()) text += " " + std::string(p) + "=" + v;
    }
    c.string(200, text);
  };
}

TEST(RouterTest, MatchesPrefixesParametersAndStaticOverParameter) {
  // The cases below hold plain pointers from c_str(), so these strings need names and a lifetime
  // longer than the table. They share "/api" plus 40 slashes and differ in the tail: a lone
  // percent sign, an escape with one digit, and a complete escape.
  static const std::string kDeep = "/api" + std::string(40, '/');
  static const std::string kDeepBroken = kDeep + "%", kDeepCut = kDeep + "%2",
                           kDeepEscaped = kDeep + "%2F";
  Router r;
  r.get("/healthz", reply("health"));
  RouterGroup auth = r.group("/api/auth");
  auth.get("/oauth/login/:provider", reply("oauth"));
  // An empty prefix adds nothing to the path, so "/session" in this group answers at
  // "/api/auth/session".
  RouterGroup prot = auth.group("");
  prot.get("/session", reply("session"));
  // The fixed segment "metrics" sits where the next two routes have :userId, and a GET for it must
  // reach this handler.
  prot.get("/admin/users/metrics", reply("metrics"));
  prot.post("/admin/users/:userId/role", reply("role"));
  prot.del("/admin/users/:userId", reply("delete"));
  // Prefixes join across chained groups, giving "/api/admin/blacklist/:email", which is apart from
  // the "/api/auth/admin" routes above.
  RouterGroup admin = r.group("/api").group("/admin");
  admin.del("/blacklist/:email", reply("unblock"));

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // An escaped slash does not split a segment: "a%2Fb" is one parameter that decodes to "a/b",
  // whereas a plain "a/b" is two segments and finds no route. A known path with the wrong method
  // is a 404 here, not a 405, and a trailing slash is not ignored. An empty target, one without a
  // leading slash, or a broken escape gives 400 instead of 404.
  const Case cases[] = {
      {"GET", "/healthz", 200, "health"},
      {"GET", "/healthz?x=1", 200, "health"},
      {"GET", "/api/auth/session", 200, "session"},
      {"GET", "/api/auth/oauth/login/github", 200, "oauth provider=github"},
      {"GET", "/api/auth/admin/users/metrics", 200, "metrics"},
      {"POST", "/api/auth/admin/users/u-42/role", 200, "role userId=u-42"},
      {"DELETE", "/api/auth/admin/users/u-42", 200, "delete userId=u-42"},
      {"DELETE", "/api/admin/blacklist/a%40b.com", 200, "unblock email=a@b.com"},
      {"DELETE", "/api/admin/blacklist/a%2Fb", 200, "unblock email=a/b"},
      {"GET", "/nope", 404, "404 page not found"},
      {"POST", "/healthz", 404, "404 page not found"},
      {"GET", "/healthz/", 404, "404 page not found"},
      {"GET", "/api/auth/admin/users/u-42/role", 404, "404 page not found"},
      {"DELETE", "/api/auth/admin/users/", 404, "404 page not found"},  // empty parameter
      {"DELETE", "/api/auth/admin/users/a/b", 404, "404 page not found"},
      {"GET", "/api/auth", 404, "404 page not found"},
      {"GET", "", 400, "400 Bad Request"},
      {"GET", "relative", 400, "400 Bad Request"},
      {"GET", "/api/auth/oauth/login/%zz", 400, "400 Bad Request"},
      // Deeper than the router looks: no route, but a broken escape anywhere is still a 400.
      {"GET", kDeep.c_str(), 404, "404 page not found"},
      {"GET", kDeepBroken.c_str(), 400, "400 Bad Request"},
      {"GET", kDeepCut.c_str(), 400, "400 Bad Request"},
      {"GET", kDeepEscaped.c_str(), 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response res = r.serve(Request{.method = c.method, .target = c.target});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(RouterTest, MiddlewareRunsInOrderAroundTheHandler) {
  Router r;
  std::string trace;
  // This middleware calls next() itself, so the text after the call is added once the rest of the
  // chain has returned.
  r.use([&](Context& c) {
    trace += "a(";
    c.next();
    trace += ")a";
  });
  RouterGroup api = r.group("/api");
  api.use([&](Context&) { trace += "b "; });  // returns without next(): the chain goes on
  api.get("/x", [&](Context& c) {
    trace += "handler";
    c.string(200, "ok");
  });
  const Response res = r.serve(get("/api/x"));
  EXPECT_EQ(res.status, 200);
  // The trace grows as "a(", then "b ", then "handler", and ")a" comes last as the outer
  // middleware resumes.
  EXPECT_EQ(trace, "a(b handler)a");
}

TEST(RouterTest, AbortStopsTheChain) {
  Router r;
  bool reached = false;
  RouterGroup g = r.group("/p");
  g.use([](Context& c) {
    c.json(401, nlohmann::json{{"error", "unauthorized"}});
    // Writing a reply does not end the chain, and neither does returning without next(). Without
    // abort() the second middleware and the handler would still run and set the flag.
    c.abort();
  });
  // Both this middleware and the handler set the same flag, so the final check covers the
  // remaining middleware as well as the route.
  g.use([&](Context&) { reached = true; });
  g.get("/x", [&](Context&) { reached = true; });
  const Response res = r.serve(get("/p/x"));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"unauthorized"})");
  EXPECT_FALSE(reached);
}

TEST(RouterTest, ListsEveryRouteWithItsGroupsName) {
  Router r;
  r.get("/healthz", reply("health"));
  RouterGroup api = r.group("/api").named("api");
  api.post("/things", reply("make"));
  // A sub-group keeps its parent's name until it is given its own; naming keeps the prefix.
  RouterGroup admin = api.group("/admin");
  admin.del("/things/:id", reply("delete"));
  // Only the name changes: the route mounted on this group still lands under "/api", as the last
  // expected entry shows.
  RouterGroup guarded = api.named("guarded");
  guarded.get("/things/:id", reply("read"));
  // Vectors compare element by element, so routes() has to list them in mounting order, not sorted
  // by path or gathered by group. A route mounted directly on the router has an empty group name.
  const std::vector<MountedRoute> expected = {
      {"GET", "/healthz", ""},
      {"POST", "/api/things", "api"},
      {"DELETE", "/api/admin/things/:id", "api"},
      {"GET", "/api/things/:id", "guarded"},
  };
  EXPECT_EQ(r.routes(), expected);
  EXPECT_EQ(r.serve(get("/api/things/7")).body, "read");
}

TEST(RouterTest, RoutesKeepTheMiddlewareTheirGroupHadWhenMounted) {
  Router r;
  std::string trace;
  RouterGroup g = r.group("/g");
  // Mounted before the group has any middleware, so a later use() must not reach back to it.
  g.get("/early", [&](Context&) { trace += "early "; });
  g.use([&](Context&) { trace += "mw "; });
  // The sub-group starts with the middleware its parent has at this moment. What the parent gains
  // afterwards stays out of it.
  RouterGroup sub = g.group("");
  sub.get("/late", [&](Context&) { trace += "late "; });
  g.use([&](Context&) { trace += "added-after-sub "; });
  g.get("/last", [&](Context&) { trace += "last "; });

  // The three requests share one trace: the first adds "early ", the second "mw late ", and the
  // third "mw added-after-sub last ".
  r.serve(get("/g/early"));
  r.serve(get("/g/late"));
  r.serve(get("/g/last"));
  EXPECT_EQ(trace, "early mw late mw added-after-sub last ");
}

TEST(RouterTest, MountingMistakesAreRefused) {
  Router r;
  r.get("/a/:id", reply("a"));
  // The same method and pattern a second time is refused when mounting, so the mistake shows
  // before a request is served.
  EXPECT_THROW(r.get("/a/:id", reply("again")), std::logic_error);
  // This pattern is longer than the first, yet it clashes because the same position would carry
  // two parameter names, :id and :other.
  EXPECT_THROW(r.get("/a/:other/x", reply("conflict")), std::logic_error);
  // The same pattern under another method is no clash, and the router still accepts routes after
  // the two refusals.
  EXPECT_NO_THROW(r.post("/a/:id", reply("other method")));
}

TEST(RouterTest, ReportsHowARouteWouldBlock) {
  Router r;
  r.get("/healthz", reply("health"), Blocking::kNever);
  // Without a third argument a route counts as Blocking::kMay, so a handler has to be declared
  // non-blocking explicitly. The answer also depends on the method: GET on this path is kNever,
  // POST is kMay.
  r.post("/healthz", reply("post health"));
  RouterGroup users = r.group("/api/users");
  users.get("/:userId", reply("user"));
  users.get("/:userId/status", reply("status"), Blocking::kNever);

  struct Case {
    std::string method;
    std::string target;
    Blocking want;
  };
  // The lookup must agree with what serve() would match. The query is left out of it, and "u%2F1"
  // is still one segment: were it split in two, no route would match and the answer would wrongly
  // be kNever.
  const Case cases[] = {
      {"GET", "/healthz", Blocking::kNever},
      {"GET", "/healthz?token=x", Blocking::kNever},
      {"POST", "/healthz", Blocking::kMay},
      {"GET", "/api/users/u1", Blocking::kMay},
      {"GET", "/api/users/u%2F1", Blocking::kMay},
      {"GET", "/api/users/u1/status", Blocking::kNever},
      // No route, or no path at all: the fixed reply blocks on nothing.
      {"GET", "/api/users", Blocking::kNever},
      {"PUT", "/healthz", Blocking::kNever},
      {"GET", "/api/users/%zz", Blocking::kNever},
      {"GET", "healthz", Blocking::kNever},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(r.blocking(c.method, c.target), c.want);
  }
}

TEST(RouterTest, QueryHeadersAndCookies) {
  Router r;
  r.get("/q", [](Context& c) {
    nlohmann::json out;
    out["token"] = c.query("token");
    out["hasToken"] = c.hasQuery("token");
    out["hasEmail"] = c.hasQuery("email");
    // Asked for in lower case but sent in upper case below, since header names compare without
    // regard to case.
    out["auth"] = c.header("authorization");
    // header() gives an empty string both for a field sent empty and for one not sent, so a
    // handler cannot tell the two apart this way.
    out["empty"] = c.header("X-Empty");
    out["missing"] = c.header("X-Missing");
    // cookie() returns an optional; the marker keeps an absent cookie distinct from one with an
    // empty value.
    out["cookie"] = c.cookie("hv_session").value_or("<none>");
    out["other"] = c.cookie("absent").value_or("<none>");
    out["bad"] = c.cookie("bad").value_or("<none>");
    c.json(200, out);
  });
  // The token is present but empty, so query() alone looks the same as for a missing one;
  // hasQuery() is what separates them.
  Request req = get("/q?token=&x=1");
  req.headers.add("AUTHORIZATION", "Bearer abc");
  req.headers.add("X-Empty", "");
  // Cookies are spread over two header fields, and both have to be searched. "tok%20en" is decoded
  // to "tok en", while the broken escape in the second field makes that cookie count as absent.
  req.headers.add("Cookie", "a=1; hv_session=tok%20en");
  req.headers.add("Cookie", "bad=%zz");
  const Response res = r.serve(req);
  ASSERT_EQ(res.status, 200);
  const auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body["token"], "");
  EXPECT_EQ(body["hasToken"], true);
  EXPECT_EQ(body["hasEmail"], false);
  EXPECT_EQ(body["auth"], "Bearer abc");
  EXPECT_EQ(body["empty"], "");
  EXPECT_EQ(body["missing"], "");
  EXPECT_EQ(body["cookie"], "tok en");
  EXPECT_EQ(body["other"], "<none>");
  EXPECT_EQ(body["bad"], "<none>");
}

TEST(RouterTest, RepliesWithoutBodyRedirectsAndCookies) {
  Router r;
  r.del("/s", [](Context& c) {
    c.setCookie({.name = "a", .value = "1", .path = "/"});
    c.setCookie({.name = "b", .value = "2", .path = "/", .maxAge = 10});
    c.noContent(204);
  });
  r.get("/go", [](Context& c) { c.redirect(307, "https://example.com/done?x=1"); });

  const Response del = r.serve(Request{.method = "DELETE", .target = "/s"});
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  // Each cookie keeps a field of its own, in the order set. Max-Age appears only on the second,
  // the one that gave a maxAge.
  EXPECT_EQ(del.setCookies(), (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/; Max-Age=10"}));

  const Response go = r.serve(get("/go"));
  EXPECT_EQ(go.status, 307);
  EXPECT_EQ(go.headers.get("location"), "https://example.com/done?x=1");
}

TEST(RouterTest, JsonRepliesUseTheRendererAndContentType) {
  Router r;
  r.get("/map", [](Context& c) {
    // nlohmann::json keeps object keys sorted, so "alpha" is written before "zeta" at the top
    // level and "x" before "y" inside it, whatever the order here.
    c.json(200, nlohmann::json{{"zeta", "<b>&</b>"}, {"alpha", {{"y", 1}, {"x", 2}}}});
  });
  r.get("/record", [](Context& c) {
    // ordered_json keeps insertion order instead, so "zeta" stays first in the expected body.
    nlohmann::ordered_json rec;
    rec["zeta"] = 1;
    rec["alpha"] = 2;
    c.json(201, rec);
  });
  // A second reply does not replace the first: its body is appended, giving two JSON documents in
  // a row. A handler that has answered with an error therefore needs to return.
  r.get("/twice", [](Context& c) {
    c.json(400, nlohmann::json{{"a", 1}});
    c.json(500, nlohmann::json{{"b", 2}});
  });
  const Response map = r.serve(get("/map"));
  EXPECT_EQ(map.body, R"({"alpha":{"x":2,"y":1},"zeta":"\u003cb\u003e\u0026\u003c/b\u003e"})");
  EXPECT_EQ(map.headers.get("Content-Type"), "application/json; charset=utf-8");
  const Response rec = r.serve(get("/record"));
  EXPECT_EQ(rec.status, 201);
  EXPECT_EQ(rec.body, R"({"zeta":1,"alpha":2})");
  const Response twice = r.serve(get("/twice"));
  EXPECT_EQ(twice.status, 400);  // the first status written wins
  EXPECT_EQ(twice.body, R"({"a":1}{"b":2})");
}

struct Payload {
  std::string email;
  int64_t count = 0;
  // Ties JSON names to fields for bindJSON. A name not listed here is ignored, as the "x" in the
  // good body at the end of the test shows.
  static constexpr auto jsonMembers() {
    return std::tuple{member("email", &Payload::email), member("count", &Payload::count)};
  }
};

// Bad input reaches a binding handler through the router: every case is answered, none crashes
// or hangs.
TEST(RouterTest, BadBodiesGetAClearError) {
  Router r;
  r.post("/bind", [](Context& c) {
    Payload p;
    // A failed bind hands back an error and leaves the reply to the handler. The return matters,
    // since falling through would append a second JSON body.
    if (auto ok = c.bindJSON(p); !ok) {
      c.json(400, nlohmann::json{{"error", "invalid_request"}, {"detail", ok.error().message()}});
      return;
    }
    c.json(200, nlohmann::json{{"email", p.email}, {"count", p.count}});
  });
  // The first string is well-formed but nested 10,000 deep, and the second opens 10,000 objects it
  // never closes. Both must give an error instead of exhausting the stack.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  const std::string deepMember = "{\"email\":" + std::string(10'000, '{') + "}";
  // Besides empty, cut-off and non-object input, the table holds numbers that do not fit the
  // field: 1e400 is beyond a double, the long run of nines is beyond int64_t, and 1.5 is not
  // whole. The bytes FF FE are not valid UTF-8.
  const char* bodies[] = {
      "",
      "{",
      "[]",
      "42",
      "{\"count\":1e400}",
      "{\"count\":99999999999999999999999}",
      "{\"count\":1.5}",
      "{\"email\":7}",
      "{\"email\":\"\xff\xfe\"}",
      deep.c_str(),
      deepMember.c_str(),
  };
  for (const char* body : bodies) {
    // Cut to 40 characters, because the nested bodies would otherwise put thousands of brackets
    // into a failure message.
    SCOPED_TRACE(std::string(body).substr(0, 40));
    Request req{.method = "POST", .target = "/bind", .body = body};
    req.headers.add("Content-Type", "application/json");
    const Response res = r.serve(req);
    EXPECT_EQ(res.status, 400);
    // With exceptions turned off, parse() returns a discarded value on bad JSON, and the ASSERT
    // stops the test before that value is indexed.
    const auto reply = nlohmann::json::parse(res.body, nullptr, false);
    ASSERT_FALSE(reply.is_discarded());
    EXPECT_EQ(reply["error"], "invalid_request");
    EXPECT_FALSE(reply["detail"].get<std::string>().empty());
  }

  Request good{.method = "POST", .target = "/bind", .body = R"({"email":"a@b","count":3,"x":[1]})"};
  const Response res = r.serve(good);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"count":3,"email":"a@b"})");
}

TEST(RouterTest, HandlerExceptionsBecome500OutsideTestMode) {
  core::log::Capture capture;
  // The mode is set before each router is built, so the test holds whether it is read at
  // construction or while serving.
  setMode(Mode::kRelease);
  Router release;
  release.get("/boom", [](Context&) { throw std::runtime_error("kaput"); });
  const Response res = release.serve(get("/boom"));
  EXPECT_EQ(res.status, 500);
  // ASSERT rather than EXPECT, because the next line indexes the first entry. Leaving early here
  // is harmless to later tests, as the mode is kRelease at this point.
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(*capture.entries()[0].field("err"), "kaput");

  setMode(Mode::kTest);
  Router test;
  test.get("/boom", [](Context&) { throw std::runtime_error("kaput"); });
  // In test mode the exception passes through serve() to the caller instead of turning into a
  // reply.
  EXPECT_THROW(test.serve(get("/boom")), std::runtime_error);
  // Leaves kRelease behind, so that tests run later in the same process do not see exceptions
  // escape from serve().
  setMode(Mode::kRelease);
}

// A header field that carries CR, LF or NUL, or a name that is not a token, never leaves the
// router: the reply becomes a 500 and the field is named in the log, its value is not.
TEST(RouterTest, HeaderFieldsThatCannotBeSentBecome500) {
  struct Case {
    const char* name;
    HandlerFunc handler;
    const char* loggedField;
  };
  // Builds a handler that owns copies of both strings. It goes on to write a normal 200 reply, so
  // the 500 expected below shows that the bad field overrides a reply that was otherwise complete.
  const auto setting = [](std::string name, std::string value) {
    return [name, value](Context& c) {
      c.setHeader(name, value);
      c.string(200, "ok");
    };
  };
  const auto cookie = [](Cookie k) {
    return [k](Context& c) {
      c.setCookie(k);
      c.string(200, "ok");
    };
  };
  // The NUL case gives its length, 3, since a string built from the bare literal would stop at
  // "a". A printable bad name is logged as it stands, one with control characters as
  // "(unprintable)", and a bad cookie attribute under "Set-Cookie".
  const std::vector<Case> cases = {
      {"LF in a value", setting("X-A", "a\nSet-Cookie: s=1"), "X-A"},
      {"CR LF in a value", setting("X-A", "a\r\n\r\n<html>"), "X-A"},
      {"CR alone", setting("X-A", "a\rb"), "X-A"},
      {"NUL in a value", setting("X-A", std::string("a\0b", 3)), "X-A"},
      {"space in a name", setting("X A", "v"), "X A"},
      {"colon in a name", setting("X:A", "v"), "X:A"},
      {"empty name", setting("", "v"), ""},
      {"CR LF in a name", setting("X\r\nA", "v"), "(unprintable)"},
      {"CR LF in a redirect", [](Context& c) { c.redirect(307, "/next\r\nSet-Cookie: s=1"); },
       "Location"},
      {"LF in a cookie path", cookie({.name = "k", .value = "v", .path = "/\nX: y"}), "Set-Cookie"},
      {"CR in a cookie domain", cookie({.name = "k", .value = "v", .domain = "d\r"}), "Set-Cookie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the count at exactly one entry.
    core::log::Capture capture;
    Router router;
    router.get("/h", c.handler);
    const Response res = router.serve(get("/h"));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "500 Internal Server Error");
    // The error reply carries nothing but its own Content-Type, so the fields the handler set are
    // dropped along with its body.
    ASSERT_EQ(res.headers.fields().size(), 1u);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(*capture.entries()[0].field("field"), c.loggedField);
    EXPECT_EQ(*capture.entries()[0].field("path"), "/h");
  }
  // Tabs and bytes above 0x7F are valid in a value; a cookie value is escaped and always fits.
  Router router;
  router.get("/ok", [&](Context& c) {
    c.setHeader("X-A", "tab\there \xC3\xA9");
    c.setCookie({.name = "k", .value = "a\r\nb"});
    c.string(200, "ok");
  });
  const Response res = router.serve(get("/ok"));
  EXPECT_EQ(res.status, 200);
  // CR and LF in the value become %0D and %0A, so the field stays on one line.
  EXPECT_EQ(res.setCookies(), std::vector<std::string>{"k=a%0D%0Ab"});
}

TEST(RouterTest, ValuesPassFromMiddlewareToHandler) {
  Router r;
  // Static, so the two lambdas can use the key without capturing it.
  static const core::ContextKey kKey{"who"};
  r.use([](Context& c) {
    // any_cast in the handler needs the exact stored type, hence the explicit std::string instead
    // of a bare literal.
    c.set("claims", std::string("u-1"));
    // withValue() yields a new context, which the handler sees only because setCtx() puts it back
    // on the request.
    c.setCtx(c.ctx().withValue(kKey, 7));
  });
  r.get("/v", [](Context& c) {
    // Both lookups return a pointer that is null when nothing is stored, so each is tested before
    // it is read.
    const auto* claims = c.get("claims");
    const int* who = c.ctx().valueAs<int>(kKey);
    c.string(200, (claims ? std::any_cast<std::string>(*claims) : "none") + " " +
                      (who ? std::to_string(*who) : "none") + " " +
                      (c.get("absent") ? "present" : "absent"));
  });
  EXPECT_EQ(r.serve(get("/v")).body, "u-1 7 absent");
}

// Logs show where a request went, never a secret its path carries.
TEST(RouterTest, LoggedPathsHideSecretsAndQueries) {
  Router r;
  r.redactPathsUnder("/sub/");
  // No route is mounted, since loggedPath() works from the target and the registered prefixes. All
  // that follows the prefix becomes one marker, slashes included. "/sub/" has nothing after it to
  // hide, and "/subscriptions" is not under the prefix because its slash is missing.
  const struct {
    const char* target;
    const char* logged;
  } cases[] = {
      {"/sub/abcdef?format=clash", "/sub/<redacted>"},
      {"/sub/a/b", "/sub/<redacted>"},
      {"/sub/", "/sub/"},
      {"/subscriptions?token=x", "/subscriptions"},
      {"/api/auth/session", "/api/auth/session"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    EXPECT_EQ(r.loggedPath(tc.target), tc.logged);
  }
}

// The router decodes escapes before it matches, so a path that reaches a redacted route through
// escapes in its fixed part is redacted too; so is one that merely holds the prefix further on
// (a doubled slash, an absolute-form target), which a broken client may still send a secret in.
TEST(RouterTest, LoggedPathsHideSecretsBehindEscapes) {
  Router r;
  r.get("/sub/:token", [](Context& c) { c.string(200, c.param("token")); });
  r.redactPathsUnder("/sub/");
  const struct {
    const char* target;
    int status;
    const char* logged;
  } cases[] = {
      {"/%73ub/s3cret", 200, "/sub/<redacted>"},
      {"/s%75b/s3cret?format=clash", 200, "/sub/<redacted>"},
      {"/%73%75%62/s3cret", 200, "/sub/<redacted>"},
      {"//sub/s3cret", 404, "<redacted>"},
      {"http://example.com/sub/s3cret", 400, "<redacted>"},
      {"/%zz/sub", 400, "/%zz/sub"},
      {"/%73ub/", 404, "/%73ub/"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    EXPECT_EQ(r.serve(get(tc.target)).status, tc.status);
    EXPECT_EQ(r.loggedPath(tc.target), tc.logged);
  }
}

}  // namespace
}  // namespace havrel::web
