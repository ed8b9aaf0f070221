// The description of every route havrel-server serves but the portal's: for each operation its
// request body, every reply status with its body and the error codes it can carry, and what the
// middleware of each route group may answer first. Request bodies and the replies that have a type
// of their own are described from their jsonMembers(); replies built ad hoc are described by hand
// here, next to the route table (api/routes.cc), and nowhere else. The names below are the route
// groups' names (web::RouterGroup::named), which tie each route to its group's description.
#pragma once

#include <string_view>

#include "ops/openapi.h"

namespace havrel::api {

// Routes mounted on the router itself: health, readiness, the subscription feed, the document.
inline constexpr std::string_view kRootGroup = "";
// /api/auth without a credential; a state change another site asks for is refused.
inline constexpr std::string_view kAuthGroup = "auth";
// TOTP provisioning: by an MFA token in the body, or else as the protected routes.
inline constexpr std::string_view kProvisioningGroup = "auth-provisioning";
// /api/auth behind the token middleware when signed tokens are configured.
inline constexpr std::string_view kProtectedGroup = "auth-protected";
// /api/admin, behind the token middleware when signed tokens are configured.
inline constexpr std::string_view kAdminGroup = "admin";
// /api/internal for the platform's services, behind the internal service token.
inline constexpr std::string_view kInternalGroup = "internal";
// The node list for proxy agents under its two prefixes.
inline constexpr std::string_view kAgentGroup = "agent";
// The agents' status reports, behind the internal service token (app/agent_reports.h).
inline constexpr std::string_view kAgentReportGroup = "agent-report";

// The description of the API as this build serves it.
const ops::Description& apiDescription();

}  // namespace havrel::api
