// havrel-server: the account API over HTTP/1.1, configured by flags and environment, running
// until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/registry.h"
#include "api/device_cookie.h"
#include "api/email.h"
#include "api/handler.h"
#include "api/oauth.h"
#include "app/agent_reports.h"
#include "app/api_routes.h"
#include "app/bootstrap.h"
#include "app/config.h"
#include "app/mail_dir.h"
#include "app/mail_smtp.h"
#include "app/oauth_client.h"
#include "app/password_file.h"
#include "app/secret_key_file.h"
#include "app/sweeper.h"
#include "app/token_config.h"
#include "auth/token_service.h"
#include "core/log.h"
#include "server/server.h"
#include "service/admin_settings.h"
#include "service/metrics.h"
#include "store/memory_counters.h"
#include "store/memory_store.h"
#include "store/postgres_counters.h"
#include "store/postgres_pending.h"
#include "store/postgres_store.h"
#include "store/sealed_secrets.h"
#include "store/sqlite_store.h"
#include "ui/serve.h"
#include "web/router.h"

namespace havrel::app {
namespace {

constexpr int kBadUsage = 2;

int badUsage(const std::string& message) {
  std::fprintf(stderr, "havrel-server: %s\nRun 'havrel-server --help' for the flags.\n",
               message.c_str());
  return kBadUsage;
}

// A start that cannot go on for a reason other than the flags (a database, a file).
int cannotStart(const std::string& message) {
  std::fprintf(stderr, "havrel-server: %s\n", message.c_str());
  return kBadUsage;
}

// Opens the permission-matrix database, creating its table when missing, and installs it.
std::optional<std::string> openSettings(const std::string& path) {
  auto db = service::Database::open(path);
  if (!db) return "cannot open the settings database " + path + ": " + db.error().message();
  if (auto ok = service::migrateAdminSettings(core::Context::background(), **db); !ok) {
    return "the settings database " + path + " cannot be used: " + ok.error().message();
  }
  service::SetDB(std::move(*db));
  return std::nullopt;
}

// The permission matrix of `--store memory`: shared by the connections of this process only.
constexpr const char* kMemorySettingsDB = "file:havrel-settings?mode=memory&cache=shared";

// The settings database opens its name as a URI when it starts with "file:"; a plain file of
// that name is meant, so it gets a "./" in front.
std::string sqliteFileName(const std::string& path) {
  return path.starts_with("file:") ? "./" + path : path;
}

// The store for the start-up line; a postgres:// URI never holds a password (parseConfig).
std::string storeName(const Config& config) {
  switch (config.store) {
    case StoreKind::kMemory:
      return "memory";
    case StoreKind::kSQLite:
      return "sqlite:" + config.storePath;
    case StoreKind::kPostgres:
      break;
  }
  return config.storePath;
}

// Where mail goes, for the start-up line: the SMTP server's URL holds no user or password.
std::string mailName(const Config& config) {
  switch (config.mail) {
    case MailMode::kDir:
      return "dir:" + config.mailDir;
    case MailMode::kSMTP:
      return config.smtpURL;
    case MailMode::kNoop:
      break;
  }
  return "noop";
}

// The SMTP sender as the flags describe it; the error is the one line to print, naming the
// password file but never its content.
std::expected<std::shared_ptr<api::EmailSender>, std::string> openSMTP(const Config& config) {
  SMTPSettings settings{.url = config.smtpURL,
                        .from = config.mailFrom,
                        .user = config.smtpUser,
                        .requireStartTLS = config.smtpStartTLS};
  if (!config.smtpPasswordFile.empty()) {
    auto password = readSMTPPasswordFile(config.smtpPasswordFile);
    if (!password) return std::unexpected(password.error().message());
    settings.password = std::move(*password);
  }
  const bool inTheClear = !config.smtpURL.starts_with("smtps://") && !config.smtpStartTLS;
  auto sender = SMTPEmailSender::create(std::move(settings));
  if (!sender) return std::unexpected("cannot send mail: " + sender.error().message());
  if (inTheClear && !config.smtpUser.empty()) {
    core::log::warn("the SMTP password goes unencrypted: --smtp-starttls is off",
                    {{"server", config.smtpURL}});
  }
  return *sender;
}

// The store, and the database connections it shares with what else lives beside it (none for
// the embedded stores).
struct OpenedStore {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<store::pg::Pool> pool;
  // The pending records and limit counts: in this process's memory, unless instances share them.
  std::shared_ptr<store::PendingTables> pending;
  std::shared_ptr<store::Counters> counters;
};

// Accounts, sessions and subscriptions, and the permission matrix on the same database: the one
// PostgreSQL database the instances share.
std::expected<OpenedStore, std::string> openPostgres(
    const Config& config, const std::shared_ptr<const crypto::SecretBox>& secrets) {
  store::PostgresStoreOptions options;
  options.pool.maxConnections = config.storePool;
  options.secrets = secrets;
  if (!config.storePasswordFile.empty()) {
    auto password = readPasswordFile(config.storePasswordFile, "store");
    if (!password) return std::unexpected(password.error().message());
    options.pool.password = std::move(*password);
  }
  auto opened = store::OpenPostgresStore(config.storePath, std::move(options));
  if (!opened) return std::unexpected(opened.error().message());
  const auto pool = (*opened)->pool();
  if (auto ok = service::migrateAdminSettings(core::Context::background(), *pool); !ok) {
    return std::unexpected("the permission matrix cannot be kept in the store database: " +
                           ok.error().message());
  }
  service::SetPostgres(pool);
  // Codes, challenges, reset tokens and limit counts in the same database, so that any instance
  // finishes what another started and a limit counts the requests of all of them.
  auto pending = store::OpenPostgresPendingTables(pool, core::systemClock());
  if (!pending) return std::unexpected(pending.error().message());
  auto counters = store::OpenPostgresCounters(pool, core::systemClock());
  if (!counters) return std::unexpected(counters.error().message());
  return OpenedStore{.store = std::move(*opened),
                     .pool = pool,
                     .pending = store::SealPendingTables(*pending, secrets),
                     .counters = *counters};
}

// The store and, beside it, the permission matrix: both in one SQLite file, both in memory
// (the matrix in a private in-memory database) and gone at exit, or both in PostgreSQL.
std::expected<OpenedStore, std::string> openStore(
    const Config& config, const std::shared_ptr<const crypto::SecretBox>& secrets) {
  if (config.store == StoreKind::kPostgres) return openPostgres(config, secrets);
  if (config.store == StoreKind::kMemory) {
    if (auto failed = openSettings(kMemorySettingsDB)) return std::unexpected(*failed);
    return OpenedStore{.store = store::NewMemoryStore()};
  }
  auto opened = store::OpenSQLiteStore(config.storePath, {.secrets = secrets});
  if (!opened) return std::unexpected(opened.error().message());
  if (auto failed = openSettings(sqliteFileName(config.storePath))) {
    return std::unexpected(*failed);
  }
  return OpenedStore{.store = std::move(*opened)};
}

// The key TOTP secrets are sealed with, when the flags name one; the error is the one line to
// print, never holding the key. Without a key a durable store keeps the secrets in the clear.
std::expected<std::shared_ptr<const crypto::SecretBox>, std::string> loadSecretKey(
    const Config& config) {
  if (config.secretKeyFile.empty()) {
    if (config.store != StoreKind::kMemory) {
      core::log::warn(
          "TOTP secrets are kept in the database in the clear: give a key with --secret-key-file",
          {{"store", storeName(config)}});
    }
    return nullptr;
  }
  auto box = readSecretKeyFile(config.secretKeyFile);
  if (!box) return std::unexpected(box.error().message());
  return *box;
}

// Device cookies are signed with a key derived from the secret key file when there is one, so
// that every instance given the same file honours them and a restart keeps them; else the
// handler derives one from the token secret or draws one at random.
api::Option deviceCookieKeyOf(const std::shared_ptr<const crypto::SecretBox>& secrets) {
  if (!secrets) return nullptr;
  auto key = secrets->deriveKey(api::kDeviceCookieKeyLabel);
  if (!key) {
    core::log::warn("cannot derive the device cookie key", {{"err", key.error()}});
    return nullptr;
  }
  return api::WithDeviceCookieKey(std::move(*key));
}

// Derived from the secret key file like the device cookie's key, so every instance that reads the
// same file accepts the same feed links; without the file the handler derives one from the token
// secret, or draws one that lives as long as the process.
api::Option feedKeyOf(const std::shared_ptr<const crypto::SecretBox>& secrets) {
  if (!secrets) return nullptr;
  auto key = secrets->deriveKey(api::kFeedKeyLabel);
  if (!key) {
    core::log::warn("cannot derive the feed key", {{"err", key.error()}});
    return nullptr;
  }
  return api::WithFeedKey(std::move(*key));
}

// /readyz asks the shared database whether it answers; the embedded stores are always ready.
api::Option readinessOf(const std::shared_ptr<store::pg::Pool>& pool) {
  if (!pool) return nullptr;
  return api::WithReadinessCheck(
      [pool](const core::Context& ctx) -> std::expected<void, core::Error> {
        return pool->ping(ctx);
      });
}

// Signed tokens and external sign-in, as the two configuration files set them up.
struct SignIn {
  std::shared_ptr<auth::TokenService> tokens;
  std::map<std::string, std::shared_ptr<api::OAuthProvider>> providers;
  std::string frontendURL;
};

// Reads both files; the error is the one line to print. The texts name files and members only,
// never a secret.
std::expected<SignIn, std::string> loadSignIn(const Config& config) {
  SignIn out;
  // The callback ends a sign-in by handing out an exchange code for a token pair; without the
  // token service it could only fail.
  if (!config.oauthConfig.empty() && config.tokenConfig.empty()) {
    return std::unexpected(
        "--oauth-config needs --token-config: an OAuth sign-in ends with a token exchange");
  }
  if (!config.tokenConfig.empty()) {
    auto tokens = loadTokenConfig(config.tokenConfig);
    if (!tokens) return std::unexpected(tokens.error().message());
    out.tokens = std::make_shared<auth::TokenService>(tokens->publicToken, tokens->refreshSecret,
                                                      tokens->accessSecret, tokens->accessTTL,
                                                      tokens->refreshTTL, core::systemClock());
  }
  if (!config.oauthConfig.empty()) {
    auto oauth = loadOAuthConfig(config.oauthConfig);
    if (!oauth) return std::unexpected(oauth.error().message());
    out.frontendURL = oauth->frontendURL;
    for (auto& settings : oauth->providers) {
      const std::string name = settings.name;
      auto provider = GenericOAuthProvider::create(std::move(settings));
      if (!provider) {
        return std::unexpected("oauth provider " + name + ": " + provider.error().message());
      }
      out.providers.emplace(name, std::move(*provider));
    }
  }
  return out;
}

std::string providerNames(const SignIn& signIn) {
  std::string names;
  for (const auto& [name, provider] : signIn.providers) {
    if (!names.empty()) names += ',';
    names += name;
  }
  return names.empty() ? "none" : names;
}

// How often expired entries are swept, and how many one sweep of a table removes at most.
constexpr std::chrono::seconds kSweepInterval{10};
constexpr int64_t kSweepBatch = 5000;

int64_t sweepResult(std::string_view table, const store::Result<int64_t>& removed) {
  if (removed) return *removed;
  core::log::warn("sweep failed", {{"table", table}, {"err", removed.error()}});
  return 0;
}

// Connections each take a descriptor, and the usual soft limit of 1024 is far below what the
// system allows a process; the soft limit is raised to the hard one.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    core::log::warn("cannot raise the open-file limit", {{"err", std::strerror(errno)}});
  }
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto config = parseConfig(args, processEnv);
  if (!config) return badUsage(config.error().message());
  if (config->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  // Whatever the caller's umask, what the server creates (the database, the write-ahead log and
  // shared-memory index SQLite makes beside it, the mail folder and its messages) is its owner's
  // alone; each of those also sets its own mode, this covers every file nobody thought of.
  ::umask(077);

  // Blocked before any thread exists, so every thread inherits the mask and the signals reach
  // only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::shared_ptr<api::EmailSender> sender = api::noopEmailSender();
  if (config->mail == MailMode::kDir) {
    auto dir = DirEmailSender::open(config->mailDir);
    if (!dir) return badUsage("invalid value for --mail: " + dir.error().message());
    sender = *dir;
  } else if (config->mail == MailMode::kSMTP) {
    auto smtp = openSMTP(*config);
    if (!smtp) return cannotStart(smtp.error());
    sender = std::move(*smtp);
  }

  const auto signIn = loadSignIn(*config);
  if (!signIn) return cannotStart(signIn.error());

  const auto secrets = loadSecretKey(*config);
  if (!secrets) return cannotStart(secrets.error());
  const auto opened = openStore(*config, *secrets);
  if (!opened) return cannotStart(opened.error());
  const std::shared_ptr<store::Store> st = opened->store;
  if (auto ok = ensureRootAccount(*st, config->rootEmail, config->rootPasswordFile); !ok) {
    return cannotStart(ok.error().message());
  }

  const auto agents = std::make_shared<agent::Registry>(
      core::systemClock(), config->agentStaleAfter, config->agentForgetAfter, config->maxAgents);
  const std::shared_ptr<store::Counters> counters =
      opened->counters ? opened->counters : api::newMemoryCounters(core::systemClock());
  web::Router router;
  const auto api = api::newHandler(
      {api::WithStore(st),
       api::WithRootAccountEmail(config->rootEmail),
       api::WithDemoAccountEmail(config->demoEmail),
       api::WithPublicURL(config->publicURL),
       api::WithEmailVerification(config->emailVerification),
       api::WithEmailSender(sender),
       api::WithUserMetricsProvider(service::newStoreMetricsProvider(st, core::systemClock())),
       api::WithAgentStatusReader(agents),
       api::WithTokenService(signIn->tokens),
       api::WithOAuthProviders(signIn->providers),
       api::WithOAuthFrontendURL(signIn->frontendURL),
       api::WithRateLimits(config->rateLimits),
       api::WithTrustedProxies(config->trustedProxies),
       api::WithCounters(counters),
       api::WithPendingTables(opened->pending),
       readinessOf(opened->pool),
       api::WithBounds(config->bounds),
       deviceCookieKeyOf(*secrets),
       feedKeyOf(*secrets),
       api::WithFeedSettings(config->feed)});
  if (!*secrets && !signIn->tokens) {
    core::log::warn(
        "no --secret-key-file and no token secrets: subscription feed links change at every "
        "restart and differ between instances");
  }
  if (auto mounted = mountAPI(router, api, agents); !mounted) {
    return cannotStart(mounted.error().message());
  }
  if (config->ui) ui::mountUI(router);

  raiseOpenFileLimit();
  server::Options options;
  options.host = config->listenHost;
  options.port = config->listenPort;
  options.ioThreads = config->ioThreads;
  options.workers = config->workers;
  options.readTimeout = config->readTimeout;
  options.maxConnections = config->maxConnections;
  options.bodyBudget = config->bodyBudget;
  options.heavyQueue = config->hashQueue;
  options.shutdownGrace = config->shutdownGrace;
  options.maxConnectionsPerClient = config->maxConnectionsPerClient;
  options.bodyBudgetPerClient = config->bodyBudgetPerClient;
  options.maxRequestsPerClient = config->maxRequestsPerClient;
  auto server = server::Server::start(router, options);
  if (!server) {
    if (core::Is(server.error(), server::ErrInvalidAddress)) {
      return badUsage(server.error().message());
    }
    core::log::error("cannot start", {{"err", server.error()}});
    return 1;
  }
  const std::string address = (*server)->address();
  core::log::info("havrel-server listening",
                  {{"address", address},
                   {"url", "http://" + address},
                   {"ioThreads", (*server)->ioThreads()},
                   {"workers", (*server)->workers()},
                   {"maxConnections", (*server)->maxConnections()},
                   {"bodyBudget", config->bodyBudget},
                   {"connectionsPerClient", (*server)->connectionsPerClient()},
                   {"store", storeName(*config)},
                   {"mail", mailName(*config)},
                   {"emailVerification", config->emailVerification ? "on" : "off"},
                   {"ui", config->ui ? "on" : "off"},
                   {"rateLimits", config->rateLimits.enabled ? "on" : "off"},
                   {"tokens", signIn->tokens ? "on" : "off"},
                   {"oauthProviders", providerNames(*signIn)}});

  // Expired sessions, counters, codes and tokens are otherwise only cleaned when touched.
  const Sweeper sweeper(
      kSweepInterval,
      {{"sessions",
        [&st] {
          return sweepResult("sessions",
                             st->DeleteExpiredSessions(core::Context::background(), kSweepBatch));
        }},
       {"limit counters",
        [&counters] {
          return sweepResult("limit counters",
                             counters->Sweep(core::Context::background(), kSweepBatch));
        }},
       {"pending codes and tokens", [&api] { return api->sweepPendingTables(kSweepBatch); }}});

  int signal = 0;
  sigwait(&stopSignals, &signal);
  core::log::info("shutting down", {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"}});
  const bool clean = (*server)->shutdown();
  if (const size_t stuck = (*server)->handlersRunning(); stuck > 0) {
    // Destroying the server would wait for them without end; the process ends here instead.
    core::log::error("stopped with requests still running", {{"running", stuck}});
    core::log::flush();
    std::_Exit(1);
  }
  core::log::info("stopped", {{"clean", clean ? "true" : "false"}});
  return 0;
}

}  // namespace
}  // namespace havrel::app

int main(int argc, char** argv) { return havrel::app::run(argc, argv); }
