// The portal's files: built into a bundle (types, gzip, hashes, the versioned asset folder) by the
// same function the build runs, and served from a router with their caching, ETags, gzip and
// security headers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/gunzip.h"
#include "ui/bundle.h"
#include "ui/embed/bundle_builder.h"
#include "ui/serve.h"
#include "web/router.h"

namespace havrel::ui {
namespace {

using embed::BuiltBundle;
using embed::SourceFile;

// Repeated text deflates well, so fixture bodies made with it come out smaller as gzip than as
// they are; a count of zero or less gives an empty string.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A page, a stylesheet and two modules long enough to compress, a script too short to gain from
// it, and an image that is no text.
std::vector<SourceFile> fixtureFiles() {
  // The order matters: the tests that vary one file pick it by index, 0 for the page, 1 for
  // app.css, 3 for js/strings.js and 4 for js/tiny.js. The image is given its length, 16, because
  // its bytes include NULs, at which a plain C string would end.
  return {
      {"index.html",
       "<!doctype html><link rel=\"stylesheet\" href=\"{{assets}}/app.css\">"
       "<script type=\"module\" src=\"{{assets}}/js/app.js\"></script>" +
           repeated("<p>portal</p>", 20)},
      {"app.css", repeated("main { margin: 0 auto; }\n", 20)},
      {"js/app.js", "import { s } from './strings.js';\n" + repeated("console.log(s);\n", 20)},
      {"js/strings.js", repeated("export const s = 'text';\n", 10)},
      {"js/tiny.js", "1"},
      {"logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
  };
}

// For input that must build. A failure is recorded with the builder's message and an empty bundle
// comes back, since a function that returns a value cannot use the ASSERT macros; the caller's own
// checks then fail on the missing files.
BuiltBundle build(std::vector<SourceFile> files) {
  auto built = embed::buildBundle(std::move(files));
  EXPECT_TRUE(built) << built.error().message();
  return built ? std::move(*built) : BuiltBundle{};
}

// The pointer goes into `bundle.files`, so it holds only while that bundle lives and its vector is
// unchanged. An unknown path gives nullptr, which callers that dereference at once rule out by
// asking for fixture files.
const embed::BuiltFile* fileOf(const BuiltBundle& bundle, std::string_view path) {
  for (const auto& file : bundle.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

TEST(UIBundleTest, FilesGetTheirTypeGzipAndHashAndPagesTheAssetFolder) {
  const BuiltBundle bundle = build(fixtureFiles());
  ASSERT_EQ(bundle.files.size(), 6u);
  EXPECT_EQ(bundle.assetVersion.size(), 16u);
  // With the length check above, this fixes the version as 16 lower-case hexadecimal digits, so it
  // can stand in a path without escaping.
  EXPECT_EQ(bundle.assetVersion.find_first_not_of("0123456789abcdef"), std::string::npos);

  const struct {
    const char* path;
    const char* contentType;
    bool gzip;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8", true},
      {"app.css", "text/css; charset=utf-8", true},
      {"js/app.js", "text/javascript; charset=utf-8", true},
      {"js/strings.js", "text/javascript; charset=utf-8", true},
      // gzip's own header makes a one-byte file larger, so it is served as it is.
      {"js/tiny.js", "text/javascript; charset=utf-8", false},
      {"logo.png", "image/png", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    const auto* file = fileOf(bundle, tc.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->contentType, tc.contentType);
    EXPECT_EQ(file->hash.size(), 32u);
    // An empty `gzip` is how a built file says that it has no compressed form; the serving tests
    // below rely on the same sign.
    EXPECT_EQ(!file->gzip.empty(), tc.gzip);
    if (tc.gzip) {
      EXPECT_LT(file->gzip.size(), file->body.size());
      // gunzip returns an optional, and an empty one equals no string, so a stream that does not
      // decode fails here too.
      EXPECT_EQ(::havrel::testing::gunzip(file->gzip), file->body);
      // No name and no time in the header: the same input gives the same bytes in every build.
      EXPECT_EQ(file->gzip, embed::gzipCompress(file->body).value());
      // Bytes 4 to 7 of a gzip header hold the modification time; four zeros mean that none is
      // recorded.
      EXPECT_EQ(file->gzip.substr(4, 4), std::string(4, '\0'));
    }
  }
  // Safe to dereference: the loop has already ended the test if index.html is missing.
  const std::string& page = fileOf(bundle, "index.html")->body;
  const std::string folder = "/assets/" + bundle.assetVersion;
  EXPECT_NE(page.find("href=\"" + folder + "/app.css\""), std::string::npos) << page;
  EXPECT_NE(page.find("src=\"" + folder + "/js/app.js\""), std::string::npos) << page;
  EXPECT_EQ(page.find("{{assets}}"), std::string::npos);
  // Assets are kept byte for byte, placeholder or not.
  EXPECT_EQ(fileOf(bundle, "app.css")->body, repeated("main { margin: 0 auto; }\n", 20));
}

TEST(UIBundleTest, TheAssetFolderAndThePagesHashChangeWithAnyAssetAndOnlyThen) {
  const BuiltBundle base = build(fixtureFiles());
  // Each variant starts from a fresh copy of the fixture, so it differs from `base` by its one
  // change and nothing carries over between cases.
  const auto variant = [](auto change) {
    std::vector<SourceFile> files = fixtureFiles();
    change(files);
    return build(std::move(files));
  };
  const struct {
    const char* name;
    BuiltBundle bundle;
    // Whether `assetVersion` must differ from the base; `newPage` says the same of index.html's
    // hash. A new version always brings a new page, as the page's text holds the folder, but a
    // change to the page leaves the version alone.
    bool newVersion;
    bool newPage;
  } cases[] = {
      {"an asset's body", variant([](auto& f) { f[1].body += "a { }\n"; }), true, true},
      {"an asset's name", variant([](auto& f) { f[4].path = "js/small.js"; }), true, true},
      {"an asset added", variant([](auto& f) {
         // No page refers to this file, yet adding it must still move the folder: the version
         // covers the whole set of assets, not just those in use.
         f.push_back({"extra.svg", "<svg/>"});
       }),
       true, true},
      {"the page alone", variant([](auto& f) { f[0].body += "<p>more</p>"; }), false, true},
      {"the order of the files", variant([](auto& f) { std::swap(f[1], f[3]); }), false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Comparing the inequality with the flag checks both directions: a version that changes
    // without need fails just as one that stays when it should move.
    EXPECT_EQ(tc.bundle.assetVersion != base.assetVersion, tc.newVersion);
    // The page names the folder, so its own hash (the ETag a browser revalidates) follows.
    EXPECT_EQ(fileOf(tc.bundle, "index.html")->hash != fileOf(base, "index.html")->hash,
              tc.newPage);
    EXPECT_NE(fileOf(tc.bundle, "index.html")->body.find("/assets/" + tc.bundle.assetVersion),
              std::string::npos);
  }
  // Equal input built a second time gives the same version, so nothing that differs between runs,
  // such as the time, may enter it.
  EXPECT_EQ(build(fixtureFiles()).assetVersion, base.assetVersion);
}

TEST(UIBundleTest, FilesThatCannotBeServedStopTheBuildNamingTheFile) {
  const struct {
    const char* name;
    SourceFile file;
    // Text the error must contain. The quotes around the path are part of it, so a message that
    // names only a piece of the path does not pass.
    const char* says;
  } cases[] = {
      {"parent folder", {"../secret.js", "x"}, "\"../secret.js\""},
      {"hidden file", {".app.js.swp", "x"}, "\".app.js.swp\""},
      {"hidden folder", {".git/config.txt", "x"}, "\".git/config.txt\""},
      {"empty segment", {"js//app.js", "x"}, "\"js//app.js\""},
      {"space", {"my file.js", "x"}, "\"my file.js\""},
      {"unknown type", {"notes.md", "x"}, "\"notes.md\""},
      {"no extension", {"LICENSE", "x"}, "\"LICENSE\""},
      {"editor backup", {"app.js~", "x"}, "\"app.js~\""},
      {"given twice", {"app.css", "y"}, "\"app.css\" is given twice"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<SourceFile> files = fixtureFiles();
    // The bad file joins a set that builds without it, so the refusal can come only from this
    // file. In the last case it is the path that clashes with the fixture's app.css; the body
    // differs.
    files.push_back(tc.file);
    const auto built = embed::buildBundle(std::move(files));
    // Ends the whole test if the build succeeds, because `error()` below may be read only from a
    // failed result.
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().message().find(tc.says), std::string::npos) << built.error().message();
  }
  const auto noPage = embed::buildBundle({{"app.js", "x"}});
  ASSERT_FALSE(noPage);
  EXPECT_EQ(noPage.error().message(), "ui has no index.html");
}

// A built bundle as the serving code sees the embedded one.
struct ServedBundle {
  // The order counts: `files` is filled from `source`, `bundle` is made from `files`, and the
  // routes are mounted last, from the finished bundle. `source` stays as the record that replies
  // are compared with.
  explicit ServedBundle(BuiltBundle built) : source(std::move(built)) {
    for (const auto& f : source.files) {
      files.push_back({f.path, f.contentType, f.body, f.gzip, f.hash});
    }
    bundle = {files, source.assetVersion};
    mountUI(router, bundle);
  }
  // Hands the request straight to the router and returns its reply. Without `headers` the request
  // carries no Accept-Encoding, so the plain body is expected.
  web::Response serve(std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers = {}) const {
    web::Request request{.method = std::move(method), .target = std::move(target)};
    for (auto& [name, value] : headers) request.headers.add(name, value);
    return router.serve(request);
  }
  // Turns a path in the bundle into its URL: "js/app.js" becomes "/assets/", the version, then
  // "/js/app.js". It does not check that the file exists, which the 404 cases make use of.
  std::string asset(std::string_view path) const {
    return "/assets/" + source.assetVersion + "/" + std::string(path);
  }
  // The path must be in the bundle, as the lookup's nullptr is not checked. The reference lasts as
  // long as this object.
  const embed::BuiltFile& file(std::string_view path) const { return *fileOf(source, path); }

  BuiltBundle source;
  std::vector<File> files;
  Bundle bundle;
  web::Router router;
};

// An absent header reads as "(none)", so a test can expect absence with a plain comparison and an
// empty value is not mistaken for it.
std::string header(const web::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or("(none)"));
}

// Used for 200 and 304 replies alike. A failure is reported at a line in here, so callers set a
// SCOPED_TRACE that tells which request it was.
void expectSecurityHeaders(const web::Response& r) {
  EXPECT_EQ(header(r, "Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
            "form-action 'self'");
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(r, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(header(r, "X-Frame-Options"), "DENY");
}

TEST(UIServeTest, PagesAndAssetsCarryTheirTypeCachingTagAndSecurityHeaders) {
  const ServedBundle served(build(fixtureFiles()));
  // A page keeps its URL when its content changes, so browsers must revalidate it each time. An
  // asset's URL holds the version, so new content gets a new URL and the old one may be kept for
  // 31536000 seconds, which is 365 days.
  const std::string pageCaching = "no-cache";
  const std::string assetCaching = "public, max-age=31536000, immutable";
  const struct {
    std::string target;
    const char* file;
    // Refers to one of the two strings above, which must therefore outlive the table.
    const std::string& caching;
  } cases[] = {
      {"/", "index.html", pageCaching},
      {"/signin", "index.html", pageCaching},
      {"/signup", "index.html", pageCaching},
      {"/reset", "index.html", pageCaching},
      {"/account?tab=security", "index.html", pageCaching},
      {served.asset("app.css"), "app.css", assetCaching},
      {served.asset("js/app.js"), "js/app.js", assetCaching},
      {served.asset("js/strings.js"), "js/strings.js", assetCaching},
      {served.asset("js/tiny.js"), "js/tiny.js", assetCaching},
      {served.asset("logo.png"), "logo.png", assetCaching},
  };
  for (const auto& tc : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + tc.target);
      const auto res = served.serve(method, tc.target);
      const auto& file = served.file(tc.file);
      ASSERT_EQ(res.status, 200) << res.body;
      // The router's reply to HEAD is expected to hold the full body, the same as for GET.
      EXPECT_EQ(res.body, file.body);
      EXPECT_EQ(header(res, "Content-Type"), file.contentType);
      EXPECT_EQ(header(res, "Cache-Control"), tc.caching);
      EXPECT_EQ(header(res, "ETag"), "\"" + file.hash + "\"");
      EXPECT_EQ(header(res, "Content-Encoding"), "(none)");
      // Expected even though this request sent no Accept-Encoding: a cache that stores the plain
      // reply must know that another request could get a different one.
      EXPECT_EQ(header(res, "Vary"), file.gzip.empty() ? "(none)" : "Accept-Encoding");
      expectSecurityHeaders(res);
    }
  }
}

TEST(UIServeTest, GzipIsServedWhereAcceptEncodingAllowsIt) {
  const ServedBundle served(build(fixtureFiles()));
  const struct {
    // The cases fix these rules: names match whole and in any letter case, a weight of zero
    // refuses, and gzip's own entry beats "*" in either order, so "*, gzip;q=0" is a refusal. A
    // weight above 1 or one that is no number also counts as a refusal.
    const char* acceptEncoding;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"gzip;q=0.001", true},
      {"identity", false},
      {"br, deflate", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000, *", false},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"gzip;q=2", false},
      {"gzip;q=abc", false},
      {"gzipped", false},
      {"", false},
  };
  const auto& css = served.file("app.css");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.acceptEncoding);
    // Checked directly and then through the router, so a failure shows whether the parsing or the
    // serving is at fault.
    EXPECT_EQ(acceptsGzip(tc.acceptEncoding), tc.gzip);
    const auto res =
        served.serve("GET", served.asset("app.css"), {{"Accept-Encoding", tc.acceptEncoding}});
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(header(res, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header(res, "Content-Type"), css.contentType);
    if (tc.gzip) {
      EXPECT_EQ(header(res, "Content-Encoding"), "gzip");
      // The compressed bytes need a tag of their own, since a strong ETag stands for exact bytes;
      // it is the plain body's hash with a suffix.
      EXPECT_EQ(header(res, "ETag"), "\"" + css.hash + "-gzip\"");
      EXPECT_EQ(::havrel::testing::gunzip(res.body), css.body);
    } else {
      EXPECT_EQ(header(res, "Content-Encoding"), "(none)");
      EXPECT_EQ(header(res, "ETag"), "\"" + css.hash + "\"");
      EXPECT_EQ(res.body, css.body);
    }
  }
  // A file with no gzip body is served as it is, and its reply does not vary.
  for (const char* path : {"logo.png", "js/tiny.js"}) {
    SCOPED_TRACE(path);
    const auto res = served.serve("GET", served.asset(path), {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(header(res, "Content-Encoding"), "(none)");
    EXPECT_EQ(header(res, "Vary"), "(none)");
    EXPECT_EQ(res.body, served.file(path).body);
  }
}

TEST(UIServeTest, AMatchingIfNoneMatchGets304WithTheSameHeaders) {
  const ServedBundle served(build(fixtureFiles()));
  const std::string tag = "\"" + served.file("index.html").hash + "\"";
  const std::string gzipTag = "\"" + served.file("index.html").hash + "-gzip\"";
  const std::string otherTag = "\"" + served.file("app.css").hash + "\"";
  const struct {
    const char* name;
    // In the broken case the stray quote pairs with the tag's own opening quote, which leaves the
    // hash outside any quotes, so nothing matches. The prefix case adds one digit to the hash, so
    // a comparison that stopped early would wrongly match.
    std::string ifNoneMatch;
    bool notModified;
  } cases[] = {
      {"its tag", tag, true},
      {"its gzip tag", gzipTag, true},
      {"weak", "W/" + tag, true},
      {"in a list", otherTag + ", " + tag, true},
      {"in a list without spaces", otherTag + "," + gzipTag, true},
      {"any", "*", true},
      {"another file's tag", otherTag, false},
      {"unquoted", served.file("index.html").hash, false},
      {"after a broken tag", "\"open, " + tag, false},
      {"the tag as a prefix", "\"" + served.file("index.html").hash + "0\"", false},
      {"empty", "", false},
  };
  for (const auto& tc : cases) {
    for (const char* encoding : {"gzip", "identity"}) {
      SCOPED_TRACE(std::string(tc.name) + ", Accept-Encoding " + encoding);
      // Both tags are offered whatever the encoding, so a browser that holds the plain copy gets a
      // 304 even when it now accepts gzip.
      EXPECT_EQ(matchesETag(tc.ifNoneMatch, {tag, gzipTag}), tc.notModified);
      const auto res = served.serve(
          "GET", "/signin", {{"If-None-Match", tc.ifNoneMatch}, {"Accept-Encoding", encoding}});
      EXPECT_EQ(res.status, tc.notModified ? 304 : 200);
      EXPECT_EQ(res.body.empty(), tc.notModified);
      // The tag in the reply follows the encoding this request accepts, not the tag it sent: "its
      // tag" with gzip is answered with the gzip tag.
      EXPECT_EQ(header(res, "ETag"), std::string(encoding) == "gzip" ? gzipTag : tag);
      EXPECT_EQ(header(res, "Cache-Control"), "no-cache");
      EXPECT_EQ(header(res, "Vary"), "Accept-Encoding");
      expectSecurityHeaders(res);
      // A 304 has no body, so it must not announce an encoding for one.
      if (tc.notModified) {
        EXPECT_EQ(header(res, "Content-Encoding"), "(none)");
      }
    }
  }
}

TEST(UIServeTest, OnlyThePagePathsAndTheCurrentAssetFolderAreServed) {
  const ServedBundle served(build(fixtureFiles()));
  // As long as a real version, so it is the digits that fail to match and not the length.
  const std::string otherVersion(16, '0');
  const struct {
    // Each of these gets 404, a wrong method on a known path included. The page is not reachable
    // under its file name, neither at the root nor in the asset folder, and a folder such as "js"
    // is no file.
    const char* method;
    std::string target;
  } cases[] = {
      {"GET", "/index.html"},
      {"GET", "/app.css"},
      {"GET", "/assets/" + otherVersion + "/app.css"},
      {"GET", "/assets/app.css"},
      {"GET", served.asset("index.html")},
      {"GET", served.asset("js")},
      {"GET", served.asset("missing.js")},
      {"GET", "/settings"},
      {"GET", "/api/auth/session"},
      {"POST", "/"},
      {"DELETE", served.asset("app.css")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    EXPECT_EQ(served.serve(tc.method, tc.target).status, 404);
  }
}

TEST(UIServeTest, TheEmbeddedPortalIsServedWhole) {
  const Bundle& bundle = embeddedBundle();
  web::Router router;
  mountUI(router);
  // Points into `bundle.files` and is set only if the loop meets the page, hence the ASSERT after
  // it.
  const File* index = nullptr;
  for (const File& file : bundle.files) {
    SCOPED_TRACE(std::string(file.path));
    if (!file.gzip.empty()) {
      EXPECT_EQ(::havrel::testing::gunzip(file.gzip), file.body);
    }
    if (file.path == "index.html") index = &file;
  }
  ASSERT_NE(index, nullptr);
  const std::string folder = "/assets/" + std::string(bundle.assetVersion) + "/";
  EXPECT_EQ(std::string(index->body).find("{{assets}}"), std::string::npos);
  // Every file the page names in the asset folder is served from it, with its own type.
  std::map<std::string, std::string> named;
  // Collects each URL from the folder's first character up to the next double quote, so
  // href="/assets/V/app.css" gives /assets/V/app.css for a version V. This counts on the page
  // writing its attributes in double quotes. The map keeps a URL named twice only once; its values
  // are not used.
  for (size_t at = index->body.find(folder); at != std::string_view::npos;
       at = index->body.find(folder, at + 1)) {
    const size_t end = index->body.find('"', at);
    named[std::string(index->body.substr(at, end - at))] = "";
  }
  // Without this, a page that names no assets would pass, as the loop below would have nothing to
  // check.
  ASSERT_GE(named.size(), 2u) << index->body;
  for (const auto& [target, unused] : named) {
    SCOPED_TRACE(target);
    const auto res = router.serve(web::Request{.method = "GET", .target = target});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(header(res, "Cache-Control"), "public, max-age=31536000, immutable");
    expectSecurityHeaders(res);
  }
  const auto page = router.serve(web::Request{.method = "GET", .target = "/"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, index->body);
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace havrel::ui
