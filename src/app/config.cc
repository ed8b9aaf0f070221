/*
 * Turns command-line flags and environment variables into one Config, driven by the kSettings
 * table, which also produces the help text. parseConfig first collects the flags, then walks the
 * table in order: a flag wins over its variable, and a setting given by neither keeps the default
 * in Config. The parser named in each row checks the text and stores it, or returns the wording of
 * what it wanted, which goes into an error with passwords hidden. Rules that tie several settings
 * together run last, once the values they compare are in place.
 */
#include "app/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include "app/mail_dir.h"
#include "app/mail_smtp.h"

namespace havrel::app {
namespace {

// Parsers return the text of what the value should have been, or nothing when they took it.
using Parse = std::optional<std::string> (*)(Config&, const std::string&);

// One row of kSettings. The views refer to string literals, so they stay valid for the whole run
// and can serve as map keys in parseConfig.
struct Setting {
  // The name without its leading dashes, as findSetting compares it and usage prints it.
  std::string_view flag;
  // Looked up only when the flag was not given, so a bad value here goes unnoticed while the flag
  // overrides it.
  std::string_view env;
  std::string_view valueName;
  std::string_view help;
  // A plain function pointer, which is why the shared parsers below take their target member as a
  // template argument: a capturing lambda would not convert to it.
  Parse parse;
};

// Accepts the text only if the number uses all of it. from_chars skips no spaces and takes no plus
// sign, so " 5", "+5" and "5x" all give nothing, as do an empty text and a number that does not
// fit Int.
template <class Int>
std::optional<Int> parseInt(std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// inet_pton takes numeric addresses only, so a name such as localhost is refused and nothing is
// resolved. The buffer has the 16 bytes an IPv6 address needs; IPv4 uses four of them.
bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::optional<std::string> parseListen(Config& c, const std::string& value) {
  const std::string want = "HOST:PORT with an IP address (IPv6 in brackets) and a port 0-65535";
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos) return want;
  std::string host = value.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string::npos) return want;
  } else if (host.find(':') != std::string::npos) {
    return want;
  }
  // The range 0 to 65535 comes from the type: 65536 does not fit uint16_t, so parseInt returns
  // nothing.
  const auto port = parseInt<uint16_t>(std::string_view(value).substr(colon + 1));
  if (!port || !isIPAddress(host)) return want;
  // Config is written only after host and port have both passed, so a refused value leaves it as
  // it was.
  c.listenHost = host;
  c.listenPort = *port;
  return std::nullopt;
}

// Serves both thread counts. Zero is refused rather than read as "one per core"; that default
// applies only when the setting is absent.
template <size_t Config::*threads>
std::optional<std::string> parseThreads(Config& c, const std::string& value) {
  const auto n = parseInt<size_t>(value);
  if (!n || *n < 1 || *n > 1024) return "a whole number from 1 to 1024";
  c.*threads = *n;
  return std::nullopt;
}

std::optional<std::string> parseRootEmail(Config& c, const std::string& value) {
  c.rootEmail = value;
  return std::nullopt;
}

std::optional<std::string> parseRootPasswordFile(Config& c, const std::string& value) {
  c.rootPasswordFile = value;
  return std::nullopt;
}

// Sets the kind and the path together. The path holds a file name for SQLite and the whole URI for
// PostgreSQL, and it is cleared for memory so that the default path does not linger.
std::optional<std::string> parseStore(Config& c, const std::string& value) {
  if (value == "memory") {
    c.store = StoreKind::kMemory;
    c.storePath.clear();
  } else if (value.starts_with("sqlite:") && value.size() > 7) {
    c.store = StoreKind::kSQLite;
    c.storePath = value.substr(7);
  } else if (value.starts_with("postgres://") || value.starts_with("postgresql://")) {
    // A password in the URI would show in the process list and in the environment of anyone who
    // can read them.
    const std::string_view rest = std::string_view(value).substr(value.find("://") + 3);
    // The authority ends at the first slash or question mark, or at the end of the text if there
    // is neither. Without this cut an '@' in the path or query could pass for the end of the user
    // information.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    const size_t at = authority.rfind('@');
    // Only a colon before the last '@' marks a password. "app:pw@db:5432" has "app:pw" before it
    // and is refused; "app@db:5432" has just "app" and passes, its colon belonging to the port.
    const bool passwordInUserInfo =
        at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
    const size_t query = rest.find('?');
    // The '&' put in front lets one search find the parameter in first place as well as later
    // ones, while a longer name that merely ends in "password" does not match.
    const bool passwordInQuery =
        query != std::string_view::npos &&
        ("&" + std::string(rest.substr(query + 1))).find("&password=") != std::string::npos;
    if (passwordInUserInfo || passwordInQuery) {
      return "a postgres:// URI without a password: give it with --store-password-file or "
             "PGPASSFILE";
    }
    c.store = StoreKind::kPostgres;
    c.storePath = value;
  } else {
    return "memory, sqlite:PATH with a file PATH, or postgres://USER@HOST:PORT/DATABASE";
  }
  return std::nullopt;
}

