// A route file's version history over the API: list, read, roll back.
#include "agent/json.h"
#include "agent/route_request.h"
#include "agent/routes.h"
#include "agent/server.h"
#include "base/files.h"
#include "base/strings.h"
#include "fsutil/fsutil.h"

namespace vesk::agent {

using platform::HttpRequest;
using platform::HttpResponse;

namespace {

std::string domainParam(const HttpRequest& r) {
  std::string domain = normalizeDomain(r.param("domain"));
  return validDomain(domain) ? domain : std::string();
}

}  // namespace

std::vector<routeVersionInfo> mapRouteVersions(const std::vector<fsutil::VersionEntry>& entries) {
  std::vector<routeVersionInfo> out;
  out.reserve(entries.size());
  for (const fsutil::VersionEntry& e : entries) out.push_back({e.name, e.size, e.createdAt});
  return out;
}

OrderedJson routeVersionsJSON(const std::vector<routeVersionInfo>& versions) {
  OrderedJson out = OrderedJson::array();
  for (const routeVersionInfo& v : versions) {
    OrderedJson row = OrderedJson::object();
    row["name"] = v.Name;
    row["size"] = v.Size;
    row["created_at"] = formatTimeUTCFraction(v.CreatedAt);
    out.push_back(std::move(row));
  }
  return out;
}

void Server::routeVersions(const HttpRequest& r, HttpResponse& w) {
  const std::string domain = domainParam(r);
  if (domain.empty()) return writeError(w, 400, kInvalidDomain);
  std::lock_guard lock(mu);
  std::optional<deployedRoute> route = readDeployedRoute(domain);
  if (!route) return writeError(w, 404, kNotDeployed);
  Result<std::vector<fsutil::VersionEntry>> versions = fsutil::ListVersions(route->path);
  if (!versions.ok()) return writeError(w, 502, versions.error().message());
  // A map reply: keys in ascending order.
  OrderedJson reply = OrderedJson::object();
  reply["content"] = route->content;
  reply["domain"] = domain;
  reply["versions"] = routeVersionsJSON(mapRouteVersions(*versions));
  writeJSON(w, 200, reply);
}

namespace {

// The snapshot `name` of the domain's route file. While the managed
// directory is unknown no snapshot can exist; the name is still checked
// first, as the history itself does.
Result<std::string> readRouteSnapshot(const std::string& path, const std::string& name) {
  if (!path.empty()) return fsutil::ReadVersion(path, name);
  if (name.empty() || name == "." || name == ".." || baseName(name) != name) {
    return Error::msg("版本名无效");
  }
  return Error::msg("版本不存在");
}

}  // namespace

void Server::routeVersion(const HttpRequest& r, HttpResponse& w) {
  const std::string domain = domainParam(r);
  if (domain.empty()) return writeError(w, 400, kInvalidDomain);
  const std::string name = r.param("name");
  std::lock_guard lock(mu);
  Result<std::string> snapshot = readRouteSnapshot(routePath(domain), name);
  if (!snapshot.ok()) return writeError(w, 404, snapshot.error().message());
  writeJSON(w, 200, Json{{"domain", domain}, {"name", name}, {"content", *snapshot}});
}

void Server::rollbackRoute(const HttpRequest& r, HttpResponse& w) {
  const std::string domain = domainParam(r);
  if (domain.empty()) return writeError(w, 400, kInvalidDomain);
  const std::string name = r.param("name");
  std::lock_guard lock(mu);
  const std::string path = routePath(domain);
  Result<std::string> snapshot = readRouteSnapshot(path, name);
  if (!snapshot.ok()) return writeError(w, 404, snapshot.error().message());
  // The replaced content becomes the newest snapshot, so a rollback can be
  // rolled back in turn.
  if (Error e = applyRouteContent(path, *snapshot); !e.ok()) return writeError(w, 502, e.message());
  if (Error e = reloadRouteConfig(); !e.ok()) return writeError(w, 502, e.message());
  writeJSON(w, 200, Json{{"ok", true}, {"domain", domain}, {"name", name}});
}

}  // namespace vesk::agent
