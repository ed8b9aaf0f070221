// havrel-server's store, mail and rate-limit flags as parseConfig reads them, flags winning over
// variables.
#include "app/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace havrel::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One run's command line and environment as plain data, so a row can describe both without
// touching the process's real environment. The arguments start at the first flag, with no program
// name in front. Rows fill it by position: the first inner braces are the arguments, the second
// the variables, so a row that sets variables alone has to begin with empty braces.
struct Input {
  // Order and repeats matter here: some rows give the same flag twice to check that the later one
  // counts.
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// Runs the real parser with the row's map standing in for the environment. The lookup is a
// callback, so the parser asks for variables by name, and a test controls what each name answers.
std::expected<Config, core::Error> parse(const Input& in) {
  return parseConfig(in.args, [&](std::string_view name) -> std::optional<std::string> {
    // The map's default ordering compares std::string keys only, so the view has to be turned into
    // a string before the lookup.
    const auto it = in.env.find(std::string(name));
    // A variable set to the empty string answers as if it were not set, the same as a name that
    // isn't in the map. An empty flag value gets no such treatment, as it stays in the arguments
    // and reaches the parser.
    if (it == in.env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  });
}

// The store and mail settings of a Config, compared as one.
struct StoreAndMail {
  // These initializers are expectations, not conveniences. The "defaults" row compares a parse of
  // no input with an untouched StoreAndMail, and the other rows state only what differs from it.
  // Changing a default in the parser therefore means changing it here as well.
  StoreKind store = StoreKind::kSQLite;
  // For SQLite this is the bare path, for PostgreSQL the whole URI, and for the memory store it is
  // empty. The memory row has to clear it explicitly because the initial value here is a file
  // name.
  std::string storePath = "havrel.db";
  MailMode mail = MailMode::kNoop;
  std::string smtpURL, mailFrom, smtpUser, smtpPasswordFile;
  bool smtpStartTLS = true;

  // Copies by position, so the order must follow the field declarations above. The neighbouring
  // strings share one type, and swapping two of them would still compile and only show up as a
  // wrong comparison. A field added to the struct but left out here would keep its initial value
  // whatever the parser returned.
  static StoreAndMail of(const Config& c) {
    return {c.store,    c.storePath,        c.mail,        c.smtpURL, c.mailFrom,
            c.smtpUser, c.smtpPasswordFile, c.smtpStartTLS};
  }
  // Compares memberwise, so a field added to the struct takes part without a change here, though
  // the copy in of() and the printer below still need it.
  bool operator==(const StoreAndMail&) const = default;
};

// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as
// StoreAndMail. With it a failed comparison shows named settings instead of raw bytes. The two
// kinds print as their numeric values.
void PrintTo(const StoreAndMail& s, std::ostream* os) {
  *os << "store=" << static_cast<int>(s.store) << " path=" << s.storePath
      << " mail=" << static_cast<int>(s.mail) << " url=" << s.smtpURL << " from=" << s.mailFrom
      << " user=" << s.smtpUser << " passwordFile=" << s.smtpPasswordFile
      << " starttls=" << s.smtpStartTLS;
}

// Each row parses one input and compares all of the store and mail settings at once, so a setting
// that changes by accident fails the row as surely as the one being tested.
TEST(ConfigTest, StoreAndMailFlagsAndVariables) {
  const std::vector<std::string> smtp = {"--mail", "smtp://mail.example.com:587", "--mail-from",
                                         "noreply@example.com"};
  // Appends to a copy of the working SMTP arguments. Because the extras come last, a repeated flag
  // in them overrides the base: adding --mail dir:/tmp/mail turns the SMTP setup into the
  // directory one, while the sender from the base stays.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = smtp;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The rows name just the fields that differ from the defaults. Only the kind is split off a
  // SQLite value, at the first colon, so sqlite:a:b.db gives the path a:b.db. STARTTLS is tested
  // with the flag against the variable in both directions, since "on" is also the default and
  // would prove little alone. The password file for PostgreSQL is not part of StoreAndMail, so its
  // row shows that the pair is accepted and the URI is left as given.
  const struct {
    const char* name;
    Input in;
    StoreAndMail want;
  } cases[] = {
      {"defaults", {}, {}},
      {"memory store", {{"--store", "memory"}}, {.store = StoreKind::kMemory, .storePath = ""}},
      {"store file from the variable",
       {{}, {{"HAVREL_STORE", "sqlite:/var/lib/havrel/accounts.db"}}},
       {.storePath = "/var/lib/havrel/accounts.db"}},
      {"store flag over variable",
       {{"--store=sqlite:here.db"}, {{"HAVREL_STORE", "memory"}}},
       {.storePath = "here.db"}},
      {"a path that holds a colon", {{"--store", "sqlite:a:b.db"}}, {.storePath = "a:b.db"}},
      {"postgres URI",
       {{"--store", "postgres://havrel@db.internal:5432/accounts"}},
       {.store = StoreKind::kPostgres, .storePath = "postgres://havrel@db.internal:5432/accounts"}},
      {"postgresql URI with options from the variable",
       {{},
        {{"HAVREL_STORE", "postgresql://havrel@[::1]/accounts?sslmode=require&options=-c%20x"}}},
       {.store = StoreKind::kPostgres,
        .storePath = "postgresql://havrel@[::1]/accounts?sslmode=require&options=-c%20x"}},
      {"postgres with a password file",
       {{"--store", "postgres://havrel@db/accounts", "--store-password-file", "/run/secrets/db"}},
       {.store = StoreKind::kPostgres, .storePath = "postgres://havrel@db/accounts"}},
      {"smtp with STARTTLS by default",
       {smtp},
       {.mail = MailMode::kSMTP,
        .smtpURL = "smtp://mail.example.com:587",
        .mailFrom = "noreply@example.com"}},
      {"smtps from the variables",
       {{},
        {{"HAVREL_MAIL", "smtps://[::1]:465"},
         {"HAVREL_MAIL_FROM", "a@example.com"},
         {"HAVREL_SMTP_USER", "mailer"},
         {"HAVREL_SMTP_PASSWORD_FILE", "/run/secrets/smtp"}}},
       {.mail = MailMode::kSMTP,
        .smtpURL = "smtps://[::1]:465",
        .mailFrom = "a@example.com",
        .smtpUser = "mailer",
        .smtpPasswordFile = "/run/secrets/smtp"}},
      {"a local relay without STARTTLS",
       {with({"--smtp-starttls", "off"}), {{"HAVREL_SMTP_STARTTLS", "on"}}},
       {.mail = MailMode::kSMTP,
        .smtpURL = "smtp://mail.example.com:587",
        .mailFrom = "noreply@example.com",
        .smtpStartTLS = false}},
      {"STARTTLS flag on over variable off",
       {with({"--smtp-starttls=on"}), {{"HAVREL_SMTP_STARTTLS", "off"}}},
       {.mail = MailMode::kSMTP,
        .smtpURL = "smtp://mail.example.com:587",
        .mailFrom = "noreply@example.com"}},
      {"the last --mail wins; a sender alone is no error",
       {with({"--mail", "dir:/tmp/mail"})},
       {.mail = MailMode::kDir, .mailFrom = "noreply@example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse(c.in);
    // This has to be an ASSERT, as reading the value of an expected that holds an error is
    // undefined. A failure here ends the whole test, so later rows do not run.
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(StoreAndMail::of(*config), c.want);
  }
}

// Checks refusals by their message: it must point at the setting at fault. A bad value is reported
// under the name it came in by, flag or variable, whereas a missing companion is reported as the
// flag to add. So smtps from HAVREL_MAIL without a sender asks for --mail-from.
TEST(ConfigTest, BadStoreAndMailSettingsNameTheirFlag) {
  const std::vector<std::string> smtp = {"--mail", "smtp://mail.example.com:587", "--mail-from",
                                         "noreply@example.com"};
  // The base arguments are valid on their own, so a refusal in a row built with this comes from
  // the extras. A second --mail-from replaces the first and is the one that gets checked.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = smtp;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // A password file given alone is refused because the store defaults to SQLite, which takes none.
  // The settings database rows cover a flag that is still recognised, in both spellings and as a
  // variable, purely to tell the user where its data is kept now.
  const struct {
    const char* name;
    Input in;
    // Fragments that must all occur in the message. Their order is not checked, and the wording
    // between them is free to change.
    std::vector<std::string> says;
  } cases[] = {
      {"sqlite without a path", {{"--store", "sqlite:"}}, {"--store", "memory, sqlite:PATH"}},
      {"another kind of store", {{"--store", "mysql://db/havrel"}}, {"--store", "postgres://"}},
      {"postgres password in the URI",
       {{"--store", "postgres://havrel:secret@db/havrel"}},
       {"--store", "without a password", "--store-password-file"}},
      {"postgres password in the query",
       {{}, {{"HAVREL_STORE", "postgres://havrel@db/havrel?sslmode=require&password=secret"}}},
       {"HAVREL_STORE", "without a password"}},
      {"postgres password as the only query member",
       {{"--store", "postgresql://db/havrel?password=secret"}},
       {"without a password"}},
      {"store password file for SQLite",
       {{"--store-password-file", "/run/secrets/db"}},
       {"--store-password-file", "postgres://"}},
      {"no connections to PostgreSQL", {{"--store-pool", "0"}}, {"--store-pool"}},
      {"memory with a path", {{"--store", "memory:x"}}, {"--store"}},
      {"bad store variable", {{}, {{"HAVREL_STORE", "disk"}}}, {"HAVREL_STORE"}},
      {"smtp without a port", {{"--mail", "smtp://mail.example.com"}}, {"--mail", "no port"}},
      {"smtp with a user in the URL", {{"--mail", "smtp://me:pw@mail.example.com:25"}}, {"--mail"}},
      {"smtp without a sender", {{"--mail", "smtp://mail.example.com:25"}}, {"--mail-from"}},
      {"smtps without a sender",
       {{}, {{"HAVREL_MAIL", "smtps://mail.example.com:465"}}},
       {"--mail-from"}},
      {"sender with a display name",
       {with({"--mail-from", "Havrel <noreply@example.com>"})},
       {"--mail-from", "plain address"}},
      {"sender variable not an address",
       {{}, {{"HAVREL_MAIL_FROM", "nobody"}}},
       {"HAVREL_MAIL_FROM"}},
      {"STARTTLS neither on nor off", {with({"--smtp-starttls", "maybe"})}, {"--smtp-starttls"}},
      {"user without a password file", {with({"--smtp-user", "mailer"})}, {"--smtp-password-file"}},
      {"password file without a user",
       {smtp, {{"HAVREL_SMTP_PASSWORD_FILE", "/run/secrets/smtp"}}},
       {"--smtp-user"}},
      {"user with a line break", {with({"--smtp-user", "a\r\nb"})}, {"--smtp-user"}},
      {"settings database flag",
       {{"--settings-db", "settings.db"}},
       {"--settings-db is gone: the permission matrix is kept in the --store database; use "
        "--store sqlite:PATH"}},
      {"settings database flag with =", {{"--settings-db=settings.db"}}, {"--settings-db is gone"}},
      {"settings database variable",
       {{"--store", "memory"}, {{"HAVREL_SETTINGS_DB", "settings.db"}}},
       {"HAVREL_SETTINGS_DB", "--settings-db is gone", "--store sqlite:PATH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse(c.in);
    // Calling error() on a successful result is undefined, so the test has to stop here if a bad
    // setting was accepted.
    ASSERT_FALSE(config);
    const std::string message = config.error().message();
    // Holds for each row, but the user name with a line break is the one that puts it to the test:
    // a message that echoed that value raw would span two lines.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    for (const std::string& part : c.says) EXPECT_THAT(message, HasSubstr(part));
    // A refused URL never shows its password.
    EXPECT_THAT(message, Not(HasSubstr("secret")));
    // The mail password in the rows is too short to search for by itself, so it is matched with
    // the colon and at sign around it. The check for "secret" above is broader than passwords: it
    // also fails on a message that quotes a path such as /run/secrets/db.
    EXPECT_THAT(message, Not(HasSubstr(":pw@")));
  }
}

// Pins the layout of the help text as well as its content: the flag with its argument on one line,
// then its variable alone on the next, indented by six spaces. The closing newline in each entry
// makes sure that nothing follows the variable's name.
TEST(ConfigTest, HelpListsTheStoreAndMailFlags) {
  const std::string help = usage();
  for (const char* entry : {
           "--store memory|sqlite:PATH|postgres://USER@HOST:PORT/DB\n      HAVREL_STORE\n",
           "--mail noop|dir:PATH|smtp://HOST:PORT|smtps://HOST:PORT\n      HAVREL_MAIL\n",
           "--mail-from ADDRESS\n      HAVREL_MAIL_FROM\n",
           "--smtp-user USER\n      HAVREL_SMTP_USER\n",
           "--smtp-password-file PATH\n      HAVREL_SMTP_PASSWORD_FILE\n",
           "--smtp-starttls on|off\n      HAVREL_SMTP_STARTTLS\n",
       }) {
    EXPECT_THAT(help, HasSubstr(entry));
  }
  // The parser still answers this flag with an explanation, but the help must not offer it.
  EXPECT_THAT(help, ::testing::Not(HasSubstr("--settings-db")));
}

// A limit is written as COUNT/WINDOW. The test reads the defaults first, then one input that mixes
// flags and variables, then values that must be refused.
TEST(ConfigTest, RateLimitFlagsAndVariables) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const auto defaults = parse({});
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_TRUE(defaults->rateLimits.enabled);
  EXPECT_EQ(defaults->rateLimits.signInPerAccount.count, 10);
  // Durations compare across units, so these checks do not depend on the unit the window is stored
  // in.
  EXPECT_EQ(defaults->rateLimits.signInPerAccount.window, minutes(15));
  EXPECT_EQ(defaults->rateLimits.signInPerClient.count, 100);
  EXPECT_EQ(defaults->rateLimits.mailPerAddress.count, 3);
  EXPECT_EQ(defaults->rateLimits.mailPerAddress.window, minutes(10));
  EXPECT_EQ(defaults->rateLimits.mailPerClient.count, 20);
  EXPECT_EQ(defaults->rateLimits.mailPerClient.window, hours(1));
  EXPECT_EQ(defaults->rateLimits.registrationPerClient.count, 10);
  EXPECT_EQ(defaults->rateLimits.signInPerAccountTotal.count, 100);
  EXPECT_EQ(defaults->rateLimits.signInPerAccountTotal.window, minutes(15));
  EXPECT_EQ(defaults->rateLimits.mfaStatusPerClient.count, 30);
  EXPECT_EQ(defaults->rateLimits.mfaStatusPerClient.window, minutes(1));
  EXPECT_TRUE(defaults->trustedProxies.empty());

  // The mail limit per client is given both ways, 7/2h as a flag and 9/1h as a variable, to show
  // which one wins. The other limits come from one source each.
  const auto set = parse({{"--rate-limits", "off", "--limit-signin-account", "5/30s",
                           "--limit-mail-client", "7/2h", "--trusted-proxies", "10.0.0.0/8"},
                          {{"HAVREL_LIMIT_MAIL_CLIENT", "9/1h"},
                           {"HAVREL_LIMIT_REGISTER_CLIENT", "4/1d"},
                           {"HAVREL_LIMIT_SIGNIN_ACCOUNT_TOTAL", "250/1h"},
                           {"HAVREL_LIMIT_MFA_STATUS_CLIENT", "12/30s"}}});
  ASSERT_TRUE(set) << set.error().message();
  // Switching the limits off does not discard them: the counts and windows checked below are still
  // parsed and stored.
  EXPECT_FALSE(set->rateLimits.enabled);
  EXPECT_EQ(set->rateLimits.signInPerAccount.count, 5);
  EXPECT_EQ(set->rateLimits.signInPerAccount.window, seconds(30));
  EXPECT_EQ(set->rateLimits.mailPerClient.count, 7) << "the flag wins over the variable";
  EXPECT_EQ(set->rateLimits.mailPerClient.window, hours(2));
  EXPECT_EQ(set->rateLimits.registrationPerClient.count, 4);
  // The "d" unit is a day, so 4/1d gives a count of 4 and a window of 24 hours.
  EXPECT_EQ(set->rateLimits.registrationPerClient.window, hours(24));
  EXPECT_EQ(set->rateLimits.signInPerAccountTotal.count, 250);
  EXPECT_EQ(set->rateLimits.signInPerAccountTotal.window, hours(1));
  EXPECT_EQ(set->rateLimits.mfaStatusPerClient.count, 12);
  EXPECT_EQ(set->rateLimits.mfaStatusPerClient.window, seconds(30));
  EXPECT_TRUE(set->trustedProxies.contains("10.1.2.3"));
  EXPECT_FALSE(set->trustedProxies.contains("192.0.2.1"));

  // The rows cover a missing window, a zero count, a count that is no number and a week unit that
  // is not known. 5/8d uses a valid unit but is too long, while the one day above is accepted. A
  // /33 prefix cannot exist, as an IPv4 address has 32 bits.
  const struct {
    Input in;
    const char* says;
  } bad[] = {
      {{{"--rate-limits", "maybe"}}, "--rate-limits"},
      {{{"--limit-signin-account", "10"}}, "--limit-signin-account"},
      {{{"--limit-signin-client", "0/15m"}}, "--limit-signin-client"},
      {{{"--limit-mail-address", "5/8d"}}, "--limit-mail-address"},
      {{{"--limit-mail-client", "5/1w"}}, "--limit-mail-client"},
      {{{"--limit-signin-account-total", "many/15m"}}, "--limit-signin-account-total"},
      {{{"--limit-mfa-status-client", "30"}}, "--limit-mfa-status-client"},
      {{{}, {{"HAVREL_LIMIT_REGISTER_CLIENT", "x/1h"}}}, "HAVREL_LIMIT_REGISTER_CLIENT"},
      {{{"--trusted-proxies", "192.0.2.0/33"}}, "--trusted-proxies"},
  };
  for (const auto& c : bad) {
    const auto config = parse(c.in);
    // These rows have no name, so the expected fragment is printed to tell which one was wrongly
    // accepted.
    ASSERT_FALSE(config) << c.says;
    EXPECT_THAT(config.error().message(), HasSubstr(c.says));
  }
}

// The feed's title and update interval, together with its three rate limits, which use the same
// COUNT/WINDOW form as the others.
TEST(ConfigTest, FeedFlagsAndVariables) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto defaults = parse({});
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->feed.title, "Havrel");
  EXPECT_EQ(defaults->feed.updateIntervalHours, 12);
  EXPECT_EQ(defaults->rateLimits.feedPerToken.count, 60);
  EXPECT_EQ(defaults->rateLimits.feedPerToken.window, hours(1));
  EXPECT_EQ(defaults->rateLimits.feedPerClient.count, 600);
  EXPECT_EQ(defaults->rateLimits.feedMissPerClient.count, 10);
  EXPECT_EQ(defaults->rateLimits.feedMissPerClient.window, minutes(15));

  const auto set =
      parse({{"--feed-title", " Edge VPN ", "--feed-update-interval", "24", "--limit-feed-token",
              "30/1h", "--limit-feed-miss-client", "5/1h"},
             {{"HAVREL_FEED_UPDATE_INTERVAL", "3"}, {"HAVREL_LIMIT_FEED_CLIENT", "100/10m"}}});
  ASSERT_TRUE(set) << set.error().message();
  // Spaces around the title are trimmed, and the one between its words is kept.
  EXPECT_EQ(set->feed.title, "Edge VPN");
  EXPECT_EQ(set->feed.updateIntervalHours, 24) << "the flag wins over the variable";
  EXPECT_EQ(set->rateLimits.feedPerToken.count, 30);
  EXPECT_EQ(set->rateLimits.feedPerClient.count, 100);
  EXPECT_EQ(set->rateLimits.feedPerClient.window, minutes(10));
  EXPECT_EQ(set->rateLimits.feedMissPerClient.count, 5);
  EXPECT_EQ(set->rateLimits.feedMissPerClient.window, hours(1));

  // A title of two spaces is refused because trimming leaves nothing of it, and one of 201
  // characters because it is too long. Intervals of 0 and 169 hours fall outside the accepted
  // range, which includes the 12 and 24 used above.
  const struct {
    Input in;
    const char* says;
  } bad[] = {
      {{{"--feed-title", "  "}}, "--feed-title"},
      {{{"--feed-title", std::string(201, 't')}}, "--feed-title"},
      {{{"--feed-update-interval", "0"}}, "--feed-update-interval"},
      {{{"--feed-update-interval", "169"}}, "--feed-update-interval"},
      {{{"--limit-feed-token", "60"}}, "--limit-feed-token"},
      {{{}, {{"HAVREL_LIMIT_FEED_MISS_CLIENT", "0/1h"}}}, "HAVREL_LIMIT_FEED_MISS_CLIENT"},
  };
  for (const auto& c : bad) {
    const auto config = parse(c.in);
    ASSERT_FALSE(config) << c.says;
    EXPECT_THAT(config.error().message(), HasSubstr(c.says));
  }
}

// The web interface switch is on by default, so the row where the flag wins needs a variable set
// to off; otherwise an ignored flag would pass unnoticed. The value "yes" is refused instead of
// being read as on.
TEST(ConfigTest, UIFlagAndVariable) {
  const struct {
    const char* name;
    Input in;
    bool ui;
  } cases[] = {
      {"default", {}, true},
      {"flag off", {{"--ui", "off"}}, false},
      {"variable off", {{}, {{"HAVREL_UI", "off"}}}, false},
      {"flag wins", {{"--ui=on"}, {{"HAVREL_UI", "off"}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse(c.in);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->ui, c.ui);
  }
  const auto bad = parse({{"--ui", "yes"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("--ui"));
}

// Plain counts and byte sizes, plus one duration. Their refusals matter at both ends: zero does
// not mean unlimited here, unlike the per-client shares in the next test.
TEST(ConfigTest, BoundFlagsAndVariables) {
  const auto defaults = parse({});
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->bounds.pendingPerUser, 5u);
  EXPECT_EQ(defaults->bounds.pendingPerClient, 10u);
  EXPECT_EQ(defaults->bounds.subscriptionsPerUser, 50u);
  EXPECT_EQ(defaults->bounds.subscriptionTextBytes, 1024u);
  EXPECT_EQ(defaults->bounds.subscriptionMetaBytes, 65536u);
  EXPECT_EQ(defaults->bounds.sessionsPerUser, 100u);
  EXPECT_EQ(defaults->maxAgents, 1000u);
  EXPECT_EQ(defaults->agentForgetAfter, std::chrono::minutes(30));

  // Mixes the two spellings, a flag followed by its value and a flag joined to it with "=", and
  // leaves the metadata size to its variable alone.
  const auto set =
      parse({{"--max-pending-per-user", "3", "--max-pending-per-client=7",
              "--max-subscriptions-per-user", "4", "--max-subscription-text", "256",
              "--max-sessions-per-user", "9", "--max-agents", "50", "--agent-forget-after", "45m"},
             {{"HAVREL_MAX_SUBSCRIPTION_META", "4096"}, {"HAVREL_MAX_SESSIONS_PER_USER", "20"}}});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->bounds.pendingPerUser, 3u);
  EXPECT_EQ(set->bounds.pendingPerClient, 7u);
  EXPECT_EQ(set->bounds.subscriptionsPerUser, 4u);
  EXPECT_EQ(set->bounds.subscriptionTextBytes, 256u);
  EXPECT_EQ(set->bounds.subscriptionMetaBytes, 4096u);
  EXPECT_EQ(set->bounds.sessionsPerUser, 9u) << "the flag wins over the variable";
  EXPECT_EQ(set->maxAgents, 50u);
  EXPECT_EQ(set->agentForgetAfter, std::chrono::minutes(45));

  // A negative number must be refused, not wrapped into a huge unsigned one. The text size takes
  // bare bytes, so 1KiB is an error. The empty value is an error too because it comes from a flag;
  // as a variable, the lookup in parse would have reported it as unset.
  const struct {
    Input in;
    const char* says;
  } bad[] = {
      {{{"--max-pending-per-user", "0"}}, "--max-pending-per-user"},
      {{{"--max-pending-per-client", "-1"}}, "--max-pending-per-client"},
      {{{"--max-subscriptions-per-user", "many"}}, "--max-subscriptions-per-user"},
      {{{}, {{"HAVREL_MAX_SUBSCRIPTION_TEXT", "1KiB"}}}, "HAVREL_MAX_SUBSCRIPTION_TEXT"},
      {{{"--max-subscription-meta", "100000001"}}, "--max-subscription-meta"},
      {{{"--max-sessions-per-user", ""}}, "--max-sessions-per-user"},
      {{{"--max-agents", "0"}}, "--max-agents"},
      {{{"--agent-forget-after", "2h"}}, "--agent-forget-after"},
  };
  for (const auto& c : bad) {
    const auto config = parse(c.in);
    ASSERT_FALSE(config) << c.says;
    EXPECT_THAT(config.error().message(), HasSubstr(c.says));
  }
}

TEST(ConfigTest, ClientShareFlagsAndVariables) {
  const auto defaults = parse({});
  ASSERT_TRUE(defaults) << defaults.error().message();
  // Left out, these three hold no value at all, which is distinct from holding zero.
  EXPECT_FALSE(defaults->maxConnectionsPerClient) << "the server derives it";
  EXPECT_FALSE(defaults->bodyBudgetPerClient);
  EXPECT_FALSE(defaults->maxRequestsPerClient);

  const struct {
    const char* name;
    Input in;
    // A number here, zero included, makes the optional hold a value. The zero row therefore
    // expects a stored 0, and a parser that dropped it and left the setting empty would fail the
    // comparison below.
    std::optional<size_t> connections, bodies, requests;
  } cases[] = {
      {"flags",
       {{"--max-connections-per-client", "40", "--body-budget-per-client", "4MiB",
         "--max-requests-per-client", "12"}},
       40,
       4 << 20,
       12},
      {"zero turns a bound off",
       {{"--max-connections-per-client", "0", "--body-budget-per-client", "0",
         "--max-requests-per-client", "0"}},
       0,
       0,
       0},
      {"variables, the flag winning",
       {{"--max-connections-per-client=7"},
        {{"HAVREL_MAX_CONNECTIONS_PER_CLIENT", "9"},
         {"HAVREL_BODY_BUDGET_PER_CLIENT", "65536"},
         {"HAVREL_MAX_REQUESTS_PER_CLIENT", "3"}}},
       7,
       65536,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse(c.in);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->maxConnectionsPerClient, c.connections);
    EXPECT_EQ(config->bodyBudgetPerClient, c.bodies);
    EXPECT_EQ(config->maxRequestsPerClient, c.requests);
  }

  // Zero is the way to turn a bound off, so the word "off" is refused. The body budget takes
  // binary units such as the 4MiB above, which is 4 times 1048576 or 4194304 bytes, but not the
  // decimal MB. The last row overflows: 99999999999 times 2^30 is about 1.07e20, beyond the 1.8e19
  // that 64 bits can hold, and must be refused instead of wrapping to a small budget.
  const struct {
    Input in;
    const char* says;
  } bad[] = {
      {{{"--max-connections-per-client", "-1"}}, "--max-connections-per-client"},
      {{{"--max-connections-per-client", "off"}}, "--max-connections-per-client"},
      {{{}, {{"HAVREL_MAX_REQUESTS_PER_CLIENT", "many"}}}, "HAVREL_MAX_REQUESTS_PER_CLIENT"},
      {{{"--body-budget-per-client", "1KiB"}}, "--body-budget-per-client"},
      {{{"--body-budget-per-client", "8MB"}}, "--body-budget-per-client"},
      {{{"--body-budget-per-client", "99999999999GiB"}}, "--body-budget-per-client"},
  };
  for (const auto& c : bad) {
    const auto config = parse(c.in);
    ASSERT_FALSE(config) << c.says;
    EXPECT_THAT(config.error().message(), HasSubstr(c.says));
  }
  const std::string help = usage();
  for (const char* entry :
       {"--max-connections-per-client N\n      HAVREL_MAX_CONNECTIONS_PER_CLIENT\n",
        "--body-budget-per-client SIZE\n      HAVREL_BODY_BUDGET_PER_CLIENT\n",
        "--max-requests-per-client N\n      HAVREL_MAX_REQUESTS_PER_CLIENT\n"}) {
    EXPECT_THAT(help, HasSubstr(entry));
  }
}

}  // namespace
}  // namespace havrel::app
