// The named scenarios of the acceptance program, in the order of the scenario table.
#pragma once

#include "acceptance/harness.h"
#include "acceptance/scenario.h"

namespace havrel::acceptance {

void TestHealthzEndpoint(Scenario& t);

}  // namespace havrel::acceptance
