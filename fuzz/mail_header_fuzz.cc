// The RFC 5322 text of an outgoing message, built by formatMessage from fuzzed recipients, subject
// and bodies. Whatever those hold, the text keeps its line rules and no input becomes a header.
//
// Input: fields separated by NUL bytes: subject, plain body, HTML body, then one field per
// recipient (none when there are fewer than four fields).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/email.h"
#include "app/mail_dir.h"
#include "core/time.h"
#include "fuzz/check.h"

namespace {

using havrel::fuzz::printable;

constexpr size_t kMaxLine = 998;
constexpr std::array<std::string_view, 8> kHeaderNames = {
    "Date",       "From",         "To",           "Subject",
    "Message-ID", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};

std::optional<std::string> base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      size_t v = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
      } else if (padding > 0 || (v = kAlphabet.find(c)) == std::string_view::npos) {
        return std::nullopt;
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    for (int j = 0; j < 3 - padding; ++j) out += static_cast<char>(group >> (16 - 8 * j) & 0xFF);
  }
  return out;
}

// The subject as a reader gets it back: the header value unfolded, and when it is a run of
// "=?UTF-8?B?...?=" words separated by folding, those words decoded and joined.
std::optional<std::string> readSubject(std::string_view value) {
  if (!value.starts_with("=?UTF-8?B?")) return std::string(value);
  std::string out;
  for (std::string_view word : havrel::fuzz::split(value, ' ')) {
    if (word.size() < 12 || !word.starts_with("=?UTF-8?B?") || !word.ends_with("?=")) {
      return std::nullopt;
    }
    const auto decoded = base64Decode(word.substr(10, word.size() - 12));
    if (!decoded) return std::nullopt;
    out += *decoded;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> fields = havrel::fuzz::split(input, '\0');
  havrel::api::EmailMessage message;
  message.Subject = fields[0];
  if (fields.size() > 1) message.PlainBody = fields[1];
  if (fields.size() > 2) message.HTMLBody = fields[2];
  for (size_t i = 3; i < fields.size(); ++i) message.To.emplace_back(fields[i]);
  const std::string detail = "input: " + printable(input);

  const auto text = havrel::app::formatMessage(message, havrel::core::Time::fromUnix(1767225600),
                                               "0123456789abcdef@localhost", "havrel-0123456789");
  if (!text) {
    FUZZ_CHECK(!text.error().message().empty(), detail);
    return 0;
  }
  FUZZ_CHECK(!message.To.empty(), detail);
  const std::string full = detail + "\nmessage:\n" + printable(*text, 4000);

  // Lines end in CRLF, with no bare CR or LF, and stay within 998 bytes.
  FUZZ_CHECK(text->ends_with("\r\n"), full);
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    FUZZ_CHECK(lf != std::string_view::npos && lf > 0 && rest[lf - 1] == '\r', full);
    const std::string_view line = rest.substr(0, lf - 1);
    FUZZ_CHECK(line.find('\r') == std::string_view::npos, full);
    FUZZ_CHECK(line.size() <= kMaxLine, full + "\nline of " + std::to_string(line.size()));
    lines.push_back(line);
    rest.remove_prefix(lf + 1);
  }

  // The header section: each line starts a known header (each at most once) or continues the
  // previous one; an empty line ends it.
  std::array<int, kHeaderNames.size()> seen{};
  std::string subject, to;
  std::string* current = nullptr;
  size_t i = 0;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') {
      FUZZ_CHECK(i > 0, full);
      if (current != nullptr) *current += line;
      continue;
    }
    const size_t colon = line.find(':');
    FUZZ_CHECK(colon != std::string_view::npos, full + "\nline: " + printable(line));
    const std::string_view name = line.substr(0, colon);
    size_t known = 0;
    while (known < kHeaderNames.size() && kHeaderNames[known] != name) ++known;
    FUZZ_CHECK(known < kHeaderNames.size(), full + "\nheader: " + printable(name));
    FUZZ_CHECK(++seen[known] == 1, full + "\nrepeated header: " + printable(name));
    current = name == "Subject" ? &subject : name == "To" ? &to : nullptr;
    if (current != nullptr) {
      *current = line.substr(std::min(colon + 2, line.size()));
    }
  }
  FUZZ_CHECK(i < lines.size(), full + "\nno end of the header section");
  for (const std::string_view name : {"Date", "From", "To", "Subject", "MIME-Version"}) {
    size_t known = 0;
    while (kHeaderNames[known] != name) ++known;
    FUZZ_CHECK(seen[known] == 1, full + "\nmissing header: " + std::string(name));
  }

  // Every recipient, and only those, in order.
  std::vector<std::string> recipients;
  for (std::string_view address : havrel::fuzz::split(to, ',')) {
    while (!address.empty() && address.front() == ' ') address.remove_prefix(1);
    recipients.emplace_back(address);
  }
  FUZZ_CHECK(recipients == message.To, full + "\nTo: " + printable(to));

  // The subject reads back as given (a plain subject may itself look like an encoded word).
  FUZZ_CHECK(subject == message.Subject || readSubject(subject) == message.Subject,
             full + "\nSubject: " + printable(subject));
  return 0;
}
