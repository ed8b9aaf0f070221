// The build step that turns the files of ui/ into what havrel-server serves: each file's content
// type, a gzip copy of each text file, content hashes for ETags and for the versioned asset
// folder, and the pages' references to that folder filled in. havrel_ui_embed writes the result
// as a C++ source the ui library compiles in; tests build fixture bundles with the same function.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace havrel::ui::embed {

// What a page writes where the versioned asset folder ("/assets/<version>") belongs, e.g.
// <link rel="stylesheet" href="{{assets}}/app.css">.
inline constexpr std::string_view kAssetsPlaceholder = "{{assets}}";
// The page every page path serves; a bundle must hold it.
inline constexpr std::string_view kIndexPage = "index.html";

struct SourceFile {
  std::string path;  // relative to ui/, '/' between folders
  std::string body;
};

struct BuiltFile {
  std::string path;
  std::string contentType;
  std::string body;  // after the placeholder is filled in (pages only)
  std::string gzip;  // empty when the type is not text or compressing saves nothing
  std::string hash;  // 32 hexadecimal digits of the body's SHA-256
};

struct BuiltBundle {
  std::vector<BuiltFile> files;  // in the order given
  // 16 hexadecimal digits of a SHA-256 over every file but the pages, names and bodies: any
  // change to an asset gives every asset a new URL, and relative references between assets (a
  // module importing another) keep working because they share one folder.
  std::string assetVersion;
};

// The content type of a file name by its extension, and whether it is text (compressed); nothing
// for an extension the portal has no use for, so a stray file is refused rather than served.
struct FileType {
  std::string_view contentType;
  bool text;
};
std::optional<FileType> fileTypeOf(std::string_view path);

// Whether `path` may name a file of the bundle: segments of letters, digits, '.', '_' and '-'
// joined by '/', none empty or starting with '.'.
bool isBundlePath(std::string_view path);

// gzip (RFC 1952) of `data` at the best compression, with no name and a zero time, so the same
// input always gives the same bytes.
std::expected<std::string, core::Error> gzipCompress(std::string_view data);

// Builds the bundle. Errors name the file: a path isBundlePath refuses, a type fileTypeOf does
// not know, a path given twice, no index.html.
std::expected<BuiltBundle, core::Error> buildBundle(std::vector<SourceFile> files);

// The C++ source that defines havrel::ui::embeddedBundle() (ui/bundle.h) as `bundle`.
std::string renderSource(const BuiltBundle& bundle);

}  // namespace havrel::ui::embed
