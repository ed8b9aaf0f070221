// havrel-server as a child process: started on a free port of 127.0.0.1, found through the
// address it logs, spoken to with curl and raw sockets, stopped with signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "server/http_client.h"
#include "server/server_process.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::findHeader;
using testing::RawClient;
using testing::ServerProcess;
using Clock = std::chrono::steady_clock;

// Most tests start the shared process_ through launch and reach it with url(). Those that need
// several starts, or expect a start to fail, make a ServerProcess of their own for each case, so
// no case inherits the port or output of another.
class ServerProcessTest : public ::testing::Test {
 protected:
  // Starts the server on a free port; later flags override the --listen given here.
  void launch(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    launchExactly(args, env);
  }
  void launchExactly(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    ASSERT_TRUE(process_.start(args, env));
    const auto port = process_.port();
    ASSERT_TRUE(port) << process_.output();
    port_ = *port;
  }
  // Runs after a failed assertion too, so a test that stops halfway does not leave its server
  // behind.
  void TearDown() override { process_.kill(); }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  ServerProcess process_;
  // Zero until a launch has read the port, so url() is of use only after that.
  uint16_t port_ = 0;
};

// Both requests must go through the same CurlClient, since that is what holds the connection open.
// It reports how many connections a request had to open: one for the first, none for the second.
TEST_F(ServerProcessTest, HealthzTwiceOnOneKeepAliveConnection) {
  launch();
  CurlClient client;
  const auto first = client.get(url("/healthz"));
  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"status":"ok"})");
  EXPECT_EQ(first.newConnections, 1);
  const auto second = client.get(url("/healthz"));
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"status":"ok"})");
  EXPECT_EQ(second.newConnections, 0);
}

TEST_F(ServerProcessTest, TwoMebibyteBodyGets413) {
  launch();
  // 2 << 20 is 2,097,152 bytes.
  const std::string body(2 << 20, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> headers;
  };
  // curl asks for 100-continue before a body this large unless told not to.
  const Case cases[] = {{"expect 100-continue", {}}, {"body sent at once", {"Expect:"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case keeps the second from reusing a connection on which the server
    // has already refused a body.
    CurlClient client;
    const auto reply = client.post(url("/healthz"), body, c.headers);
    // The transfer itself has to succeed: if the server cut the connection while curl was still
    // sending, curl would report an error and the client might not see the 413.
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 413);
  }
}

TEST_F(ServerProcessTest, BadRequestsGetTheirStatus) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Both requests end with the blank line that closes a header block, so the answer comes from
  // their content and not from a timeout. The second holds a single header of 20 × 1024 = 20,480
  // bytes.
  const Case cases[] = {
      {"malformed request line", "GARBAGE / NOT-HTTP\r\n\r\n", 400},
      {"20 KiB header block",
       "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n", 431},
  };
  launch();
  // One server takes all the cases, so it must also survive a bad request well enough to answer
  // the next. Each case opens its own connection because the server is expected to close it after
  // the error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.send(c.request));
    const auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(client.closedWithin(3s));
  }
}

TEST_F(ServerProcessTest, StalledHalfRequestIsDroppedWhileOthersAreServed) {
  launch({"--read-timeout", "1s"});
  // Taken before the stalled client connects, so the server's one-second timer cannot begin
  // earlier than this. Taken after the send, the measured time could come out just under a second
  // and fail the last check.
  const auto start = Clock::now();
  RawClient stalled(port_);
  // The blank line that would end the headers is left out, so the server keeps waiting for the
  // rest of this request.
  ASSERT_TRUE(stalled.send("GET /healthz HTTP/1.1\r\nHost: t\r\n"));
  CurlClient other;
  EXPECT_EQ(other.get(url("/healthz")).status, 200);
  // Half the timeout must pass with the connection still open, which shows that the later close
  // comes from the timeout and not from an early refusal. The request on either side of this wait
  // shows that the stalled client holds up nobody else.
  EXPECT_FALSE(stalled.closedWithin(500ms));
  EXPECT_EQ(other.get(url("/healthz")).status, 200);
  EXPECT_TRUE(stalled.closedWithin(3s));
  EXPECT_GE(Clock::now() - start, 1s);
}