std::optional<std::string> parseDemoEmail(Config& c, const std::string& value) {
  c.demoEmail = value;
  return std::nullopt;
}

std::optional<std::string> parsePublicURL(Config& c, const std::string& value) {
  const std::string_view v = value;
  const bool http = v.starts_with("http://") && v.size() > 7;
  const bool https = v.starts_with("https://") && v.size() > 8;
  if (!v.empty() && !http && !https) return "an http:// or https:// URL";
  c.publicURL = value;
  return std::nullopt;
}

std::optional<std::string> parseFeedTitle(Config& c, const std::string& value) {
  // The limit applies to the trimmed title, which is also what is stored. It counts bytes, so a
  // title of two-byte characters may have at most 100 of them.
  const std::string_view title = core::trimSpace(value);
  if (title.empty() || title.size() > 200) return "a title of 1 to 200 bytes";
  c.feed.title = std::string(title);
  return std::nullopt;
}

std::optional<std::string> parseFeedUpdateInterval(Config& c, const std::string& value) {
  const auto hours = parseInt<int64_t>(value);
  if (!hours || *hours < 1 || *hours > 24 * 7) return "a number of hours from 1 to 168";
  c.feed.updateIntervalHours = *hours;
  return std::nullopt;
}

// For settings that are file paths. The text is stored unchecked; a missing or unreadable file
// does not show up while the configuration is parsed.
template <std::string Config::*field>
std::optional<std::string> parsePath(Config& c, const std::string& value) {
  c.*field = value;
  return std::nullopt;
}

// Only the exact words count: "true", "1" and "ON" are refused, so a misspelt switch stops the
// start rather than silently meaning off.
template <bool Config::*field>
std::optional<std::string> parseOnOff(Config& c, const std::string& value) {
  if (value == "on") {
    c.*field = true;
  } else if (value == "off") {
    c.*field = false;
  } else {
    return "on or off";
  }
  return std::nullopt;
}

// The mode is chosen by prefix, and "dir:" without a path falls through to the refusal. An SMTP
// URL is parsed here only to reject a bad one early with its reason; the text itself is what
// Config keeps. The sender and sign-in rules wait for the end of parseConfig, as those settings
// come later in the table.
std::optional<std::string> parseMail(Config& c, const std::string& value) {
  if (value == "noop") {
    c.mail = MailMode::kNoop;
    c.mailDir.clear();
  } else if (value.starts_with("dir:") && value.size() > 4) {
    c.mail = MailMode::kDir;
    c.mailDir = value.substr(4);
  } else if (value.starts_with("smtp://") || value.starts_with("smtps://")) {
    if (auto url = parseSMTPServerURL(value); !url) {
      return "noop, dir:PATH, smtp://HOST:PORT or smtps://HOST:PORT (" + url.error().message() +
             ")";
    }
    c.mail = MailMode::kSMTP;
    c.smtpURL = value;
  } else {
    return "noop, dir:PATH, smtp://HOST:PORT or smtps://HOST:PORT";
  }
  return std::nullopt;
}

std::optional<std::string> parseMailFrom(Config& c, const std::string& value) {
  if (!isPlainAddress(value)) return "a plain address such as noreply@example.com";
  c.mailFrom = value;
  return std::nullopt;
}

std::optional<std::string> parseSMTPUser(Config& c, const std::string& value) {
  // The byte is taken as unsigned, since a signed char would make the bytes of non-ASCII letters
  // negative and so smaller than 0x20. Names in UTF-8 therefore pass, while line breaks, tabs and
  // DEL are refused.
  if (std::any_of(value.begin(), value.end(),
                  [](unsigned char ch) { return ch < 0x20 || ch == 0x7F; })) {
    return "a user name without control characters";
  }
  c.smtpUser = value;
  return std::nullopt;
}

// For counts that must be at least 1. Where zero is to mean "no bound", parseShare is the parser
// to use.
template <size_t Config::*field>
std::optional<std::string> parseCount(Config& c, const std::string& value) {
  const auto n = parseInt<size_t>(value);
  if (!n || *n < 1 || *n > 10'000'000) return "a whole number from 1 to 10000000";
  c.*field = *n;
  return std::nullopt;
}

