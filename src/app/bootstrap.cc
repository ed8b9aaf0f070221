/*
 * Makes sure at start that the configured address has a root account. ensureRootAccount looks the
 * address up, then either leaves the account alone, gives it the root role or creates it. A write
 * lost to another instance counts as success if a second look-up finds a root account.
 */
#include "app/bootstrap.h"

#include <fstream>
#include <sstream>

#include "api/registration.h"
#include "core/log.h"
#include "core/text.h"
#include "crypto/bcrypt.h"

namespace havrel::app {
namespace {

// Errors name the path and never the content.
std::expected<std::string, core::Error> readPassword(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(core::Error("cannot read the root password file " + path));
  std::ostringstream text;
  text << in.rdbuf();
  // Trimming drops the line break editors add, and also any spaces around the password. An empty
  // file yields an empty password, which the length check refuses.
  std::string password(core::trimSpace(text.str()));
  if (password.size() < api::kMinPasswordLength ||
      password.size() > crypto::kBcryptMaxPasswordBytes) {
    return std::unexpected(
        core::Error("the root password in " + path + " must be 8 to 72 bytes long once trimmed"));
  }
  return password;
}

}  // namespace

std::expected<void, core::Error> ensureRootAccount(store::Store& st, const std::string& email,
                                                   const std::string& passwordFile) {
  const std::string address = core::normalizeEmail(email);
  if (address.empty()) return {};
  const core::Context ctx = core::Context::background();
  auto existing = st.GetUserByEmail(ctx, address);
  if (existing) {
    // On later starts this ends the work without a write.
    if (store::IsRootRole(existing->Role)) return {};
    core::log::warn("root account had another role; it is root again",
                    {{"userID", existing->ID}, {"role", existing->Role}});
    existing->Role = "root";
    // Level goes with the role, so both change together.
    existing->Level = store::LevelAdmin;
    if (auto ok = st.UpdateUser(ctx, *existing); !ok) {
      // Another instance that starts beside this one may have written the account first.
      if (core::Is(ok.error(), store::ErrUserChanged)) {
        const auto again = st.GetUserByEmail(ctx, address);
        if (again && store::IsRootRole(again->Role)) return {};
      }
      return std::unexpected(
          core::Error("cannot give the root account its role: " + ok.error().message()));
    }
    return {};
  }
  // Only a definite "not found" may lead to creation; a store that fails to answer must not be
  // taken for one without the account.
  if (!core::Is(existing.error(), store::ErrUserNotFound)) {
    return std::unexpected(
        core::Error("cannot look up the root account: " + existing.error().message()));
  }

  // The hash stays empty without a password file. The file is read only on this path, so it is not
  // needed once the account exists.
  std::string hash;
  if (!passwordFile.empty()) {
    auto password = readPassword(passwordFile);
    if (!password) return std::unexpected(password.error());
    auto hashed = crypto::hashPassword(*password, api::kPasswordHashCost);
    if (!hashed) return std::unexpected(core::Error("cannot hash the root password"));
    hash = std::move(*hashed);
  }
  // The address is stored in the normalized form that the look-up above used, so the next start
  // finds it.
  store::User root{.Name = "root",
                   .Email = address,
                   .Level = store::LevelAdmin,
                   .Role = "root",
                   .EmailVerified = true,
                   .PasswordHash = std::move(hash)};
  if (auto ok = st.CreateUser(ctx, root); !ok) {
    // Instances that share a store and start together race to create it; the one that loses finds
    // the winner's account, which is root already.
    if (core::Is(ok.error(), store::ErrEmailExists)) {
      auto created = st.GetUserByEmail(ctx, address);
      if (created && store::IsRootRole(created->Role)) return {};
    }
    return std::unexpected(core::Error("cannot create the root account: " + ok.error().message()));
  }
  core::log::info(
      "created the root account",
      {{"userID", root.ID},
       {"email", address},
       {"passwordFrom", passwordFile.empty() ? "none (set one by password reset)" : "file"}});
  return {};
}

}  // namespace havrel::app
