// A SQLite database for the services: a small pool of connections to one database, so that
// requests on several threads can each run their statements on a connection of their own.
// Safe for concurrent use. Connections are opened on demand up to a limit and kept for reuse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

struct sqlite3;

namespace havrel::service {

struct DatabaseOptions {
  // Connections open at most at once; callers beyond it wait for one to come back.
  size_t maxConnections = 4;
  // How long a statement waits for a lock another connection (or process) holds.
  std::chrono::milliseconds busyTimeout{5000};
};

class Database {
 public:
  // Opens `uri`: a file path, or a SQLite "file:" URI such as "file::memory:?cache=shared" (an
  // in-memory database shared by every connection of the process while one is open). The first
  // connection is opened here, so a database that cannot be opened fails now. File databases run
  // in WAL mode. Errors carry SQLite's message.
  static std::expected<std::shared_ptr<Database>, core::Error> open(
      std::string uri, DatabaseOptions options = {});

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `work` on a connection held for its whole duration, no longer than `ctx` allows: a
  // statement still running, or waiting for a lock, when `ctx` is cancelled or past its deadline
  // is stopped, and the error then wraps the context's (core::Is finds ErrCanceled or
  // ErrDeadlineExceeded). `work` must not call withConnection again: an in-memory database has
  // one connection, which the outer call holds.
  std::expected<void, core::Error> withConnection(
      const core::Context& ctx, const std::function<std::expected<void, core::Error>(sqlite3*)>& work);

  const std::string& uri() const { return uri_; }

 private:
  Database(std::string uri, DatabaseOptions options);
  std::expected<sqlite3*, core::Error> openConnection();

  const std::string uri_;
  const DatabaseOptions options_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<sqlite3*> idle_;
  size_t open_ = 0;
};

}  // namespace havrel::service
