// Reading the message files that the dir: mail sender writes: the header block and body of a
// message or MIME part, and quoted-printable bodies.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.h"

namespace havrel::server::testing {

// The date the mail tests send their messages at.
inline const core::Time kDate = core::Time::fromUnix(1'796'126'400);  // Tue, 01 Dec 2026 12:00:00

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The header block (ending in CRLF) and the body of a message or of a MIME part.
inline std::pair<std::string, std::string> splitHead(std::string_view text) {
  const size_t gap = text.find("\r\n\r\n");
  if (gap == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, gap + 2)), std::string(text.substr(gap + 4))};
}

// Decodes quoted-printable and turns CRLF back into the LF the message was written with.
inline std::string decodeQuotedPrintable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "=\r\n") {
      i += 2;
    } else if (text[i] == '=') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (text.substr(i, 2) == "\r\n") {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The finished messages of a mail folder, oldest first: their names start with the time, and a
// message still being written has a name starting with a dot.
inline std::vector<std::filesystem::path> mailFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".") && name.ends_with(".eml")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace havrel::server::testing
