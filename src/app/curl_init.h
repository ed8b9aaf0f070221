// libcurl's process-wide start, done once by whichever client needs curl first.
#pragma once

#include <optional>

#include "core/error.h"

namespace havrel::app {

// Starts libcurl on the first call; every call reports the outcome of that start.
std::optional<core::Error> initCurl();

}  // namespace havrel::app
