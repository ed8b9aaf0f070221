#include "api/subscriptions.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "api/handler.h"
#include "api/views.h"
#include "core/text.h"

namespace havrel::api {
namespace {

std::string trimmedOr(std::string_view value, std::string_view fallback) {
  const std::string_view trimmed = core::trimSpace(value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

// The text members of a subscription, by their JSON names.
std::array<std::pair<std::string_view, const std::string*>, 7> subscriptionTextMembers(
    const store::Subscription& s) {
  return {{{"externalId", &s.ExternalID},
           {"provider", &s.Provider},
           {"paymentMethod", &s.PaymentMethod},
           {"paymentQr", &s.PaymentQRCode},
           {"kind", &s.Kind},
           {"planId", &s.PlanID},
           {"status", &s.Status}}};
}

// The request member (by its JSON name) whose text, as it would be stored, holds a hidden
// character or invalid UTF-8; nothing when every one is clean. The free-form meta map is the
// client's own data, rendered only as escaped JSON, and is not judged.
std::optional<std::string_view> unsafeSubscriptionMember(const store::Subscription& s) {
  const auto members = subscriptionTextMembers(s);
  for (const auto& [name, text] : members) {
    if (text == &s.PaymentQRCode) {
      // A payment QR code's payload is lines of text (bank-transfer codes are), so line breaks
      // stay; everything else hidden is refused as in the other members.
      std::string lines = *text;
      std::replace_if(
          lines.begin(), lines.end(), [](char ch) { return ch == '\n' || ch == '\r'; }, ' ');
      if (core::hasUnsafeText(lines)) return name;
      continue;
    }
    if (core::hasUnsafeText(*text)) return name;
  }
  return std::nullopt;
}

// The request member (by its JSON name) whose text, as it would be stored, is longer than `limit`
// bytes; nothing when every one fits.
std::optional<std::string_view> oversizedSubscriptionMember(const store::Subscription& s,
                                                            size_t limit) {
  const auto members = subscriptionTextMembers(s);
  for (const auto& [name, text] : members) {
    if (text->size() > limit) return name;
  }
  return std::nullopt;
}

// The bytes of `meta` written as compact JSON, as the stores keep it.
size_t subscriptionMetaBytes(const store::MetaMap& meta) {
  return nlohmann::json(meta).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

}  // namespace

store::Subscription subscriptionFromRequest(std::string_view userID,
                                            const subscriptionUpsertRequest& request) {
  const std::string provider = trimmedOr(request.provider, "paypal");
  return store::Subscription{.UserID = std::string(userID),
                             .Provider = provider,
                             .PaymentMethod = trimmedOr(request.paymentMethod, provider),
                             .PaymentQRCode = std::string(core::trimSpace(request.paymentQr)),
                             .Kind = trimmedOr(request.kind, "subscription"),
                             .PlanID = std::string(core::trimSpace(request.planId)),
                             .ExternalID = std::string(core::trimSpace(request.externalId)),
                             .Status = trimmedOr(request.status, "active"),
                             .Meta = request.meta};
}

void handler::listSubscriptions(web::Context& c) {
  const auto user = requireAuthenticatedUser(c);
  if (!user) return;
  const auto subscriptions = store->ListSubscriptionsByUser(c.ctx(), user->ID);
  if (!subscriptions) {
    respondError(c, 500, "subscriptions_unavailable", "failed to load subscriptions");
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : *subscriptions) list.push_back(sanitizeSubscription(&s));
  c.json(200, nlohmann::json{{"subscriptions", std::move(list)}});
}

void handler::upsertSubscription(web::Context& c) {
  const auto user = requireAuthenticatedUser(c);
  if (!user) return;
  if (isReadOnlyAccount(&*user)) {
    respondError(c, 403, "read_only_account", "demo account is read-only");
    return;
  }
  subscriptionUpsertRequest request;
  if (!c.bindJSON(request)) {
    respondError(c, 400, "invalid_request", "invalid request payload");
    return;
  }
  store::Subscription subscription = subscriptionFromRequest(user->ID, request);
  if (subscription.ExternalID.empty()) {
    respondError(c, 400, "external_id_required", "externalId is required");
    return;
  }
  if (const auto member = unsafeSubscriptionMember(subscription)) {
    respondError(c, 400, "invalid_text",
                 std::string(*member) + " contains characters that are not allowed");
    return;
  }
  if (const auto member = oversizedSubscriptionMember(subscription, bounds.subscriptionTextBytes)) {
    respondError(c, 400, "subscription_field_too_long",
                 std::string(*member) + " is longer than " +
                     std::to_string(bounds.subscriptionTextBytes) + " bytes");
    return;
  }
  if (subscriptionMetaBytes(subscription.Meta) > bounds.subscriptionMetaBytes) {
    respondError(c, 413, "subscription_meta_too_large",
                 "meta is larger than " + std::to_string(bounds.subscriptionMetaBytes) + " bytes");
    return;
  }
  // A new external id must find the user below the cap; one already held is an update and always
  // fits. Checked before the write, so requests racing for the last place may pass together.
  const auto held = store->ListSubscriptionsByUser(c.ctx(), user->ID);
  if (!held) {
    respondError(c, 500, "subscription_upsert_failed", "failed to persist subscription state");
    return;
  }
  const bool known = std::any_of(held->begin(), held->end(), [&](const store::Subscription& s) {
    return s.ExternalID == subscription.ExternalID;
  });
  if (!known && held->size() >= bounds.subscriptionsPerUser) {
    respondError(
        c, 409, "subscription_limit_reached",
        "at most " + std::to_string(bounds.subscriptionsPerUser) + " subscriptions per account");
    return;
  }
  if (!store->UpsertSubscription(c.ctx(), subscription)) {
    respondError(c, 500, "subscription_upsert_failed", "failed to persist subscription state");
    return;
  }
  c.json(200, nlohmann::json{{"subscription", sanitizeSubscription(&subscription)}});
}

void handler::cancelSubscription(web::Context& c) {
  const auto user = requireAuthenticatedUser(c);
  if (!user) return;
  if (isReadOnlyAccount(&*user)) {
    respondError(c, 403, "read_only_account", "demo account is read-only");
    return;
  }
  subscriptionCancelRequest request;
  if (!c.bindJSON(request)) {
    respondError(c, 400, "invalid_request", "invalid request payload");
    return;
  }
  const std::string_view externalID = core::trimSpace(request.externalId);
  if (externalID.empty()) {
    respondError(c, 400, "external_id_required", "externalId is required");
    return;
  }
  const auto cancelled = store->CancelSubscription(c.ctx(), user->ID, externalID, now());
  if (!cancelled) {
    if (core::Is(cancelled.error(), store::ErrSubscriptionNotFound)) {
      respondError(c, 404, "subscription_not_found", "subscription not found");
    } else {
      respondError(c, 500, "subscription_cancel_failed", "failed to update subscription");
    }
    return;
  }
  c.json(200, nlohmann::json{{"subscription", sanitizeSubscription(&*cancelled)}});
}

}  // namespace havrel::api
