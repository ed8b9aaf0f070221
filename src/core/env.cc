/*
 * Looks up a variable, copying its name because getenv needs a zero-terminated string.
 */
#include "core/env.h"

#include <cstdlib>

namespace havrel::core {

std::string getEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace havrel::core