// The API has no slow endpoint, so the request in flight is one whose second half arrives after
// the signal; a handler that is still running is covered by the in-process server tests.
TEST_F(ServerProcessTest, SigtermLetsTheRequestInFlightFinishAndExitsZero) {
  launch();
  // This client has had its full answer and merely keeps its connection open. It is the contrast
  // to the one below: shutdown may close it at once.
  RawClient idle(port_);
  ASSERT_TRUE(idle.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.readResponse());
  RawClient inFlight(port_);
  ASSERT_TRUE(inFlight.send("GET /healthz HTTP/1.1\r\nHost: t\r\n"));
  // Time for the server to read the first half, so it counts as begun.
  std::this_thread::sleep_for(200ms);

  process_.signal(SIGTERM);
  // The second half may go out only after the server has announced the shutdown. Sent sooner, it
  // could complete the request before the signal took effect, and the test would prove nothing
  // about a request in flight.
  ASSERT_TRUE(process_.waitForOutput("shutting down signal=SIGTERM", 5s)) << process_.output();
  EXPECT_TRUE(idle.closedWithin(3s));
  // The first half ended in one line break, so this second one forms the blank line that completes
  // the headers.
  ASSERT_TRUE(inFlight.send("\r\n"));
  const auto reply = inFlight.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"status":"ok"})");
  // Connection: close tells the client not to send another request on a connection that the server
  // is about to end.
  EXPECT_EQ(findHeader(reply->headers, "Connection"), "close");

  // The exit is awaited before the log is searched, because the line about a clean stop belongs to
  // the very end of the run.
  EXPECT_EQ(process_.waitExit(10s), 0) << process_.output();
  EXPECT_NE(process_.output().find("stopped clean=true"), std::string::npos) << process_.output();
}

TEST_F(ServerProcessTest, StopSignalsOnAnIdleServerExitZero) {
  struct Case {
    int signal;
    const char* name;
  };
  // Each signal gets its own server, since the first one ends the process.
  for (const Case c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(c.name);
    ServerProcess process;
    ASSERT_TRUE(process.start({"--listen", "127.0.0.1:0"}, {}));
    // Waiting for the port makes sure the signal meets a server that is already listening, not one
    // still setting itself up.
    ASSERT_TRUE(process.port()) << process.output();
    process.signal(c.signal);
    EXPECT_EQ(process.waitExit(10s), 0) << process.output();
    EXPECT_NE(process.output().find(std::string("shutting down signal=") + c.name),
              std::string::npos)
        << process.output();
  }
}

TEST_F(ServerProcessTest, AccessLogLeavesOutTheQuery) {
  launch();
  CurlClient client;
  ASSERT_EQ(client.get(url("/healthz?token=s3cret-token")).status, 200);
  // The wait comes first because the log line may be written after the client has its reply;
  // without it, the secret could be missing just because nothing was logged yet. The space between
  // /healthz and status also shows that the path ends where the query began.
  ASSERT_TRUE(
      process_.waitForOutput("info request method=GET path=/healthz status=200 duration=", 5s))
      << process_.output();
  EXPECT_EQ(process_.output().find("s3cret"), std::string::npos) << process_.output();
}

