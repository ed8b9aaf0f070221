// The instant the stores' tests start their manual clocks at.
#pragma once

#include "core/time.h"

namespace havrel::store {

inline const core::Time kStart = core::Time::fromUnix(1'767'225'600);  // 2026-01-01T00:00:00Z

}  // namespace havrel::store
