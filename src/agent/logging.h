// The process log: one line on standard error with a local date-and-time
// prefix ("2024/03/05 14:15:03 "). Thread-safe.
#pragma once

#include <string_view>

namespace vesk::agent {

void logLine(std::string_view message);

}  // namespace vesk::agent
