// The process environment as the running program reads it: settings that take effect on the next
// request read their variable through here each time, and tests set them per case.
#pragma once

#include <string>
#include <string_view>

namespace havrel::core {

// The value of environment variable `name`, or "" when it is unset. Safe to call from any thread
// as long as nothing changes the environment meanwhile.
std::string getEnv(std::string_view name);

}  // namespace havrel::core
