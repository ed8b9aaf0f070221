// havrel-server: the account API over HTTP/1.1, configured by flags and environment, running
// until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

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
#include "api/email.h"
#include "api/handler.h"
#include "api/oauth.h"
#include "app/agent_reports.h"
#include "app/bootstrap.h"
#include "app/config.h"
#include "app/mail_dir.h"
#include "app/oauth_client.h"
#include "app/token_config.h"
#include "auth/token_service.h"
#include "core/log.h"
#include "server/server.h"
#include "service/admin_settings.h"
#include "service/metrics.h"
#include "store/memory_store.h"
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
  }

  const auto signIn = loadSignIn(*config);
  if (!signIn) return cannotStart(signIn.error());

  if (auto failed = openSettings(config->settingsDB)) return cannotStart(*failed);
  const std::shared_ptr<store::Store> st = store::NewMemoryStore();
  if (auto ok = ensureRootAccount(*st, config->rootEmail, config->rootPasswordFile); !ok) {
    return cannotStart(ok.error().message());
  }

  const auto agents =
      std::make_shared<agent::Registry>(core::systemClock(), config->agentStaleAfter);
  web::Router router;
  api::RegisterRoutes(
      router, api::WithStore(st), api::WithRootAccountEmail(config->rootEmail),
      api::WithDemoAccountEmail(config->demoEmail), api::WithPublicURL(config->publicURL),
      api::WithEmailVerification(config->emailVerification), api::WithEmailSender(sender),
      api::WithUserMetricsProvider(service::newStoreMetricsProvider(st, core::systemClock())),
      api::WithAgentStatusReader(agents), api::WithTokenService(signIn->tokens),
      api::WithOAuthProviders(signIn->providers), api::WithOAuthFrontendURL(signIn->frontendURL));
  mountAgentReportRoute(router, agents);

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
                   {"settingsDB", config->settingsDB},
                   {"mail", config->mail == MailMode::kDir ? "dir:" + config->mailDir : "noop"},
                   {"emailVerification", config->emailVerification ? "on" : "off"},
                   {"tokens", signIn->tokens ? "on" : "off"},
                   {"oauthProviders", providerNames(*signIn)}});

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