// Reads digits and an optional unit: "64MiB" gives 64 and a scale of 2^20, so 67108864 bytes.
// Units are case-sensitive, and one that is not known leaves the scale at 0, which is refused.
std::optional<std::string> parseBodyBudget(Config& c, const std::string& value) {
  const std::string want = "a size from 1MiB to 1TiB such as 64MiB, 2GiB or 1048576 (bytes)";
  const std::string_view v = value;
  const size_t unit = v.find_first_not_of("0123456789");
  if (unit == 0) return want;
  const auto n = parseInt<uint64_t>(v.substr(0, unit));
  // A text of digits only has no unit position, so the suffix is empty and the number counts
  // bytes. An empty text also lands here, but its number has already failed to parse.
  const std::string_view suffix = unit == std::string_view::npos ? "" : v.substr(unit);
  uint64_t scale = 0;
  if (suffix.empty()) scale = 1;
  if (suffix == "KiB") scale = uint64_t{1} << 10;
  if (suffix == "MiB") scale = uint64_t{1} << 20;
  if (suffix == "GiB") scale = uint64_t{1} << 30;
  constexpr uint64_t kMax = uint64_t{1} << 40;
  // The limit is divided rather than the number multiplied, so the product below cannot overflow:
  // with GiB the quotient is 1024, and 1025GiB is refused before any multiplication. The zero test
  // must stay ahead of the division.
  if (!n || scale == 0 || *n > kMax / scale || *n * scale < (uint64_t{1} << 20)) return want;
  c.bodyBudget = static_cast<size_t>(*n * scale);
  return std::nullopt;
}

template <std::chrono::milliseconds Config::*field>
std::optional<std::string> parseDuration(Config& c, const std::string& value) {
  const std::string want = "a positive duration such as 500ms, 30s or 2m";
  const std::string_view v = value;
  const size_t unit = v.find_first_not_of("0123456789");
  // Unlike a size, a duration must carry its unit: a bare "30" is refused, since it could mean
  // seconds or milliseconds.
  if (unit == 0 || unit == std::string_view::npos) return want;
  const auto n = parseInt<int64_t>(v.substr(0, unit));
  const std::string_view suffix = v.substr(unit);
  int64_t millisPerUnit = 0;
  if (suffix == "ms") millisPerUnit = 1;
  if (suffix == "s") millisPerUnit = 1000;
  if (suffix == "m") millisPerUnit = 60'000;
  // An hour is far beyond any sensible timeout and keeps the product from overflowing.
  if (!n || *n <= 0 || millisPerUnit == 0 || *n * millisPerUnit > 3'600'000) return want;
  // Stored in milliseconds whatever the unit: "2m" becomes 120000. The largest accepted value is
  // an hour, so "60m" passes and "61m" does not.
  c.*field = std::chrono::milliseconds(*n * millisPerUnit);
  return std::nullopt;
}

// Does the work of parseOnOff for a member inside rateLimits, which a pointer to a direct member
// of Config cannot reach.
std::optional<std::string> parseRateLimits(Config& c, const std::string& value) {
  if (value != "on" && value != "off") return "on or off";
  c.rateLimits.enabled = value == "on";
  return std::nullopt;
}

// "N/DURATION": at most N in each window of DURATION, such as 10/15m or 20/1h.
template <api::Limit api::RateLimits::*limit>
std::optional<std::string> parseLimit(Config& c, const std::string& value) {
  const std::string want =
      "COUNT/WINDOW such as 10/15m, 20/1h or 5/30s: a count from 1 to 1000000 and a window from "
      "1s to 7d (units s, m, h, d)";
  const std::string_view v = value;
  const size_t slash = v.find('/');
  if (slash == std::string_view::npos) return want;
  // For "10/15m" the slash is at 2, which gives the count 10 and the window text "15m"; that
  // splits again into 15 and "m", a window of 900 seconds.
  const auto count = parseInt<int64_t>(v.substr(0, slash));
  const std::string_view window = v.substr(slash + 1);
  const size_t unit = window.find_first_not_of("0123456789");
  if (unit == 0 || unit == std::string_view::npos) return want;
  const auto n = parseInt<int64_t>(window.substr(0, unit));
  const std::string_view suffix = window.substr(unit);
  int64_t secondsPerUnit = 0;
  if (suffix == "s") secondsPerUnit = 1;
  if (suffix == "m") secondsPerUnit = 60;
  if (suffix == "h") secondsPerUnit = 3600;
  if (suffix == "d") secondsPerUnit = 86400;
  constexpr int64_t kWeek = 7 * 86400;
  // The order of these tests matters: the pointer-like results are checked before they are read,
  // and a zero unit before it divides. The quotient is the longest window in the given unit, 7 for
  // days and 168 for hours, so "7d" passes, "8d" does not, and the product below stays within a
  // week.
  if (!count || *count < 1 || *count > 1'000'000 || !n || *n < 1 || secondsPerUnit == 0 ||
      *n > kWeek / secondsPerUnit) {
    return want;
  }
  c.rateLimits.*limit =
      api::Limit{.count = *count, .window = std::chrono::seconds(*n * secondsPerUnit)};
  return std::nullopt;
}

