// Basic-auth credentials of the routes: one htpasswd file per domain under
// "<stateDir>/basicauth", read by nginx's worker processes on every request
// to a protected site. The write operations are Server methods
// (basicauth.cpp); this header holds what decides which group those files
// are shared with.
//
// nginx's workers run as an unprivileged user (www-data on Debian). The
// credentials file keeps mode 0640 and its directories 0750, so the file,
// the basicauth directory and its parent get the group of that user;
// nothing else in those directories is shared with it.
//
// Thread safety: the functions here keep no state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vesk::agent {

inline constexpr std::string_view kBasicAuthDirName = "basicauth";

// The user and group of nginx's `user` directive.
struct nginxWorkerUser {
  std::string user;
  std::string group;  // the user's name when the directive names no group
};

// The first `user` directive in the text of `nginx -T`; nullopt when there
// is none.
std::optional<nginxWorkerUser> workerUserFromDump(std::string_view dump);

// The id of the group nginx's workers run with: the group of the `user`
// directive when that group exists, else the first of the distributions'
// default users' groups ("www-data", "nginx") that exists; nullopt when
// none does.
std::optional<gid_t> nginxWorkerGroup(std::string_view dump);

// The id of the named group; nullopt when there is no such group.
std::optional<gid_t> lookupGroupId(const std::string& name);

}  // namespace vesk::agent
