// havrel-server's store and mail flags as parseConfig reads them, flags winning over variables.
#include "app/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace havrel::app {
namespace {

using ::testing::HasSubstr;

struct Input {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

std::expected<Config, core::Error> parse(const Input& in) {
  return parseConfig(in.args, [&](std::string_view name) -> std::optional<std::string> {
    const auto it = in.env.find(std::string(name));
    if (it == in.env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  });
}

// The store and mail settings of a Config, compared as one.
struct StoreAndMail {
  StoreKind store = StoreKind::kSQLite;
  std::string storePath = "havrel.db";
  MailMode mail = MailMode::kNoop;
  std::string smtpURL, mailFrom, smtpUser, smtpPasswordFile;
  bool smtpStartTLS = true;

  static StoreAndMail of(const Config& c) {
    return {c.store,    c.storePath,        c.mail,        c.smtpURL, c.mailFrom,
            c.smtpUser, c.smtpPasswordFile, c.smtpStartTLS};
  }
  bool operator==(const StoreAndMail&) const = default;
};

void PrintTo(const StoreAndMail& s, std::ostream* os) {
  *os << "store=" << static_cast<int>(s.store) << " path=" << s.storePath
      << " mail=" << static_cast<int>(s.mail) << " url=" << s.smtpURL << " from=" << s.mailFrom
      << " user=" << s.smtpUser << " passwordFile=" << s.smtpPasswordFile
      << " starttls=" << s.smtpStartTLS;
}

TEST(ConfigTest, StoreAndMailFlagsAndVariables) {
  const std::vector<std::string> smtp = {"--mail", "smtp://mail.example.com:587", "--mail-from",
                                         "noreply@example.com"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = smtp;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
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
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(StoreAndMail::of(*config), c.want);
  }
}

TEST(ConfigTest, BadStoreAndMailSettingsNameTheirFlag) {
  const std::vector<std::string> smtp = {"--mail", "smtp://mail.example.com:587", "--mail-from",
                                         "noreply@example.com"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = smtp;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const struct {
    const char* name;
    Input in;
    std::vector<std::string> says;
  } cases[] = {
      {"sqlite without a path", {{"--store", "sqlite:"}}, {"--store", "memory or sqlite:PATH"}},
      {"another kind of store", {{"--store", "postgres://db/havrel"}}, {"--store"}},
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
    ASSERT_FALSE(config);
    const std::string message = config.error().message();
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    for (const std::string& part : c.says) EXPECT_THAT(message, HasSubstr(part));
  }
}

TEST(ConfigTest, HelpListsTheStoreAndMailFlags) {
  const std::string help = usage();
  for (const char* entry : {
           "--store memory|sqlite:PATH\n      HAVREL_STORE\n",
           "--mail noop|dir:PATH|smtp://HOST:PORT|smtps://HOST:PORT\n      HAVREL_MAIL\n",
           "--mail-from ADDRESS\n      HAVREL_MAIL_FROM\n",
           "--smtp-user USER\n      HAVREL_SMTP_USER\n",
           "--smtp-password-file PATH\n      HAVREL_SMTP_PASSWORD_FILE\n",
           "--smtp-starttls on|off\n      HAVREL_SMTP_STARTTLS\n",
       }) {
    EXPECT_THAT(help, HasSubstr(entry));
  }
  EXPECT_THAT(help, ::testing::Not(HasSubstr("--settings-db")));
}

}  // namespace
}  // namespace havrel::app
