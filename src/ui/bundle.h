// The portal's files as they are compiled into the binary (see src/ui/embed/): read-only data,
// safe to read from any thread.
#pragma once

#include <span>
#include <string_view>

namespace havrel::ui {

struct File {
  std::string_view path;         // relative to ui/, e.g. "index.html", "app.js"
  std::string_view contentType;  // the Content-Type value
  std::string_view body;
  std::string_view gzip;  // the body gzip-compressed; empty when not worth it
  std::string_view hash;  // hexadecimal digest of `body`, the ETag
};

struct Bundle {
  std::span<const File> files;
  std::string_view assetVersion;  // the folder below /assets/ that every file but the pages is in
};

// The files of ui/ as this binary was built with them.
const Bundle& embeddedBundle();

}  // namespace havrel::ui
