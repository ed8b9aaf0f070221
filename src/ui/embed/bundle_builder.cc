/*
 * Turns a list of source files into a bundle ready to serve and prints that bundle as C++ source.
 * buildBundle checks the whole list first, then hashes the assets into one version, and only then
 * rewrites the pages, because the text put in for their placeholder contains that version. The
 * hash and gzip copy of a file are taken after the rewrite, so they describe the final bytes.
 * renderSource takes the finished bundle and writes its fields as string literals with explicit
 * lengths. The first error ends the build and is returned as a value.
 */
#include "ui/embed/bundle_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "crypto/digest.h"

namespace havrel::ui::embed {
namespace {

// Extensions stand here in lower case with their dot, because fileTypeOf lowers a name's ending
// and then compares for equality. The flag decides whether buildBundle tries gzip, which is why
// SVG, an image made of text, has it set.
constexpr struct {
  std::string_view extension;
  FileType type;
} kFileTypes[] = {
    {".html", {"text/html; charset=utf-8", true}},
    {".css", {"text/css; charset=utf-8", true}},
    {".js", {"text/javascript; charset=utf-8", true}},
    {".mjs", {"text/javascript; charset=utf-8", true}},
    {".json", {"application/json; charset=utf-8", true}},
    {".webmanifest", {"application/manifest+json; charset=utf-8", true}},
    {".svg", {"image/svg+xml", true}},
    {".txt", {"text/plain; charset=utf-8", true}},
    {".png", {"image/png", false}},
    {".ico", {"image/x-icon", false}},
    {".woff2", {"font/woff2", false}},
};

// Each digest byte gives two digits, high half first, so 16 digits use the first 8 bytes. `digits`
// must be even, or the last one is dropped, and no more than twice the digest's length.
std::string hexOf(const crypto::SHA256Digest& digest, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < digits / 2; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

bool isPage(std::string_view path) { return path.ends_with(".html"); }

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty, since an empty string is found at every position.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A C++ string literal of `bytes`: printable ASCII as it is, the rest as three-digit octal
// escapes (which never run into a digit that follows), broken into lines.
void appendLiteral(std::string& out, std::string_view bytes) {
  out += '"';
  size_t column = 0;
  for (const char ch : bytes) {
    // Where char is signed, a byte above 0x7f would be negative and the shifts below would give
    // wrong digits. As unsigned, 0xe9 is split into 3, 5 and 1 and written as \351.
    const auto byte = static_cast<unsigned char>(ch);
    // The width is tested before a byte is written, so an escape is never split; a line can reach
    // 99 characters when an escape starts at column 95. The compiler joins the adjacent literals
    // again.
    if (column >= 96) {
      out += "\"\n    \"";
      column = 0;
    }
    // A quote would end the literal and a backslash would start an escape. The question mark is
    // escaped too, so that two in a row cannot form a trigraph.
    if (byte >= 0x20 && byte < 0x7f && ch != '"' && ch != '\\' && ch != '?') {
      out += ch;
      ++column;
    } else {
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
      column += 4;
    }
  }
  out += '"';
}

// The length is written out because a body may hold zero bytes, and a string_view made from the
// literal alone would end at the first one. It counts the raw bytes, not the longer escaped text.
void appendView(std::string& out, std::string_view bytes) {
  out += "std::string_view{";
  appendLiteral(out, bytes);
  out += ", ";
  out += std::to_string(bytes.size());
  out += "}";
}

}  // namespace

std::optional<FileType> fileTypeOf(std::string_view path) {
  // Only the last segment is searched, so a dot in a folder name does not count: "v1.2/readme" has
  // no extension.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // The last dot decides, so "app.min.js" is looked up as ".js" and "Logo.PNG" as ".png".
  std::string extension(name.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  for (const auto& known : kFileTypes) {
    if (known.extension == extension) return known.type;
  }
  return std::nullopt;
}

bool isBundlePath(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // An empty segment covers a leading, doubled or trailing slash: "css/" leaves an empty rest
    // after the slash is removed. The test for a first dot also refuses "." and "..", so a path
    // cannot climb out of its folder.
    if (segment.empty() || segment.front() == '.') return false;
    for (const char ch : segment) {
      const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
      if (!allowed) return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::expected<std::string, core::Error> gzipCompress(std::string_view data) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip wrapper. zlib writes a header with no name and time zero.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::unexpected(core::Error("cannot start gzip compression"));
  }
  // deflateBound gives the most this stream can need for the input, so one deflate call with
  // Z_FINISH has room to complete. That is why any result but Z_STREAM_END counts as a failure
  // below.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const size_t written = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::unexpected(core::Error("gzip compression failed"));
  out.resize(written);
  return out;
}

std::expected<BuiltBundle, core::Error> buildBundle(std::vector<SourceFile> files) {
  std::set<std::string> seen;
  bool hasIndex = false;
  // This pass finishes before any file is moved from, and the later loop relies on it when it
  // dereferences fileTypeOf without a check.
  for (const auto& file : files) {
    if (!isBundlePath(file.path)) {
      return std::unexpected(core::Error("ui file \"" + file.path +
                                         "\": a path of letters, digits, '.', '_', '-' and '/' "
                                         "without hidden segments is expected"));
    }
    if (!fileTypeOf(file.path)) {
      return std::unexpected(
          core::Error("ui file \"" + file.path + "\": no content type is known for its extension"));
    }
    // Paths are compared byte for byte, so "App.js" and "app.js" are two files.
    if (!seen.insert(file.path).second) {
      return std::unexpected(core::Error("ui file \"" + file.path + "\" is given twice"));
    }
    hasIndex = hasIndex || file.path == kIndexPage;
  }
  if (!hasIndex) return std::unexpected(core::Error("ui has no index.html"));

  // The version covers the assets in a fixed order, so the order of the arguments does not
  // matter; each name and body is preceded by its length, so no two sets read alike.
  std::vector<const SourceFile*> assets;
  // Pages are left out because their final text contains the version. The pointers refer to
  // elements of `files`, so that vector must not change, nor its paths and bodies be moved out,
  // until the hash is done.
  for (const auto& file : files) {
    if (!isPage(file.path)) assets.push_back(&file);
  }
  std::sort(assets.begin(), assets.end(),
            [](const SourceFile* a, const SourceFile* b) { return a->path < b->path; });
  std::string versioned;
  for (const SourceFile* asset : assets) {
    for (const std::string* part : {&asset->path, &asset->body}) {
      // A file "a.js" with the body "x=1" adds "4:a.js3:x=1".
      versioned += std::to_string(part->size());
      versioned += ':';
      versioned += *part;
    }
  }
  auto versionDigest = crypto::sha256(versioned);
  if (!versionDigest) return std::unexpected(versionDigest.error());

  BuiltBundle out;
  out.assetVersion = hexOf(*versionDigest, 16);
  const std::string assetsPath = "/assets/" + out.assetVersion;
  for (auto& file : files) {
    const FileType type = *fileTypeOf(file.path);
    // The path is moved out here, so the type has to be looked up before it, and the code below
    // reads built.path.
    BuiltFile built{.path = std::move(file.path), .contentType = std::string(type.contentType)};
    built.body = isPage(built.path)
                     ? replaceAll(std::move(file.body), kAssetsPlaceholder, assetsPath)
                     : std::move(file.body);
    auto digest = crypto::sha256(built.body);
    if (!digest) return std::unexpected(digest.error());
    built.hash = hexOf(*digest, 32);
    if (type.text) {
      auto compressed = gzipCompress(built.body);
      if (!compressed) return std::unexpected(compressed.error());
      // A copy of equal size is dropped too. An empty body also ends up without one, as the gzip
      // wrapper alone is larger.
      if (compressed->size() < built.body.size()) built.gzip = std::move(*compressed);
    }
    out.files.push_back(std::move(built));
  }
  return out;
}

std::string renderSource(const BuiltBundle& bundle) {
  std::string out =
      "// Generated by havrel_ui_embed from the files of ui/; edit those.\n"
      "#include \"ui/bundle.h\"\n\n"
      "namespace havrel::ui {\n"
      "namespace {\n\n"
      "constexpr File kEmbeddedFiles[] = {\n";
  // Designated initializers must follow the order in which File declares its members, so the
  // fields cannot be rearranged here alone.
  for (const auto& file : bundle.files) {
    out += "  {\n    .path = ";
    appendView(out, file.path);
    out += ",\n    .contentType = ";
    appendView(out, file.contentType);
    out += ",\n    .body = ";
    appendView(out, file.body);
    out += ",\n    .gzip = ";
    appendView(out, file.gzip);
    out += ",\n    .hash = ";
    appendView(out, file.hash);
    out += ",\n  },\n";
  }
  out +=
      "};\n\n"
      "}  // namespace\n\n"
      "const Bundle& embeddedBundle() {\n"
      "  static constexpr Bundle bundle{.files = kEmbeddedFiles, .assetVersion = ";
  appendView(out, bundle.assetVersion);
  out +=
      "};\n"
      "  return bundle;\n"
      "}\n\n"
      "}  // namespace havrel::ui\n";
  return out;
}

}  // namespace havrel::ui::embed
