// The named scenarios of the acceptance program, in the order of the scenario table.
#pragma once

#include "acceptance/harness.h"
#include "acceptance/scenario.h"
#include "core/text.h"

namespace havrel::acceptance {

// The password the scenarios sign up and sign in with; it meets the registration rules.
inline constexpr const char* kPassword = "Str0ngPass!";

void TestAdminSettingsReadWrite(Scenario& t);
void TestAdminSettingsUnauthorized(Scenario& t);
void TestAdminSettingsVersionConflict(Scenario& t);
void TestRegisterEndpoint(Scenario& t);
void TestResendVerificationEndpoint(Scenario& t);
void TestResendVerificationEndpointErrors(Scenario& t);
void TestRegisterEndpointWithoutEmailVerification(Scenario& t);
void TestSessionEndpointAcceptsCookie(Scenario& t);
void TestMFATOTPFlow(Scenario& t);
void TestDisableMFA(Scenario& t);
void TestHealthzEndpoint(Scenario& t);
void TestPasswordResetFlow(Scenario& t);
void TestLoginSetsSessionCookie(Scenario& t);
void TestLoginWithMFASetsSessionCookie(Scenario& t);
void TestAdminUsersMetricsForbiddenForStandardUser(Scenario& t);
void TestAdminUsersMetricsSuccess(Scenario& t);

}  // namespace havrel::acceptance
