// Users and sessions that look like the server's own, for the store benchmarks: registered users
// with names and e-mail addresses of the usual shape and length and a bcrypt-sized password hash,
// and sessions under tokens made the way sign-in makes them, each for one user picked at random,
// expiring in a week. Names, addresses, hashes and session owners come from a fixed seed, so every
// run loads the same users; tokens are core::newRandomToken's, as the server's are. Also the count
// parser the programs read their knobs with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "core/time.h"
#include "store/store.h"

namespace havrel::bench {

// How long a benchmark session lives.
inline constexpr core::Duration kSessionLifetime = std::chrono::hours(24 * 7);

// A count from a flag or a variable named `what`; 1_000_000 and 1,000,000 read as one million.
inline std::expected<int64_t, std::string> parseCount(std::string_view what,
                                                      std::string_view text) {
  int64_t value = 0;
  if (text.empty()) return std::unexpected(std::string(what) + ": empty count");
  for (char ch : text) {
    if (ch == '_' || ch == ',') continue;
    if (ch < '0' || ch > '9' || value > (INT64_MAX - 9) / 10) {
      return std::unexpected(std::string(what) + ": not a count: " + std::string(text));
    }
    value = value * 10 + (ch - '0');
  }
  return value;
}

// Names and addresses of the usual shape and length: "mira.kovac4821",
// "mira.kovac4821@mail.example".
struct PeopleMaker {
  std::mt19937_64 rng{20240611};

  std::string pick(std::initializer_list<std::string_view> from) {
    std::uniform_int_distribution<size_t> d(0, from.size() - 1);
    return std::string(*(from.begin() + d(rng)));
  }

  std::pair<std::string, std::string> next(int64_t serial) {
    std::string name = pick({"anna", "boris", "chen", "dmitri", "elena", "farid", "greta", "hugo",
                             "ines", "jonas", "kira", "lev", "mira", "nikolai", "olga", "pavel"});
    name += '.';
    name += pick({"ivanova", "smith", "kovac", "müller", "tanaka", "rossi", "novak", "petrov",
                  "garcia", "lindqvist", "nguyen", "popescu", "sato", "weber", "horvat"});
    name += std::to_string(serial);  // unique, as the store wants
    std::string email =
        name + '@' + pick({"mail.example", "inbox.example.org", "post.example.net", "example.com"});
    return {std::move(name), std::move(email)};
  }

  // "$2b$10$" then 53 characters of bcrypt's base64: salt and digest, 60 characters in all.
  std::string bcryptLikeHash() {
    static constexpr std::string_view kAlphabet =
        "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<size_t> d(0, kAlphabet.size() - 1);
    std::string hash = "$2b$10$";
    while (hash.size() < 60) hash += kAlphabet[d(rng)];
    return hash;
  }

  // What registration hands the store: a verified user in the "User" group with a password. The
  // store gives it its ID, proxy UUID and times.
  store::User registeredUser(int64_t serial) {
    auto [name, email] = next(serial);
    return store::User{.Name = std::move(name),
                       .Email = std::move(email),
                       .Level = store::LevelUser,
                       .Role = "user",
                       .Groups = {"User"},
                       .EmailVerified = true,
                       .PasswordHash = bcryptLikeHash()};
  }

  // Which of `users` users a new session belongs to.
  size_t sessionOwner(size_t users) {
    return std::uniform_int_distribution<size_t>(0, users - 1)(rng);
  }
};

}  // namespace havrel::bench
