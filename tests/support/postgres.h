// The PostgreSQL server the tests use: the one HAVREL_TEST_POSTGRES names (a libpq URI;
// scripts/test starts a private one for its run and sets it). Each test works in a schema of its
// own, created empty and dropped when the test ends, so tests running at once never meet.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/uuid.h"
#include "store/postgres.h"

namespace havrel::pgtest {

// The server's URI, or nothing when the tests are to be skipped.
inline std::optional<std::string> testPostgresURI() {
  const char* uri = std::getenv("HAVREL_TEST_POSTGRES");
  if (uri == nullptr || *uri == '\0') return std::nullopt;
  return std::string(uri);
}

// Why tests that need PostgreSQL are skipped, or nothing when they run. When
// HAVREL_TEST_POSTGRES_REQUIRED is set they are never skipped: they fail instead.
inline std::optional<std::string> postgresSkipReason() {
  if (testPostgresURI()) return std::nullopt;
  const char* required = std::getenv("HAVREL_TEST_POSTGRES_REQUIRED");
  if (required != nullptr && *required != '\0') return std::nullopt;
  return "no PostgreSQL server: HAVREL_TEST_POSTGRES is not set (scripts/test starts one)";
}

// A schema of its own on the test server, dropped with everything in it when this ends.
class TestSchema {
 public:
  TestSchema() = default;
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;
  ~TestSchema() {
    if (admin_) {
      (void)admin_->execute(core::Context::background(),
                            "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
    }
  }

  // Creates the schema; the error says why the server cannot be used.
  store::pg::Result<void> create() {
    const auto base = testPostgresURI();
    if (!base) {
      return std::unexpected(
          core::Error("HAVREL_TEST_POSTGRES_REQUIRED is set but HAVREL_TEST_POSTGRES is not"));
    }
    const auto id = core::Uuid::newV4();
    if (!id) return std::unexpected(id.error());
    name_ = "test_" + id->toString();
    for (char& ch : name_) {
      if (ch == '-') ch = '_';
    }
    auto admin = store::pg::Connection::open(*base, {});
    if (!admin) return std::unexpected(admin.error());
    admin_ = std::move(*admin);
    // The name is made of our own hexadecimal digits and underscores.
    if (auto ok = admin_->execute(core::Context::background(), "CREATE SCHEMA " + name_); !ok) {
      return ok;
    }
    uri_ = *base + (base->find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           name_;
    return {};
  }

  // The server's URI with the schema as the only one searched.
  const std::string& uri() const { return uri_; }
  const std::string& name() const { return name_; }
  // A connection of the test's own to the server.
  store::pg::Connection& admin() { return *admin_; }

 private:
  std::string name_;
  std::string uri_;
  std::unique_ptr<store::pg::Connection> admin_;
};

}  // namespace havrel::pgtest
