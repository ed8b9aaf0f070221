// Bounded sweeps of hash tables. Each call visits a bounded run of buckets from a cursor the table
// keeps, so that successive calls go round the whole table without ever holding its lock for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace havrel::core {

// Removes at most `limit` entries of `table` for which `expired(entry)` holds, visiting at most
// `limit` + 16 buckets from `cursor` on (at the usual load factor a bucket holds about one entry).
// An entry is named by `keyOf(entry)` and removed by `erase(key)` once its bucket has been walked,
// since erasing invalidates that entry's iterators. The caller holds the table's lock.
template <class Table, class Expired, class KeyOf, class Erase>
int64_t sweepBuckets(Table& table, size_t& cursor, int64_t limit, const Expired& expired,
                     const KeyOf& keyOf, const Erase& erase) {
  if (limit <= 0) return 0;
  const size_t buckets = table.bucket_count();
  int64_t removed = 0;
  std::vector<std::string_view> found;
  for (size_t visited = 0;
       visited < buckets && visited < static_cast<size_t>(limit) + 16 && removed < limit;
       ++visited) {
    const size_t bucket = cursor++ % buckets;
    for (auto it = table.begin(bucket); it != table.end(bucket); ++it) {
      if (expired(*it)) found.push_back(keyOf(*it));
    }
    for (const std::string_view key : found) {
      if (removed >= limit) break;
      erase(key);
      ++removed;
    }
    found.clear();
  }
  return removed;
}

}  // namespace havrel::core
