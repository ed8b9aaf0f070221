// The one way a handler changes a stored user (handler::updateUser), and the ranks the level rule
// of administrative actions compares.
#include "api/handler.h"
#include "core/log.h"
#include "core/text.h"

namespace havrel::api {

int handler::accountRank(const store::User& user) const {
  if (isRootAccount(&user)) return 3;
  // The root role at another address admits nobody (requireAdminPermission), so it ranks as a
  // user, which lets administrators take it away.
  if (store::IsRootRole(user.Role)) return 0;
  if (store::IsAdminRole(user.Role)) return 2;
  if (store::IsOperatorRole(user.Role)) return 1;
  return 0;
}

std::expected<store::User, handler::userUpdateFailure> handler::updateUser(
    const core::Context& ctx, std::string_view id,
    const std::function<store::Result<void>(store::User&)>& change) {
  for (int attempt = 1;; ++attempt) {
    auto user = store->GetUserByID(ctx, id);
    if (!user) return std::unexpected(userUpdateFailure{user.error(), true});
    if (auto changed = change(*user); !changed) {
      return std::unexpected(userUpdateFailure{changed.error(), false});
    }
    auto written = store->UpdateUser(ctx, *user);
    if (written) return std::move(*user);
    if (!core::Is(written.error(), store::ErrUserChanged) || attempt == kUserUpdateAttempts) {
      if (core::Is(written.error(), store::ErrUserChanged)) {
        core::log::warn("gave up updating a user that kept changing",
                        {{"userID", id}, {"attempts", attempt}});
      }
      return std::unexpected(userUpdateFailure{written.error(), false});
    }
  }
}

}  // namespace havrel::api