// The whole list is parsed before it replaces the current one, so one bad entry refuses them all.
// The parser's own reason is added to the wording.
std::optional<std::string> parseTrustedProxies(Config& c, const std::string& value) {
  auto proxies = web::TrustedProxies::parse(value);
  if (!proxies) {
    return "addresses or networks separated by commas, such as 192.0.2.0/24,2001:db8::/32 (" +
           proxies.error().message() + ")";
  }
  c.trustedProxies = std::move(*proxies);
  return std::nullopt;
}

// Like parseCount, but for members of Config::bounds and with a higher ceiling.
template <size_t api::Bounds::*field>
std::optional<std::string> parseBound(Config& c, const std::string& value) {
  const auto n = parseInt<size_t>(value);
  if (!n || *n < 1 || *n > 100'000'000) return "a whole number from 1 to 100000000";
  c.bounds.*field = *n;
  return std::nullopt;
}

// A client's share: "0" (no bound of its own) or a count.
template <std::optional<size_t> Config::*field>
std::optional<std::string> parseShare(Config& c, const std::string& value) {
  // Zero is stored as a real value, not as an empty optional: an empty one means the setting was
  // not given, which leaves room for a default worked out from other settings.
  const auto n = parseInt<size_t>(value);
  if (!n || *n > 10'000'000) return "0 (no bound of its own) or a whole number up to 10000000";
  c.*field = *n;
  return std::nullopt;
}

// Reads sizes as parseBodyBudget does, except that zero is allowed and turns the bound off, and
// the floor is lower.
std::optional<std::string> parseBodyShare(Config& c, const std::string& value) {
  const std::string want =
      "0 (no bound of its own) or a size from 64KiB to 1TiB such as 8MiB or 1048576 (bytes)";
  const std::string_view v = value;
  const size_t unit = v.find_first_not_of("0123456789");
  if (unit == 0) return want;
  const auto n = parseInt<uint64_t>(v.substr(0, unit));
  const std::string_view suffix = unit == std::string_view::npos ? "" : v.substr(unit);
  uint64_t scale = 0;
  if (suffix.empty()) scale = 1;
  if (suffix == "KiB") scale = uint64_t{1} << 10;
  if (suffix == "MiB") scale = uint64_t{1} << 20;
  if (suffix == "GiB") scale = uint64_t{1} << 30;
  constexpr uint64_t kMax = uint64_t{1} << 40;
  if (!n || scale == 0 || *n > kMax / scale) return want;
  // Zero skips the floor, with any known unit, so "0" and "0MiB" both pass. Other values must
  // reach 65536 bytes: "64KiB" is accepted and "63KiB" is not.
  if (*n != 0 && *n * scale < (uint64_t{64} << 10)) return want;
  c.bodyBudgetPerClient = static_cast<size_t>(*n * scale);
  return std::nullopt;
}

