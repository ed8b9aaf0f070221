// havrel-server's settings: each one a flag and an environment variable, the flag winning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/bounds.h"
#include "api/feed.h"
#include "api/limits.h"
#include "core/error.h"
#include "web/client_address.h"

namespace havrel::app {

// Looks up one environment variable; nothing when it is unset or empty.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> processEnv(std::string_view name);

enum class MailMode { kNoop, kDir, kSMTP };
enum class StoreKind { kMemory, kSQLite, kPostgres };

struct Config {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 8080;
  size_t ioThreads = 0;  // the server's default
  size_t workers = 0;    // one per core
  std::string rootEmail;
  std::string rootPasswordFile;  // the first root account's password; never on the command line
  // Accounts, sessions, subscriptions and the permission matrix: in memory (lost at exit), in
  // one SQLite file, or in a PostgreSQL database that instances share (with the pending codes,
  // challenges and limit counts).
  StoreKind store = StoreKind::kSQLite;
  std::string storePath = "havrel.db";  // the file with kSQLite, the connection URI with kPostgres
  std::string storePasswordFile;        // the database password; never on the command line
  size_t storePool = 8;                 // connections to PostgreSQL at most
  // The key TOTP secrets are sealed with in the store; empty keeps them in the clear.
  std::string secretKeyFile;
  std::string demoEmail;
  std::string publicURL;
  // What subscription feed replies tell client apps: the profile's title and hours between
  // refreshes.
  api::FeedSettings feed;
  bool emailVerification = true;
  // The web portal at / (the pages and their files); off leaves only the API.
  bool ui = true;
  MailMode mail = MailMode::kNoop;
  std::string mailDir;
  std::string smtpURL;   // smtp://HOST:PORT or smtps://HOST:PORT, with kSMTP
  std::string mailFrom;  // the sender of SMTP mail; required with kSMTP
  std::string smtpUser;
  std::string smtpPasswordFile;  // the SMTP password; never on the command line
  bool smtpStartTLS = true;      // smtp:// only: refuse to send in the clear
  std::chrono::milliseconds readTimeout{30'000};
  size_t maxConnections = 0;  // from the open-file limit
  size_t bodyBudget = 64 * 1024 * 1024;
  size_t hashQueue = 0;  // the server's default
  std::chrono::milliseconds shutdownGrace{10'000};
  std::chrono::milliseconds agentStaleAfter{120'000};
  std::string tokenConfig;  // JSON file of the token secrets and lifetimes; empty: no tokens
  std::string oauthConfig;  // JSON file of the OAuth providers; needs tokenConfig
  // Each limit a flag of its own, "N/DURATION"; --rate-limits off turns them all off (the caps on
  // e-mailed codes stay).
  api::RateLimits rateLimits;
  // Peers whose X-Forwarded-For names the client the limits count against.
  web::TrustedProxies trustedProxies;
  // What one user or client may keep: pending records, subscriptions, sessions.
  api::Bounds bounds;
  // Proxy agents the registry holds at most, and the silence after which one is dropped.
  size_t maxAgents = 1000;
  std::chrono::milliseconds agentForgetAfter{1'800'000};
  // What one client address may hold of the server: nothing means the server's default (a
  // fraction of the global bound), zero means no bound of its own (behind a reverse proxy, where
  // every client has the proxy's address).
  std::optional<size_t> maxConnectionsPerClient;
  std::optional<size_t> bodyBudgetPerClient;
  std::optional<size_t> maxRequestsPerClient;
  bool help = false;
};

// Reads `args` (without the program name) and the variables `env` finds. The error names the
// flag or variable at fault and says what it accepts; flags that need each other (--mail smtp://
// and --mail-from, --smtp-user and --smtp-password-file) are checked together. --settings-db and
// HAVREL_SETTINGS_DB are refused with a line pointing to --store.
std::expected<Config, core::Error> parseConfig(std::span<const std::string> args,
                                               const EnvLookup& env);

// The --help text: every flag with its variable and default.
std::string usage();

}  // namespace havrel::app
