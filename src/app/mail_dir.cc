/*
 * Turns an e-mail message into Internet message text and delivers it as an .eml file in a folder.
 * DirEmailSender::open prepares and checks the folder before a sender exists. Send then takes one
 * clock reading and one random id, lets formatMessage build the whole text in memory, and writes
 * it under a temporary name that is renamed at the end. formatMessage touches no files and gets
 * its date, id, boundary and sender as arguments, so equal input gives equal bytes.
 */
#include "app/mail_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/random.h"
#include "core/text.h"

namespace havrel::app {
namespace {

// The messages have no configured sender; a local address says where they came from.

core::Error errnoError(std::string_view what, const std::filesystem::path& path) {
  // Call it right after the failed system call: it reads errno, which later calls may overwrite.
  return core::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

// The day count stays beside the calendar date because the weekday is worked out from it.
struct CivilTime {
  std::chrono::sys_days days;
  std::chrono::year_month_day ymd;
  std::chrono::hh_mm_ss<std::chrono::seconds> hms;
};

CivilTime civil(core::Time t) {
  const std::chrono::sys_seconds seconds{std::chrono::seconds{t.unixSeconds()}};
  // floor rounds towards the past, so the time of day is never negative: one second before 1970
  // becomes 31 December 1969, 23:59:59.
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  return {days, std::chrono::year_month_day{days}, std::chrono::hh_mm_ss{seconds - days}};
}

// "Tue, 15 Dec 2026 12:00:00 +0000" (RFC 5322, 3.3), independent of the locale.
std::string formatDate(core::Time t) {
  // Sunday comes first because c_encoding() gives 0 for it; months count from 1, hence the - 1 at
  // their lookup.
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilTime c = civil(t);
  return fmt::format(
      "{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000",
      kDays[std::chrono::weekday{c.days}.c_encoding()], static_cast<unsigned>(c.ymd.day()),
      kMonths[static_cast<unsigned>(c.ymd.month()) - 1], static_cast<int>(c.ymd.year()),
      c.hms.hours().count(), c.hms.minutes().count(), c.hms.seconds().count());
}

// "20261215T120000.123456789Z": file names that sort by time.
std::string fileStamp(core::Time t) {
  const CivilTime c = civil(t);
  // Zero padding to fixed widths makes text order equal time order; 5 ns past the second prints as
  // .000000005.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", static_cast<int>(c.ymd.year()),
                     static_cast<unsigned>(c.ymd.month()), static_cast<unsigned>(c.ymd.day()),
                     c.hms.hours().count(), c.hms.minutes().count(), c.hms.seconds().count(),
                     t.unixNanos() - t.unixSeconds() * 1'000'000'000);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0);
    }
    for (size_t j = 0; j < 4; ++j) {
      // n input bytes fill n + 1 output characters and the rest is padding: "Ma" has n = 2, forms
      // the group 0x4D6100 and comes out as "TWE=".
      out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
  }
  return out;
}

// Plain printable ASCII goes as is; anything else (UTF-8, a line break) as RFC 2047 encoded
// words, each at most 75 characters and never splitting a UTF-8 sequence, folded onto lines.
std::string encodeSubject(std::string_view subject) {
  const bool plain = std::all_of(subject.begin(), subject.end(),
                                 [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
  // A longer ASCII subject is encoded too, because only encoded words are folded here and one
  // header line may not pass 998 bytes.
  if (plain && subject.size() <= 900) return std::string(subject);
  constexpr size_t kChunk = 45;  // 60 base64 characters plus "=?UTF-8?B?" and "?=" make 72
  std::string out;
  while (!subject.empty()) {
    size_t n = std::min(kChunk, subject.size());
    // subject[n] would start the next word, so n backs off while that byte is a UTF-8
    // continuation: a two-byte character at 44 and 45 moves the cut from 45 to 44. Stopping at 1
    // guarantees progress on malformed input.
    while (n < subject.size() && n > 1 && (static_cast<unsigned char>(subject[n]) & 0xC0) == 0x80) {
      --n;
    }
    // The space marks a continuation line; mail readers drop white space between adjacent encoded
    // words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(subject.substr(0, n)) + "?=";
    subject.remove_prefix(n);
  }
  return out;
}

// RFC 2045, 6.7: lines of at most 76 characters, "=XX" for bytes outside printable ASCII, for
// "=" and for white space at the end of a line; the text's own line breaks become CRLF.
std::string quotedPrintable(std::string_view text) {
  std::string out;
  size_t lineLength = 0;
  const auto put = [&](std::string_view piece) {
    // Stopping at 75 leaves room for the "=" of a soft break. An escape arrives as one piece and
    // is never split: at length 73 its three characters go to the next line.
    if (lineLength + piece.size() > 75) {
      out += "=\r\n";
      lineLength = 0;
    }
    out += piece;
    lineLength += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    // The line feed that follows writes the whole CRLF; a carriage return on its own falls through
    // and becomes "=0D".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
      lineLength = 0;
      continue;
    }
    const std::string_view rest = text.substr(i + 1);
    // White space before a line break may be stripped in transit, so "a " at the end of a line is
    // written "a=20".
    const bool endsLine = rest.empty() || rest.starts_with('\n') || rest.starts_with("\r\n");
    if ((c > ' ' && c < 0x7F && c != '=') || ((c == ' ' || c == '\t') && !endsLine)) {
      put(text.substr(i, 1));
    } else {
      put(fmt::format("={:02X}", c));
    }
  }
  return out;
}

// Letters and digits of ASCII alone, whatever the locale.
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isOneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// The CRLF after the body puts a following boundary on a line of its own.
std::string part(std::string_view contentType, std::string_view body) {
  return fmt::format(
      "Content-Type: {}; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "{}\r\n",
      contentType, quotedPrintable(body));
}

std::expected<std::string, core::Error> randomHex(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  if (auto ok = core::randomBytes(buf); !ok) return std::unexpected(ok.error());
  return core::hexEncode(buf);
}

std::expected<void, core::Error> writeAll(int fd, std::string_view data,
                                          const std::filesystem::path& path) {
  // write may accept fewer bytes than offered, so the loop drops what was taken and offers the
  // rest; an interrupted call is repeated.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// RFC 2046, 5.1.1: the characters a boundary may use (its optional inner spaces left out).
bool isBoundaryByte(unsigned char c) { return isAlnum(c) || isOneOf(c, "'()+_,-./:=?"); }

// Creates the folders of `dir` that are missing, each readable by its owner only whatever the
// umask: the mail in them carries sign-in codes. Folders that exist are left as they are.
std::expected<void, core::Error> makeOwnerOnlyFolders(const std::filesystem::path& dir) {
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    // EEXIST also covers a plain file of that name, which open() finds with its own folder check.
    if (made.empty() || ::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(errnoError("cannot create mail folder", made));
  }
  return {};
}

}  // namespace

std::expected<std::string, core::Error> formatMessage(const api::EmailMessage& message,
                                                      core::Time date, std::string_view messageID,
                                                      std::string_view boundary,
                                                      std::string_view fromAddress) {
  if (message.To.empty()) return std::unexpected(core::Error("message has no recipient"));
  // Recipients are joined on lines of at most 78 bytes where they fit; one address (at most 254
  // bytes) on a continuation line keeps that line far below the 998-byte limit.
  constexpr size_t kFoldAt = 78;
  std::string to = "To: ";
  size_t lineStart = 0;
  for (size_t i = 0; i < message.To.size(); ++i) {
    const std::string& address = message.To[i];
    // One bad address fails the whole message before any text is returned; the error counts
    // recipients from 1.
    if (auto ok = core::checkPlainAddress(address); !ok) {
      return std::unexpected(core::wrap(ok.error(), fmt::format("recipient {}", i + 1)));
    }
    if (i > 0) {
      to += ',';
      // 1 for the space before the address and 1 for the comma that may follow it.
      if (to.size() - lineStart + 1 + address.size() + 1 > kFoldAt) {
        // With 35 bytes on the line including the comma, a 41-byte address makes exactly 78 and
        // stays; 42 bytes fold. The space added next then opens the continuation line.
        to += "\r\n";
        lineStart = to.size();
      }
      to += ' ';
    }
    to += address;
  }
  constexpr size_t kMaxLine = 998;
  // Used only for its length, 14, which limits an id to 984 characters since this line is not
  // folded.
  constexpr std::string_view kIDLine = "Message-ID: <>";
  const bool idPrintable = std::all_of(messageID.begin(), messageID.end(), [](unsigned char c) {
    return c > ' ' && c < 0x7F && c != '<' && c != '>';
  });
  if (messageID.empty() || !idPrintable || kIDLine.size() + messageID.size() > kMaxLine) {
    return std::unexpected(
        core::Error(fmt::format("invalid message ID {}", core::quoteForError(messageID))));
  }
  std::string out = fmt::format(
      "Date: {}\r\nFrom: Havrel <{}>\r\n{}\r\nSubject: {}\r\nMessage-ID: <{}>\r\nMIME-Version: "
      "1.0\r\n",
      formatDate(date), fromAddress, to, encodeSubject(message.Subject), messageID);
  // The boundary matters, and is checked, only when both bodies are present. With neither, the
  // message still gets an empty plain text body.
  if (!message.HTMLBody.empty() && !message.PlainBody.empty()) {
    if (boundary.empty() || boundary.size() > 70 ||
        !std::all_of(boundary.begin(), boundary.end(), isBoundaryByte)) {
      return std::unexpected(
          core::Error(fmt::format("invalid MIME boundary {}", core::quoteForError(boundary))));
    }
    // The quotes are needed because a boundary may hold characters such as ":" or "/" that a bare
    // parameter may not.
    out += fmt::format("Content-Type: multipart/alternative; boundary=\"{}\"\r\n\r\n", boundary);
    // Plain text goes first: in multipart/alternative the last part a reader can show is the
    // preferred one.
    out += fmt::format("--{}\r\n", boundary) + part("text/plain", message.PlainBody);
    out += fmt::format("--{}\r\n", boundary) + part("text/html", message.HTMLBody);
    out += fmt::format("--{}--\r\n", boundary);
  } else if (!message.HTMLBody.empty()) {
    out += part("text/html", message.HTMLBody);
  } else {
    out += part("text/plain", message.PlainBody);
  }
  return out;
}

std::expected<std::shared_ptr<DirEmailSender>, core::Error> DirEmailSender::open(
    std::filesystem::path dir, std::shared_ptr<const core::Clock> clock) {
  std::error_code ec;
  if (auto made = makeOwnerOnlyFolders(dir); !made) return std::unexpected(made.error());
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(core::Error(fmt::format("{} is not a folder", dir.string())));
  }
  // Creating files needs write and search permission on the folder; testing now reports a lack of
  // them before the first message.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return std::unexpected(errnoError("cannot write to mail folder", dir));
  }
  return std::shared_ptr<DirEmailSender>(new DirEmailSender(std::move(dir), std::move(clock)));
}

std::expected<void, core::Error> DirEmailSender::Send(const core::Context& ctx,
                                                      const api::EmailMessage& message) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  // The Date header and the file name share this reading, as the message id, boundary and file
  // name share the id below.
  const core::Time now = clock_->now();
  auto id = randomHex(16);
  if (!id) return std::unexpected(id.error());
  auto text = formatMessage(message, now, *id + "@localhost", "havrel-" + *id);
  if (!text) return std::unexpected(text.error());

  const std::string name = fileStamp(now) + "-" + id->substr(0, 12) + ".eml";
  const std::filesystem::path path = dir_ / name;
  // The temporary file lies in the same folder so that rename stays within one file system and the
  // .eml name appears only with complete content.
  const std::filesystem::path temporary = dir_ / ("." + name + ".tmp");

  // Readable by the owner only: the messages carry sign-in codes.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL turns an existing name into an error instead of overwriting it.
  if (fd < 0) return std::unexpected(errnoError("cannot create", temporary));
  auto written = writeAll(fd, *text, temporary);
  // close runs even after a failed write, so the descriptor is released, but its error counts only
  // if no earlier one is held.
  if (::close(fd) != 0 && written) written = std::unexpected(errnoError("close", temporary));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = std::unexpected(errnoError("rename", temporary));
  }
  // Failures of write, close and rename all meet here, so none leaves the temporary file to be
  // taken for mail.
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(written.error());
  }
  core::log::info("email written", {{"file", path.string()}});
  return {};
}

}  // namespace havrel::app
