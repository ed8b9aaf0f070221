// What the files of postgresStore share. Private to src/store.
#pragma once

#include <string>
#include <string_view>

#include "store/postgres.h"
#include "store/postgres_store.h"

namespace havrel::store::postgres {

// The statement `sql`, a SELECT with one parameter, run for `key`: `err` when it finds a row.
Result<void> refuseIfFound(const core::Context& ctx, pg::Connection& c, const char* sql,
                           std::string_view key, const core::Error& err);

}  // namespace havrel::store::postgres
