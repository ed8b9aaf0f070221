// TOTP codes that count once: the step of every accepted code is kept on the user, in the store
// every instance shares, and no code of that step or an earlier one is accepted again.
#include "api/handler.h"
#include "core/text.h"
#include "crypto/totp.h"

namespace havrel::api {
namespace {

const core::Error kTOTPStepSpent("the totp code was used already");

}  // namespace

std::expected<bool, core::Error> handler::acceptTOTPCode(const core::Context& ctx,
                                                         store::User& user, std::string_view secret,
                                                         std::string_view code) {
  auto step = crypto::matchTOTPStep(code, secret, now(), user.MFALastStep);
  if (!step) return std::unexpected(step.error());
  if (!*step) return false;
  const int64_t accepted = **step;
  // The step is judged again on the record the write rests on, so a use that came in since the
  // read above wins and this one is refused.
  // A secret provisioned since is not what the code proved, and its codes must not be spent by it.
  auto written = updateUser(ctx, user.ID, [&](store::User& u) -> store::Result<void> {
    const std::string_view stored = core::trimSpace(u.MFATOTPSecret);
    if (!stored.empty() && stored != core::trimSpace(secret)) {
      return std::unexpected(kTOTPStepSpent);
    }
    if (u.MFALastStep >= accepted) return std::unexpected(kTOTPStepSpent);
    u.MFALastStep = accepted;
    return {};
  });
  if (!written) {
    if (core::Is(written.error().error, kTOTPStepSpent)) return false;
    return std::unexpected(written.error().error);
  }
  user = std::move(*written);
  return true;
}

}  // namespace havrel::api
