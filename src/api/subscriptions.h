// Subscription endpoints: the request bodies and the normalisation of an upsert. The handlers
// (listSubscriptions, upsertSubscription, cancelSubscription) are methods of the handler.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "store/store.h"
#include "web/json.h"

namespace havrel::api {

struct subscriptionUpsertRequest {
  std::string externalId;
  std::string provider;
  std::string paymentMethod;
  std::string paymentQr;
  std::string kind;
  std::string planId;
  std::string status;
  store::MetaMap meta;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("externalId", &subscriptionUpsertRequest::externalId),
                      web::member("provider", &subscriptionUpsertRequest::provider),
                      web::member("paymentMethod", &subscriptionUpsertRequest::paymentMethod),
                      web::member("paymentQr", &subscriptionUpsertRequest::paymentQr),
                      web::member("kind", &subscriptionUpsertRequest::kind),
                      web::member("planId", &subscriptionUpsertRequest::planId),
                      web::member("status", &subscriptionUpsertRequest::status),
                      web::member("meta", &subscriptionUpsertRequest::meta)};
  }
};

struct subscriptionCancelRequest {
  std::string externalId;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("externalId", &subscriptionCancelRequest::externalId)};
  }
};

// The subscription `userID` records with `request`: every text trimmed, provider "paypal", payment
// method the provider, kind "subscription" and status "active" when left empty.
store::Subscription subscriptionFromRequest(std::string_view userID,
                                            const subscriptionUpsertRequest& request);

}  // namespace havrel::api