// Row order is the order of the help text and also of parsing, so it decides which of several bad
// values is reported. A new setting needs only a row here and a member for its parser to fill. The
// defaults quoted in the help are plain text that nothing compares with Config, so a changed
// default must be changed in both places.
constexpr Setting kSettings[] = {
    {"listen", "HAVREL_LISTEN", "HOST:PORT",
     "address to listen on; port 0 picks a free port (default 127.0.0.1:8080)", parseListen},
    {"io-threads", "HAVREL_IO_THREADS", "N",
     "threads that read and write connections (default: one per core)",
     parseThreads<&Config::ioThreads>},
    {"workers", "HAVREL_WORKERS", "N", "threads that run request handlers (default: one per core)",
     parseThreads<&Config::workers>},
    {"root-email", "HAVREL_ROOT_EMAIL", "EMAIL", "e-mail address of the root account",
     parseRootEmail},
    {"root-password-file", "HAVREL_ROOT_PASSWORD_FILE", "PATH",
     "file holding the password the root account gets when it is created at start",
     parseRootPasswordFile},
    {"demo-email", "HAVREL_DEMO_EMAIL", "EMAIL", "e-mail address of the read-only demo account",
     parseDemoEmail},
    {"public-url", "HAVREL_PUBLIC_URL", "URL",
     "URL under which users reach the service, used in links it sends", parsePublicURL},
    {"feed-title", "HAVREL_FEED_TITLE", "TEXT",
     "the profile name proxy client apps show for a subscription feed (default Havrel)",
     parseFeedTitle},
    {"feed-update-interval", "HAVREL_FEED_UPDATE_INTERVAL", "HOURS",
     "hours between the apps' automatic refreshes of a subscription feed (default 12)",
     parseFeedUpdateInterval},
    {"store", "HAVREL_STORE", "memory|sqlite:PATH|postgres://USER@HOST:PORT/DB",
     "where accounts, sessions, subscriptions and the permission matrix live: one SQLite file, "
     "created when missing (default sqlite:havrel.db); memory, lost at exit; or a PostgreSQL "
     "database (a libpq URI) that many instances share, with the e-mailed codes, MFA challenges "
     "and limit counts, so any instance serves any request",
     parseStore},
    {"store-password-file", "HAVREL_STORE_PASSWORD_FILE", "PATH",
     "file holding the PostgreSQL password (its final line break is dropped); without it libpq's "
     "PGPASSFILE or ~/.pgpass",
     parsePath<&Config::storePasswordFile>},
    {"store-pool", "HAVREL_STORE_POOL", "N", "connections to PostgreSQL at most (default 8)",
     parseCount<&Config::storePool>},
    {"secret-key-file", "HAVREL_SECRET_KEY_FILE", "PATH",
     "file holding the key (64 hexadecimal characters, readable by its owner only) the TOTP "
     "secrets are encrypted with in the database; without it they are kept in the clear",
     parsePath<&Config::secretKeyFile>},
    {"email-verification", "HAVREL_EMAIL_VERIFICATION", "on|off",
     "require an e-mailed code to register (default on)", parseOnOff<&Config::emailVerification>},
    {"ui", "HAVREL_UI", "on|off",
     "serve the web portal at / (sign-up, sign-in, the account page) (default on); off leaves "
     "only the API",
     parseOnOff<&Config::ui>},
    {"mail", "HAVREL_MAIL", "noop|dir:PATH|smtp://HOST:PORT|smtps://HOST:PORT",
     "where outgoing mail goes: nowhere (default), one file per message in PATH, or an SMTP "
     "server (smtp:// with STARTTLS, smtps:// with TLS from the start; certificates verified)",
     parseMail},
    {"mail-from", "HAVREL_MAIL_FROM", "ADDRESS",
     "sender of SMTP mail, in the envelope and the From header; required with smtp:// and smtps://",
     parseMailFrom},
    {"smtp-user", "HAVREL_SMTP_USER", "USER",
     "user name to sign in to the SMTP server with; needs --smtp-password-file", parseSMTPUser},
    {"smtp-password-file", "HAVREL_SMTP_PASSWORD_FILE", "PATH",
     "file holding the SMTP password (its final line break is dropped); needs --smtp-user",
     parsePath<&Config::smtpPasswordFile>},
    {"smtp-starttls", "HAVREL_SMTP_STARTTLS", "on|off",
     "require STARTTLS on smtp:// before anything is sent (default on); off only for a relay "
     "on a network you trust",
     parseOnOff<&Config::smtpStartTLS>},
    {"read-timeout", "HAVREL_READ_TIMEOUT", "DURATION",
     "time a client has to send a whole request, e.g. 500ms, 30s, 2m (default 30s)",
     parseDuration<&Config::readTimeout>},
    {"max-connections", "HAVREL_MAX_CONNECTIONS", "N",
     "open connections at most; past it clients get 503 (default: the open-file limit less 64)",
     parseCount<&Config::maxConnections>},
    {"body-budget", "HAVREL_BODY_BUDGET", "SIZE",
     "request bodies held at once by all connections, e.g. 64MiB; past it 503 (default 64MiB)",
     parseBodyBudget},
    {"max-connections-per-client", "HAVREL_MAX_CONNECTIONS_PER_CLIENT", "N",
     "open connections one client address may hold; past it its slowest waiting connection is "
     "closed or the new one gets 503; 0 turns the bound off, as behind a reverse proxy (default "
     "a sixteenth of --max-connections, at least 8)",
     parseShare<&Config::maxConnectionsPerClient>},
    {"body-budget-per-client", "HAVREL_BODY_BUDGET_PER_CLIENT", "SIZE",
     "request bodies one client address may hold at once; past it 503; 0 turns the bound off "
     "(default an eighth of --body-budget, at least one 1MiB body)",
     parseBodyShare},
    {"max-requests-per-client", "HAVREL_MAX_REQUESTS_PER_CLIENT", "N",
     "requests of one client address being handled at once; past it 503; 0 turns the bound off "
     "(default twice the workers, at least 8)",
     parseShare<&Config::maxRequestsPerClient>},
    {"hash-queue", "HAVREL_HASH_QUEUE", "N",
     "sign-ins and sign-ups that may wait for a password hash; past it 503 (default 16 per core)",
     parseCount<&Config::hashQueue>},
    {"shutdown-grace", "HAVREL_SHUTDOWN_GRACE", "DURATION",
     "time requests in flight get to finish on SIGINT or SIGTERM (default 10s)",
     parseDuration<&Config::shutdownGrace>},
    {"agent-stale-after", "HAVREL_AGENT_STALE_AFTER", "DURATION",
     "time without a report after which a proxy agent is shown unhealthy (default 2m)",
     parseDuration<&Config::agentStaleAfter>},
    {"token-config", "HAVREL_TOKEN_CONFIG", "PATH",
     "JSON file of the token secrets, the front end's public token and the token lifetimes; "
     "without it the token endpoints are off",
     parsePath<&Config::tokenConfig>},
    {"oauth-config", "HAVREL_OAUTH_CONFIG", "PATH",
     "JSON file of the OAuth sign-in providers and the front end's URL; needs --token-config",
     parsePath<&Config::oauthConfig>},
    {"rate-limits", "HAVREL_RATE_LIMITS", "on|off",
     "refuse requests over the --limit-* flags with 429 and Retry-After (default on); off only "
     "for tests and benchmarks; e-mailed codes take five wrong attempts either way",
     parseRateLimits},
    {"limit-signin-account", "HAVREL_LIMIT_SIGNIN_ACCOUNT", "COUNT/WINDOW",
     "failed sign-ins per account from one client address, e.g. 10/15m: COUNT in each WINDOW "
     "(s, m, h or d) (default 10/15m)",
     parseLimit<&api::RateLimits::signInPerAccount>},
    {"limit-signin-client", "HAVREL_LIMIT_SIGNIN_CLIENT", "COUNT/WINDOW",
     "failed sign-ins per client address (default 100/15m)",
     parseLimit<&api::RateLimits::signInPerClient>},
    {"limit-mail-address", "HAVREL_LIMIT_MAIL_ADDRESS", "COUNT/WINDOW",
     "code and password-reset mails asked for per destination address (default 3/10m)",
     parseLimit<&api::RateLimits::mailPerAddress>},
    {"limit-mail-client", "HAVREL_LIMIT_MAIL_CLIENT", "COUNT/WINDOW",
     "code and password-reset mails asked for per client address (default 20/1h)",
     parseLimit<&api::RateLimits::mailPerClient>},
    {"limit-register-client", "HAVREL_LIMIT_REGISTER_CLIENT", "COUNT/WINDOW",
     "registrations tried per client address (default 10/1h)",
     parseLimit<&api::RateLimits::registrationPerClient>},
    {"limit-signin-account-total", "HAVREL_LIMIT_SIGNIN_ACCOUNT_TOTAL", "COUNT/WINDOW",
     "failed sign-ins per account from all client addresses together; a browser that signed in "
     "to the account before is not held to it (default 100/15m)",
     parseLimit<&api::RateLimits::signInPerAccountTotal>},
    {"limit-mfa-status-client", "HAVREL_LIMIT_MFA_STATUS_CLIENT", "COUNT/WINDOW",
     "MFA status look-ups by name or address per client address (default 30/1m)",
     parseLimit<&api::RateLimits::mfaStatusPerClient>},
    {"limit-feed-token", "HAVREL_LIMIT_FEED_TOKEN", "COUNT/WINDOW",
     "subscription feed fetches per feed link (default 60/1h)",
     parseLimit<&api::RateLimits::feedPerToken>},
    {"limit-feed-client", "HAVREL_LIMIT_FEED_CLIENT", "COUNT/WINDOW",
     "subscription feed fetches per client address (default 600/1h)",
     parseLimit<&api::RateLimits::feedPerClient>},
    {"limit-feed-miss-client", "HAVREL_LIMIT_FEED_MISS_CLIENT", "COUNT/WINDOW",
     "subscription feed fetches of unknown links per client address, so that links cannot be "
     "guessed (default 10/15m)",
     parseLimit<&api::RateLimits::feedMissPerClient>},
    {"trusted-proxies", "HAVREL_TRUSTED_PROXIES", "CIDR,...",
     "proxies in front of the server, e.g. 192.0.2.0/24,::1: only from these peers is "
     "X-Forwarded-For read for the client address (rightmost hop not in the list); default none",
     parseTrustedProxies},
    {"max-pending-per-user", "HAVREL_MAX_PENDING_PER_USER", "N",
     "MFA challenges, e-mailed codes and reset tokens one account holds in each table; a new one "
     "replaces the oldest (default 5)",
     parseBound<&api::Bounds::pendingPerUser>},
    {"max-pending-per-client", "HAVREL_MAX_PENDING_PER_CLIENT", "N",
     "the same per client address (per /64 network for IPv6) (default 10)",
     parseBound<&api::Bounds::pendingPerClient>},
    {"max-subscriptions-per-user", "HAVREL_MAX_SUBSCRIPTIONS_PER_USER", "N",
     "subscriptions one account keeps; one more gets 409 (default 50)",
     parseBound<&api::Bounds::subscriptionsPerUser>},
    {"max-subscription-text", "HAVREL_MAX_SUBSCRIPTION_TEXT", "BYTES",
     "bytes of each text field of a subscription; more gets 400 (default 1024)",
     parseBound<&api::Bounds::subscriptionTextBytes>},
    {"max-subscription-meta", "HAVREL_MAX_SUBSCRIPTION_META", "BYTES",
     "bytes of a subscription's meta as compact JSON; more gets 413 (default 65536)",
     parseBound<&api::Bounds::subscriptionMetaBytes>},
    {"max-sessions-per-user", "HAVREL_MAX_SESSIONS_PER_USER", "N",
     "sessions one account holds; a new one ends the one nearest its end (default 100)",
     parseBound<&api::Bounds::sessionsPerUser>},
    {"max-agents", "HAVREL_MAX_AGENTS", "N",
     "proxy agents the registry holds; a new one past it gets 503 (default 1000)",
     parseCount<&Config::maxAgents>},
    {"agent-forget-after", "HAVREL_AGENT_FORGET_AFTER", "DURATION",
     "time without a report after which a proxy agent is dropped from the registry (default 30m)",
     parseDuration<&Config::agentForgetAfter>},
};