TEST_F(ServerProcessTest, FlagWinsOverEnvironment) {
  // The process id keeps runs side by side apart. The folder lies two levels below the temporary
  // folder and neither level is made here, so the server has to create both.
  const std::filesystem::path mailDir = std::filesystem::path(::testing::TempDir()) /
                                        ("havrel-mail-" + std::to_string(::getpid())) / "nested";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string logged;
  };
  // Some variables hold values that are no good by themselves, such as the port "not-a-port" and
  // the sender "not-an-address". The start still has to succeed, which shows that a flag replaces
  // its variable before the value is judged. In the body budget case, 2MiB is 2 × 1024 × 1024 =
  // 2097152, the form in which it is logged.
  const Case cases[] = {
      {"flag over variable",
       {"--listen", "127.0.0.1:0", "--workers", "1"},
       {"HAVREL_WORKERS=3", "HAVREL_LISTEN=127.0.0.1:not-a-port"},
       "workers=1"},
      {"variable alone", {}, {"HAVREL_WORKERS=3", "HAVREL_LISTEN=127.0.0.1:0"}, "workers=3"},
      {"I/O threads",
       {"--listen", "127.0.0.1:0", "--io-threads", "3"},
       {"HAVREL_IO_THREADS=1"},
       "ioThreads=3"},
      {"--flag=value form",
       {"--listen=127.0.0.1:0", "--email-verification=off"},
       {"HAVREL_EMAIL_VERIFICATION=on"},
       "emailVerification=off"},
      {"connection cap",
       {"--listen", "127.0.0.1:0", "--max-connections", "77"},
       {},
       "maxConnections=77"},
      {"connections per client from the environment",
       {"--listen", "127.0.0.1:0"},
       {"HAVREL_MAX_CONNECTIONS_PER_CLIENT=5"},
       "connectionsPerClient=5"},
      {"body budget and grace from the environment",
       {"--listen", "127.0.0.1:0"},
       {"HAVREL_BODY_BUDGET=2MiB", "HAVREL_SHUTDOWN_GRACE=2s", "HAVREL_HASH_QUEUE=3"},
       "bodyBudget=2097152"},
      {"mail folder from the environment",
       {"--listen", "127.0.0.1:0"},
       {"HAVREL_MAIL=dir:" + mailDir.string()},
       "mail=dir:" + mailDir.string()},
      {"store in memory from the environment",
       {"--listen", "127.0.0.1:0"},
       {"HAVREL_STORE=memory"},
       "store=memory"},
      {"SMTP server from the environment, sender from the flag",
       {"--listen", "127.0.0.1:0", "--mail-from", "noreply@havrel.test"},
       {"HAVREL_MAIL=smtp://127.0.0.1:2525", "HAVREL_MAIL_FROM=not-an-address"},
       "mail=smtp://127.0.0.1:2525"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess process;
    ASSERT_TRUE(process.start(c.args, c.env));
    ASSERT_TRUE(process.port()) << process.output();
    EXPECT_NE(process.output().find(c.logged), std::string::npos) << process.output();
  }
  // Checked after the loop, when the mail case has run; removing the parent then takes both levels
  // away.
  EXPECT_TRUE(std::filesystem::is_directory(mailDir));
  std::filesystem::remove_all(mailDir.parent_path());
}

