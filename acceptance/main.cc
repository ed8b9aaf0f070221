// havrel-acceptance: runs the scenario table in order and exits 0 when every scenario that ran
// passed, 1 otherwise. GoogleTest's options apply, e.g. --gtest_filter='*.TestHealthzEndpoint'.
#include "acceptance/scenarios.h"

// Fixes the order in which the scenarios are registered and the names they go by, then returns the
// result of runScenarios as the exit status. Declaring a scenario in scenarios.h does not make it
// run: it also needs an entry in this table. The string is what a filter matches, after the suite
// name that runScenarios gives, as in Acceptance.TestDisableMFA. It is separate from the
// function's name, so a rename must change both.
int main(int argc, char** argv) {
  using namespace havrel::acceptance;
  const std::vector<ScenarioEntry> table = {
      {"TestAdminSettingsReadWrite", TestAdminSettingsReadWrite},
      {"TestAdminSettingsUnauthorized", TestAdminSettingsUnauthorized},
      {"TestAdminSettingsVersionConflict", TestAdminSettingsVersionConflict},
      {"TestRegisterEndpoint", TestRegisterEndpoint},
      {"TestResendVerificationEndpoint", TestResendVerificationEndpoint},
      {"TestResendVerificationEndpointErrors", TestResendVerificationEndpointErrors},
      {"TestRegisterEndpointWithoutEmailVerification",
       TestRegisterEndpointWithoutEmailVerification},
      {"TestSessionEndpointAcceptsCookie", TestSessionEndpointAcceptsCookie},
      {"TestMFATOTPFlow", TestMFATOTPFlow},
      {"TestDisableMFA", TestDisableMFA},
      {"TestHealthzEndpoint", TestHealthzEndpoint},
      {"TestPasswordResetFlow", TestPasswordResetFlow},
      {"TestLoginSetsSessionCookie", TestLoginSetsSessionCookie},
      {"TestLoginWithMFASetsSessionCookie", TestLoginWithMFASetsSessionCookie},
      {"TestAdminUsersMetricsForbiddenForStandardUser",
       TestAdminUsersMetricsForbiddenForStandardUser},
      {"TestAdminUsersMetricsSuccess", TestAdminUsersMetricsSuccess},
  };
  return runScenarios(table, argc, argv);
}
