// Reading the message files that the dir: mail sender writes: the header block and body of a
// message or MIME part, and quoted-printable bodies.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace havrel::server::testing {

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
