// Request-rate and connection limits of the routes. nginx needs every limit
// zone declared once at http level; the site files only refer to them. The
// limits of all routes live in one state file ("route-limits.json" in the
// agent's state directory), and one include in the managed nginx directory
// ("veskagent-limits.conf") declares the zones of every limited domain.
// The operations that change the files are Server methods (limits.cpp);
// this header holds the records and the pure text functions.
//
// Thread safety: the pure functions keep no state. The Server operations
// expect the caller to hold `mu` for the whole read-modify-write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::agent {

inline constexpr std::string_view kLimitsStateFileName = "route-limits.json";
inline constexpr std::string_view kLimitsIncludeFileName = "veskagent-limits.conf";

// The limits of one domain. Keys with the value 0 are left out of the JSON.
struct routeLimit {
  std::int64_t Rate = 0;   // "rate": requests per second per client address
  std::int64_t Burst = 0;  // "burst": burst allowance of the request limit
  std::int64_t Conn = 0;   // "conn": simultaneous connections per client address

  bool operator==(const routeLimit&) const = default;
};

// Domain name to its limits, in ascending byte order of the names.
using limitState = std::map<std::string, routeLimit>;

// One of the two limit files as it was before a change: its path and its
// bytes, or nullopt when it did not exist. An empty path means the file had
// no known place (the managed nginx directory was not known yet).
struct limitFileCopy {
  std::string path;
  std::optional<std::string> content;
};

// Both limit files as they were before a deployment, so that a deployment
// nginx rejects can put them back together with the previous site file.
struct limitFilesSnapshot {
  limitFileCopy state;
  limitFileCopy include;
};

// Reads and checks a state file. A missing file is an empty state; an
// empty or blank file, malformed JSON, an entry of the wrong shape and the
// literal null are errors that name the problem.
Result<limitState> readLimitStateFile(const std::string& path);

// The state file's content: compact JSON, keys in ascending byte order, no
// line feed at the end; "{}" for an empty state.
std::string encodeLimitState(const limitState& state);

// The limits include: the managed-file header, then for each domain in
// order its limit_req_zone line (rate > 0) and limit_conn_zone line
// (conn > 0), both named after zoneKey(domain).
std::string limitsIncludeText(const limitState& state);

}  // namespace vesk::agent