// A value as an error shows it: in quotes, with control characters, quotes and backslashes
// escaped, so the error stays one line.
// `text` with the password of every URL's user information or query hidden: a URL refused for
// holding a password must not show it in the refusal.
std::string withoutPasswords(std::string_view text) {
  std::string out(text);
  for (size_t scheme = out.find("://"); scheme != std::string::npos;
       scheme = out.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    // The user information cannot run past the authority, which ends at a slash, a question mark,
    // a hash, a space or the quote that closes the value.
    const size_t end = std::min(out.find_first_of("/?#\" ", start), out.size());
    // The last '@' is taken, so a password that itself contains one is hidden in full. The check
    // against the start ignores an '@' found earlier in the message.
    const size_t at = out.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      const size_t colon = out.find(':', start);
      // A colon after the '@' introduces a port and hides nothing, so a sample such as
      // USER@HOST:PORT in the wording stays readable. With no colon at all, npos is larger than
      // any position and fails the test too.
      if (colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  for (size_t key = out.find("password="); key != std::string::npos;
       key = out.find("password=", key + 1)) {
    // Nine is the length of "password=". The search resumes just past the start of this match, and
    // the asterisks put in contain no further one, so the loop ends.
    const size_t from = key + 9;
    const size_t to = std::min(out.find_first_of("&#\" ", from), out.size());
    out.replace(from, to - from, "***");
  }
  return out;
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable, while a line break becomes
// \x0A. As quotes inside are escaped, the first bare quote after the value is its end, which
// withoutPasswords relies on.
std::string shown(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The permission matrix had a file of its own before the store kept it.
constexpr std::string_view kSettingsDBGone =
    "--settings-db is gone: the permission matrix is kept in the --store database; use --store "
    "sqlite:PATH";

// The match is exact, with no abbreviations. The pointer refers to the static table and stays
// valid; null means no such flag.
const Setting* findSetting(std::string_view flag) {
  for (const Setting& s : kSettings) {
    if (s.flag == flag) return &s;
  }
  return nullptr;
}

}  // namespace

// A variable set to nothing counts as not set, so clearing one in a service file brings the
// default back. The copy of the name is needed because getenv wants a terminated string, which a
// view does not promise.
std::optional<std::string> processEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Stops at the first error and returns no partial Config. The environment comes in as a function,
// so a caller can supply its own in place of processEnv.
std::expected<Config, core::Error> parseConfig(std::span<const std::string> args,
                                               const EnvLookup& env) {
  Config config;
  // Values are only collected here and parsed later in table order. A flag given twice keeps its
  // last value, and the earlier one is never checked.
  std::map<std::string_view, std::string> flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Help ends parsing at once, so nothing after it is examined, but a bad argument before it is
    // still reported first. Directly after a flag that awaits a value, "--help" is taken as that
    // value.
    if (arg == "--help" || arg == "-h") {
      config.help = true;
      return config;
    }
    if (!arg.starts_with("--")) {
      return std::unexpected(core::Error(fmt::format("unexpected argument \"{}\"", arg)));
    }
    // The first equals sign splits, so a value may contain more of them: "--store=sqlite:a=b" has
    // it at 7, which gives the name "store" and the value "sqlite:a=b".
    const size_t eq = arg.find('=');
    const std::string_view name = arg.substr(2, eq == std::string_view::npos ? arg.npos : eq - 2);
    // Refused ahead of the table look-up, so that the user learns where the setting went instead
    // of reading "unknown flag".
    if (name == "settings-db") return std::unexpected(core::Error(std::string(kSettingsDBGone)));
    const Setting* setting = findSetting(name);
    if (setting == nullptr) {
      return std::unexpected(core::Error(fmt::format("unknown flag --{}", name)));
    }
    if (eq != std::string_view::npos) {
      flags[setting->flag] = std::string(arg.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, even with leading dashes, and the index
      // moves on so that it is not read as a flag itself.
      flags[setting->flag] = args[++i];
    } else {
      return std::unexpected(core::Error(fmt::format("flag --{} needs a value", name)));
    }
  }
  // The variable needs its own check because the loop below asks only for names in the table and
  // would pass over it in silence.
  if (env("HAVREL_SETTINGS_DB")) {
    return std::unexpected(
        core::Error(fmt::format("HAVREL_SETTINGS_DB is set, but {}", kSettingsDBGone)));
  }
  for (const Setting& setting : kSettings) {
    // Records whether the value came from the flag or the variable, so the error names the one the
    // user has to change.
    std::string source;
    std::optional<std::string> value;
    if (auto it = flags.find(setting.flag); it != flags.end()) {
      source = fmt::format("--{}", setting.flag);
      value = it->second;
    } else if ((value = env(setting.env))) {
      source = setting.env;
    } else {
      continue;
    }
    if (auto want = setting.parse(config, *value)) {
      // The passwords are hidden in the complete message, since a parser's wording may quote part
      // of the value as well.
      return std::unexpected(core::Error(withoutPasswords(
          fmt::format("invalid value {} for {}: want {}", shown(*value), source, *want))));
    }
  }
  // This and the checks below compare settings with each other, so they must follow the loop, when
  // it no longer matters in which order the values were given.
  if (!config.storePasswordFile.empty() && config.store != StoreKind::kPostgres) {
    return std::unexpected(core::Error("--store-password-file is for a postgres:// --store only"));
  }
  if (config.mail == MailMode::kSMTP) {
    if (config.mailFrom.empty()) {
      return std::unexpected(core::Error(
          "--mail smtp:// and smtps:// need --mail-from ADDRESS (HAVREL_MAIL_FROM), the sender of "
          "the messages"));
    }
    // True when exactly one of the two is given. Neither is fine and means no sign-in; both
    // together are fine as well.
    if (config.smtpUser.empty() != config.smtpPasswordFile.empty()) {
      return std::unexpected(core::Error(
          "--smtp-user and --smtp-password-file go together: a user signs in with the password "
          "in the file"));
    }
  }
  return config;
}

// Built from the same table as the parser, so a new row shows up by itself. Only the help flag is
// added by hand, because parseConfig handles it outside the table.
std::string usage() {
  std::string out =
      "Usage: havrel-server [flags]\n\n"
      "Serves the Havrel account API over HTTP/1.1 until SIGINT or SIGTERM.\n"
      "Each flag can also be set by the environment variable shown with it; the flag wins.\n\n";
  for (const Setting& s : kSettings) {
    out += fmt::format("  --{} {}\n      {}\n      {}\n", s.flag, s.valueName, s.env, s.help);
  }
  out += "  -h, --help\n      print this help and exit\n";
  return out;
}

}  // namespace havrel::app
