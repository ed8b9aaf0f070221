// Every value the "error" member of an API reply can hold: the codes respondError writes and the
// texts some guards and older endpoints answer with. respondError takes an ErrorCode, which only a
// listed code makes, so the compiler refuses a reply with a code this list does not know and the
// API's description can be checked against the list.
#pragma once

#include <optional>
#include <string_view>

#include "auth/context.h"

namespace havrel::api {

inline constexpr std::string_view kErrorCodes[] = {
    // Any route.
    "service_busy",
    "store_unavailable",
    "too_many_requests",
    "cross_site_request",
    "internal_error",
    "invalid_request",
    // The token middleware and the active-user check (when signed tokens are configured), and the
    // internal service token.
    auth::kMissingAuthorizationError,
    auth::kInvalidTokenError,
    auth::kUnknownUserError,
    auth::kMissingServiceTokenError,
    auth::kServiceTokenNotConfiguredError,
    auth::kInvalidServiceTokenError,
    // Sessions.
    "session_token_required",
    "invalid_session",
    "session_user_lookup_failed",
    "session_user_mismatch",
    "session_creation_failed",
    "session token required",
    "session not found",
    "failed to load session user",
    // Sign-in.
    "credentials_in_query",
    "missing_credentials",
    "user_not_found",
    "authentication_failed",
    "invalid_credentials",
    "password_required",
    "email_not_verified",
    // Registration and e-mail verification.
    "email_in_query",
    "token_in_query",
    "invalid_email",
    "email_blacklisted",
    "blacklist_check_failed",
    "email_already_exists",
    "name_already_exists",
    "name_required",
    "invalid_name",
    "password_too_short",
    "verification_required",
    "invalid_code",
    "verification_failed",
    "smtp_timeout",
    "hash_failure",
    "user_creation_failed",
    // Password reset.
    "email_required",
    "invalid_token",
    "password_reset_failed",
    // Second factor.
    "mfa_code_required",
    "invalid_mfa_code",
    "invalid_mfa_token",
    "mfa_token_required",
    "mfa_challenge_locked",
    "mfa_already_enabled",
    "mfa_not_enabled",
    "mfa_secret_missing",
    "mfa_secret_generation_failed",
    "mfa_challenge_creation_failed",
    "mfa_setup_failed",
    "mfa_update_failed",
    "mfa_user_lookup_failed",
    "mfa_disable_failed",
    "mfa_status_failed",
    // Signed tokens and OAuth.
    "token_service_unavailable",
    "invalid_refresh_token",
    "invalid_public_token",
    "token_generation_failed",
    "provider_not_found",
    "oauth_login_failed",
    "code_missing",
    "invalid_oauth_state",
    "oauth_exchange_failed",
    "fetch_profile_failed",
    "email_missing",
    "store_error",
    // Accounts the caller may not change or use.
    "account_suspended",
    "read_only_account",
    "account_paused",
    "proxy_uuid_expired",
    // Subscriptions.
    "subscriptions_unavailable",
    "external_id_required",
    "invalid_text",
    "subscription_field_too_long",
    "subscription_meta_too_large",
    "subscription_limit_reached",
    "subscription_upsert_failed",
    "subscription_not_found",
    "subscription_cancel_failed",
    // The feed, its QR codes and the node links.
    "public_url_unknown",
    "feed_unavailable",
    "feed_rotation_failed",
    "invalid_index",
    "link_not_found",
    "qr_code_failed",
    "unknown_format",
    // Administration.
    "forbidden",
    "root_email_enforced",
    "root_only",
    "root_protected",
    "insufficient_level",
    "invalid_uuid",
    "invalid_groups",
    "email_exists",
    "name_exists",
    "uuid_exists",
    "password_generation_failed",
    "user_lookup_failed",
    "update_failed",
    "delete_failed",
    "invalid_date",
    "userId_required",
    "invalid_role",
    "list_users_failed",
    "list_failed",
    "add_failed",
    "remove_failed",
    "metrics_unavailable",
    // Agents and configuration sync.
    "agent_status_unavailable",
    "desktop_sync_unavailable",
    "report_too_large",
    "agent_id_required",
    "invalid_report",
    "agent_registry_full",
};

// The entry of kErrorCodes equal to `code`, or an empty view.
constexpr std::string_view listedErrorCode(std::string_view code) {
  for (const std::string_view listed : kErrorCodes) {
    if (listed == code) return listed;
  }
  return {};
}

constexpr bool isErrorCode(std::string_view code) { return !listedErrorCode(code).empty(); }

// A listed error code. Made from a string literal, it is checked while compiling: an unlisted
// literal does not compile. Text known only at run time goes through known().
class ErrorCode {
 public:
  template <size_t N>
  consteval ErrorCode(const char (&code)[N]) : text_(code, N - 1) {  // NOLINT: implicit on purpose
    // Not a constant expression, so the call that names an unlisted code fails to compile.
    if (!isErrorCode(text_)) throw "an error code that api/error_codes.h does not list";
  }

  // `code` when it is listed; nothing otherwise.
  static constexpr std::optional<ErrorCode> known(std::string_view code) {
    const std::string_view listed = listedErrorCode(code);
    if (listed.empty()) return std::nullopt;
    return ErrorCode(listed, 0);
  }

  constexpr std::string_view text() const { return text_; }
  constexpr operator std::string_view() const { return text_; }  // NOLINT: implicit on purpose

 private:
  constexpr ErrorCode(std::string_view code, int /*checked*/) : text_(code) {}
  std::string_view text_;
};

}  // namespace havrel::api
