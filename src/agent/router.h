// Routing and authentication helpers of the API, apart from Server so that
// they can be tested alone. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.h"

namespace vesk::agent {

// The presented bearer token, or "" (scheme word in any letter case).
std::string bearerToken(const platform::HttpRequest& r);
// Compares without an early exit: the time depends on the length only.
bool secureTokenEqual(std::string_view got, std::string_view want);

}  // namespace vesk::agent