TEST_F(ServerProcessTest, BadValueStopsTheStartWithStatus2) {
  // The server's own binary serves as a path that exists but is not a folder. Opening or creating
  // something beneath it fails whatever rights the test runs with, which missing permissions would
  // not ensure for root.
  const std::string file = testing::serverBinary();
  // The last field is text the error must contain. Mostly it is the flag or the variable the bad
  // value came through, so that the user learns which of the two to change.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string names;
  };
  // Several values sit just past an edge. 65536 is one above the highest port, and 99999999999GiB
  // is about 1.07 × 10^20 bytes, more than 64 bits can hold. "30" lacks a unit. Adding a port to
  // the SMTP address moves the complaint from --mail to the missing --mail-from, and the last case
  // ends the command line before the flag's value.
  const Case cases[] = {
      {{"--workers", "0"}, {}, "--workers"},
      {{"--workers", "many"}, {}, "--workers"},
      {{}, {"HAVREL_WORKERS=many"}, "HAVREL_WORKERS"},
      {{"--io-threads", "0"}, {}, "--io-threads"},
      {{}, {"HAVREL_IO_THREADS=2000"}, "HAVREL_IO_THREADS"},
      {{"--listen", "8080"}, {}, "--listen"},
      {{"--listen", "localhost:8080"}, {}, "--listen"},
      {{"--listen", "127.0.0.1:65536"}, {}, "--listen"},
      {{}, {"HAVREL_LISTEN=0.0.0.0"}, "HAVREL_LISTEN"},
      {{"--email-verification", "maybe"}, {}, "--email-verification"},
      {{"--public-url", "ftp://example.com"}, {}, "--public-url"},
      {{"--mail", "smtp://example.com"}, {}, "--mail"},
      {{"--mail", "smtp://example.com:25"}, {}, "--mail-from"},
      {{"--mail", "smtps://example.com:465", "--mail-from", "Havrel <a@example.com>"},
       {},
       "--mail-from"},
      {{"--mail", "smtp://127.0.0.1:25", "--mail-from", "a@example.com", "--smtp-user", "u",
        "--smtp-password-file", "/nonexistent/smtp-password"},
       {},
       "cannot read the SMTP password file /nonexistent/smtp-password"},
      {{"--smtp-starttls", "maybe"}, {}, "--smtp-starttls"},
      {{"--store", "sqlite:"}, {}, "--store"},
      {{}, {"HAVREL_STORE=postgres"}, "HAVREL_STORE"},
      {{"--store", "sqlite:" + file + "/inside-a-file.db"}, {}, "cannot open the store database"},
      {{"--settings-db", "settings.db"}, {}, "--settings-db is gone"},
      {{}, {"HAVREL_SETTINGS_DB=settings.db"}, "--settings-db is gone"},
      {{"--mail", "dir:" + file + "/inside-a-file"}, {}, "--mail"},
      {{"--read-timeout", "30"}, {}, "--read-timeout"},
      {{"--read-timeout", "0s"}, {}, "--read-timeout"},
      {{"--max-connections", "0"}, {}, "--max-connections"},
      {{}, {"HAVREL_MAX_CONNECTIONS=lots"}, "HAVREL_MAX_CONNECTIONS"},
      {{"--body-budget", "1KiB"}, {}, "--body-budget"},
      {{"--body-budget", "64MB"}, {}, "--body-budget"},
      {{"--body-budget", "99999999999GiB"}, {}, "--body-budget"},
      {{"--hash-queue", "-1"}, {}, "--hash-queue"},
      {{}, {"HAVREL_SHUTDOWN_GRACE=soon"}, "HAVREL_SHUTDOWN_GRACE"},
      {{"--no-such-flag", "1"}, {}, "--no-such-flag"},
      {{"--workers"}, {}, "--workers"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the trace is put together from their arguments and variables.
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    for (const auto& e : c.env) trace += e + " ";
    SCOPED_TRACE(trace);
    ServerProcess process;
    ASSERT_TRUE(process.start(c.args, c.env));
    EXPECT_EQ(process.waitExit(10s), 2) << process.output();
    const std::string out = process.output();
    // The program's own prefix shows that the message is one it wrote on purpose, and a crash
    // would not give status 2 together with this text.
    EXPECT_NE(out.find("havrel-server: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.names), std::string::npos) << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  }
}

// Asking for help is no error, so the status is 0 here and not the 2 of a bad flag.
TEST_F(ServerProcessTest, HelpListsEveryFlagAndVariable) {
  ServerProcess process;
  ASSERT_TRUE(process.start({"--help"}, {}));
  EXPECT_EQ(process.waitExit(10s), 0);
  const std::string out = process.output();
  // Each flag is followed by its variable; --help stands alone. A flag added to the server is
  // checked here only once it and its variable join this list.
  for (const char* name : {"--listen",
                           "HAVREL_LISTEN",
                           "--io-threads",
                           "HAVREL_IO_THREADS",
                           "--workers",
                           "HAVREL_WORKERS",
                           "--root-email",
                           "HAVREL_ROOT_EMAIL",
                           "--root-password-file",
                           "HAVREL_ROOT_PASSWORD_FILE",
                           "--secret-key-file",
                           "HAVREL_SECRET_KEY_FILE",
                           "--store",
                           "HAVREL_STORE",
                           "--demo-email",
                           "HAVREL_DEMO_EMAIL",
                           "--public-url",
                           "HAVREL_PUBLIC_URL",
                           "--email-verification",
                           "HAVREL_EMAIL_VERIFICATION",
                           "--ui",
                           "HAVREL_UI",
                           "--mail",
                           "HAVREL_MAIL",
                           "--mail-from",
                           "HAVREL_MAIL_FROM",
                           "--smtp-user",
                           "HAVREL_SMTP_USER",
                           "--smtp-password-file",
                           "HAVREL_SMTP_PASSWORD_FILE",
                           "--smtp-starttls",
                           "HAVREL_SMTP_STARTTLS",
                           "--read-timeout",
                           "HAVREL_READ_TIMEOUT",
                           "--max-connections",
                           "HAVREL_MAX_CONNECTIONS",
                           "--body-budget",
                           "HAVREL_BODY_BUDGET",
                           "--hash-queue",
                           "HAVREL_HASH_QUEUE",
                           "--shutdown-grace",
                           "HAVREL_SHUTDOWN_GRACE",
                           "--help"}) {
    EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
  }
}

// The default connection cap follows the open-file limit, so the server refuses with a 503 before
// the system refuses it a descriptor; and when descriptors do run out (a cap set above the
// limit), a waiting client still gets a 503 instead of hanging, and the failure is logged once,
// not once per attempt.
TEST_F(ServerProcessTest, ClientsPastTheDescriptorsGet503AndNoneHangs) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string logged;
    size_t acceptFailures;  // logged: none under the cap, one for a whole episode past it
  };
  // Under a limit of 64 descriptors the default cap must come out as 32, which leaves the other 32
  // for the files and sockets the server itself needs. In the second case the cap of 1000 cannot
  // be reached, so descriptors run out first and one failure is logged.
  const Case cases[] = {
      {"default cap from the limit", {}, "maxConnections=32", 0},
      {"cap above the limit", {"--max-connections", "1000"}, "maxConnections=1000", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess process;
    // Every client here has the same address: no share of its own, so the cap is what holds.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--max-connections-per-client",
                                     "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A hard limit of 64: the server raises its soft limit to the hard one and can go no further.
    ASSERT_TRUE(process.start(args, {}, {"prlimit", "--nofile=64:64", "--"}));
    const auto port = process.port();
    ASSERT_TRUE(port) << process.output();
    EXPECT_NE(process.output().find(c.logged), std::string::npos) << process.output();

    // Idle sockets well past the limit: each is served, or told 503 and closed; none waits.
    std::vector<std::unique_ptr<RawClient>> clients;
    // The list keeps all clients alive, so their sockets stay open and go on using up the server's
    // connections. If each client were closed after its turn, neither limit would be reached.
    int served = 0, refused = 0;
    for (int i = 0; i < 80; ++i) {
      clients.push_back(std::make_unique<RawClient>(*port, 3s));
      RawClient& client = *clients.back();
      // This holds even for clients that will be refused: the system completes a TCP connection
      // while it waits in the listen queue, before the server accepts it.
      ASSERT_TRUE(client.connected());
      if (!client.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")) {
        ++refused;  // closed before the request went out
        continue;
      }
      // An empty result covers both a closed connection and the three-second timeout, so the
      // branch below also checks that the connection was closed. A client left hanging fails that
      // check.
      const auto reply = client.readResponse();
      if (reply && reply->status == 200) {
        ++served;
      } else {
        // A missing reply is allowed. Closing a socket that still has unread request bytes can
        // reset the connection and discard the 503 before the client reads it.
        if (reply) {
          EXPECT_EQ(reply->status, 503);
        }
        EXPECT_TRUE(client.closedWithin(1s)) << i;
        ++refused;
      }
    }
    // A loose lower bound: the default cap allows 32 clients, and in the other case the count
    // depends on how many descriptors the server has already taken for itself.
    EXPECT_GT(served, 20);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(served + refused, 80);
    // Room again once clients leave.
    clients.clear();
    bool again = false;
    // The server learns of the closed sockets in its own time, so the request is retried for up to
    // five seconds. Each try uses a new CurlClient and so needs a connection of its own to be
    // accepted.
    for (auto deadline = Clock::now() + 5s; !again && Clock::now() < deadline;) {
      again =
          CurlClient().get("http://127.0.0.1:" + std::to_string(*port) + "/healthz").status == 200;
      if (!again) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(again);
    const std::string out = process.output();
    size_t warnings = 0;
    // Counts the occurrences: after each hit the search resumes one character further on, so the
    // same text is not found twice.
    for (size_t at = 0; (at = out.find("accept failed", at)) != std::string::npos; ++at) {
      ++warnings;
    }
    // An exact count, because dozens of clients may be waiting when descriptors run out and a
    // warning for each attempt would flood the log.
    EXPECT_EQ(warnings, c.acceptFailures) << out;
  }
}

}  // namespace
}  // namespace havrel::server
