// Deploying, listing, reading and deleting reverse-proxy routes.
#include "agent/routes.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "agent/atomic_write.h"
#include "agent/json.h"
#include "agent/nginx.h"
#include "agent/render.h"
#include "agent/route_request.h"
#include "agent/server.h"
#include "base/files.h"
#include "base/strings.h"
#include "fsutil/fsutil.h"
#include "platform/curl.h"
#include "platform/process.h"

namespace vesk::agent {

using platform::HttpRequest;
using platform::HttpResponse;

namespace {

constexpr mode_t kRouteFileMode = 0640;
constexpr std::string_view kDumpFileHeader = "# configuration file ";
constexpr long kProbeTimeoutMs = 5000;
constexpr size_t kProbeBodyLimit = 200;

// The domain from the path, trimmed and lower-cased; "" when it is no
// valid domain name.
std::string domainParam(const HttpRequest& r) {
  std::string domain = normalizeDomain(r.param("domain"));
  return validDomain(domain) ? domain : std::string();
}

bool sameFile(const std::string& a, const std::string& b) {
  if (cleanPath(a) == cleanPath(b)) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Older copies of the route that nginx still loads from another directory
// (for instance after the managed directory changed) would duplicate its
// server block. Only files that carry the agent's header are removed, and
// never the route file itself, however nginx spells its path.
void removeStrayRouteCopies(const std::string& nginx, const std::string& path,
                            const std::string& domain) {
  platform::RunResult dump = platform::runProgram({nginx, "-T"});
  if (!dump.error.ok()) return;
  const std::string fileName =
      std::string(kRouteFilePrefix) + domain + std::string(kRouteFileSuffix);
  for (const std::string& p : dumpedConfigFiles(dump.output)) {
    if (p == path || baseName(p) != fileName || sameFile(p, path)) continue;
    Result<std::string> content = readFile(p);
    if (!content.ok() || !startsWith(*content, kManagedFileMark)) continue;
    (void)::unlink(p.c_str());
  }
}


// Collects the first bytes of the body; once it has them it stops the
// transfer, which libcurl then reports as a write error.
struct ProbeBody {
  std::string bytes;
  bool full = false;
};

size_t collectProbeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* body = static_cast<ProbeBody*>(userdata);
  const size_t n = size * count;
  const size_t room = kProbeBodyLimit - body->bytes.size();
  body->bytes.append(data, std::min(n, room));
  if (body->bytes.size() < kProbeBodyLimit) return n;
  body->full = true;
  return n == room ? n : 0;  // 0 aborts the transfer
}

}  // namespace

std::optional<std::string> routeFileDomain(std::string_view name, bool isDir) {
  if (isDir || !startsWith(name, kRouteFilePrefix) || !endsWith(name, kRouteFileSuffix)) {
    return std::nullopt;
  }
  return std::string(name.substr(kRouteFilePrefix.size(),
                                 name.size() - kRouteFilePrefix.size() - kRouteFileSuffix.size()));
}

OrderedJson routeListJSON(const std::vector<routeListItem>& items) {
  OrderedJson out = OrderedJson::array();
  for (const routeListItem& item : items) {
    OrderedJson row = OrderedJson::object();
    row["domain"] = item.Domain;
    row["file_exists"] = item.FileExists;
    row["syntax_ok"] = item.SyntaxOK;
    row["loaded"] = item.Loaded;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> dumpedConfigFiles(std::string_view dump) {
  std::vector<std::string> files;
  size_t start = 0;
  while (start <= dump.size()) {
    size_t end = dump.find('\n', start);
    if (end == std::string_view::npos) end = dump.size();
    std::string_view line = trimSpace(dump.substr(start, end - start));
    if (startsWith(line, kDumpFileHeader)) {
      std::string_view p = trimSpace(line.substr(kDumpFileHeader.size()));
      if (endsWith(p, ":")) p.remove_suffix(1);
      files.emplace_back(p);
    }
    start = end + 1;
  }
  return files;
}

std::vector<bool> occurrencesIn(std::string_view text, const std::vector<std::string>& needles) {
  std::vector<bool> found(needles.size(), false);
  if (needles.empty()) return found;
  // The longest prefix all needles share.
  std::string_view prefix = needles.front();
  for (const std::string& n : needles) {
    size_t i = 0;
    while (i < prefix.size() && i < n.size() && prefix[i] == n[i]) ++i;
    prefix = prefix.substr(0, i);
  }
  if (prefix.empty()) {
    for (size_t i = 0; i < needles.size(); ++i) found[i] = text.find(needles[i]) != std::string_view::npos;
    return found;
  }
  // At each occurrence of the shared prefix, look up the text that follows
  // it for every distinct needle length.
  std::unordered_map<std::string_view, std::vector<size_t>> byText;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < needles.size(); ++i) {
    byText[needles[i]].push_back(i);
    lengths.push_back(needles[i].size());
  }
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  size_t remaining = byText.size();
  for (size_t at = text.find(prefix); at != std::string_view::npos && remaining > 0;
       at = text.find(prefix, at + 1)) {
    for (size_t len : lengths) {
      if (at + len > text.size()) break;
      auto hit = byText.find(text.substr(at, len));
      if (hit == byText.end() || found[hit->second.front()]) continue;
      for (size_t i : hit->second) found[i] = true;
      --remaining;
    }
  }
  return found;
}

std::string Server::routePath(const std::string& domain) const {
  std::string dir = nginxConfDir();
  if (isBlank(dir)) return "";
  return joinPath(dir, std::string(kRouteFilePrefix) + domain + std::string(kRouteFileSuffix));
}

std::optional<Server::deployedRoute> Server::readDeployedRoute(const std::string& domain) const {
  // While the managed directory is unknown no route is deployed.
  std::string path = routePath(domain);
  if (path.empty()) return std::nullopt;
  Result<std::string> content = readFile(path);
  if (!content.ok()) return std::nullopt;
  return deployedRoute{std::move(path), std::move(content).value()};
}

std::vector<std::string> Server::routeNames() const {
  std::vector<std::string> names;
  std::string dir = nginxConfDir();
  if (isBlank(dir)) return names;
  std::optional<std::vector<confDirEntry>> entries = listConfDir(dir);
  if (!entries) return names;
  for (const confDirEntry& e : *entries) {
    if (std::optional<std::string> domain = routeFileDomain(e.name, e.isDir)) {
      names.push_back(std::move(*domain));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<routeListItem> Server::routeDetails() const {
  std::vector<routeListItem> items;
  std::string dir = nginxConfDir();
  if (isBlank(dir)) return items;
  std::optional<std::vector<confDirEntry>> entries = listConfDir(dir);
  if (!entries) return items;
  std::vector<std::string> paths;
  for (const confDirEntry& e : *entries) {
    if (std::optional<std::string> domain = routeFileDomain(e.name, e.isDir)) {
      items.push_back(routeListItem{std::move(*domain)});
      paths.push_back(joinPath(dir, e.name));
    }
  }
  if (items.empty()) return items;

  const std::string nginx = nginxPath();
  if (!nginx.empty()) {
    platform::RunResult dump = platform::runProgram({nginx, "-T"});
    if (dump.error.ok()) {
      std::vector<bool> loaded = occurrencesIn(dump.output, paths);
      for (size_t i = 0; i < items.size(); ++i) {
        items[i].SyntaxOK = true;
        items[i].Loaded = loaded[i];
      }
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const routeListItem& a, const routeListItem& b) { return a.Domain < b.Domain; });
  return items;
}

Error Server::applyRouteContent(const std::string& path, std::string_view content) {
  Result<std::string> previous = readFile(path);
  Result<std::string> snapshot = fsutil::BackupVersioned(path, kRouteVersionsKept);
  if (!snapshot.ok()) return snapshot.error();
  Error e = atomicWrite(path, content, kRouteFileMode);
  if (!e.ok()) return e;
  Error rejected = validateRouteConfig();
  if (rejected.ok()) return {};
  // nginx keeps running its previous configuration; the files on disk go
  // back to what it accepted.
  if (previous.ok()) {
    (void)atomicWrite(path, *previous, kRouteFileMode);
  } else {
    (void)::unlink(path.c_str());
  }
  return rejected.wrap(kConfigRejected);
}

Error Server::writeRoute(const routeRequest& req) {
  if (isBlank(nginxConfDir())) {
    Result<std::string> dir = detectNginxConfDir(cfg().NginxBinary);
    if (!dir.ok()) return dir.error();
    setNginxConfDir(*dir);
  }

  const std::string certDir =
      isBlank(req.CertDir) ? joinPath(cfg().CertsDir, req.Domain) : req.CertDir;

  if (req.ChinaOnly) {
    struct stat st {};
    if (::stat(chinaListPath().c_str(), &st) != 0) return Error::msg(std::string(kChinaListMissing));
  }

  Result<std::string> site = nginxRoute(certDir, req);
  if (!site.ok()) return site.error();

  const std::string path = routePath(req.Domain);

  const std::string nginx = nginxPath();
  if (!nginx.empty()) removeStrayRouteCopies(nginx, path, req.Domain);

  // Both limit files as they are now, so that they come back together with
  // the previous site file: a restored site may name zones that the new
  // include no longer declares.
  Result<limitFilesSnapshot> limitsBefore = snapshotLimitFiles();
  if (!limitsBefore.ok()) return limitsBefore.error();
  Error e = applyLimitState(req);
  if (!e.ok()) return e;

  e = applyRouteContent(path, *site);
  if (!e.ok()) {
    (void)restoreLimitFiles(*limitsBefore);
    return e;
  }
  // The reload after a route change (`nginx -s reload` unless replaced).
  return reloadRouteConfig();
}

vhostProbeResult Server::probeVhost(int64_t port, const std::string& host) const {
  vhostProbeResult result;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto fail = [&](std::string_view why) {
    result.status = 0;
    result.snippet = "GET " + url + ": " + std::string(why);
    return result;
  };

  std::string loadError;
  const platform::CurlApi* c = platform::curlApi(&loadError);
  if (c == nullptr) return fail(loadError);
  std::unique_ptr<CURL, void (*)(CURL*)> curl(c->easy_init(), c->easy_cleanup);
  if (!curl) return fail("cannot create an HTTP client");
  // Host names the site; "Accept:" drops curl's own default header.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      c->slist_append(nullptr, ("Host: " + host).c_str()), c->slist_free_all);
  if (!headers || c->slist_append(headers.get(), "Accept:") == nullptr) {
    return fail("cannot build the request headers");
  }

  ProbeBody body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  c->easy_setopt(h, CURLOPT_URL, url.c_str());
  c->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  c->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  c->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  c->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c->easy_setopt(h, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
  c->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c->easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from the environment
  c->easy_setopt(h, CURLOPT_WRITEFUNCTION, collectProbeBody);
  c->easy_setopt(h, CURLOPT_WRITEDATA, &body);
  c->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = c->easy_perform(h);
  long status = 0;
  c->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A response arrived: errors while reading its body do not matter, and
  // stopping after the first 200 bytes is the plan.
  if (status > 0) {
    result.status = status;
    result.snippet = trimmed(body.bytes);
    return result;
  }
  return fail(errbuf[0] != '\0' ? std::string_view(errbuf) : c->easy_strerror(rc));
}

void Server::routes(const HttpRequest&, HttpResponse& w) {
  writeJSON(w, 200, routeListJSON(routeDetails()));
}

void Server::putRoute(const HttpRequest& r, HttpResponse& w) {
  routeRequest req;
  if (!decodeRouteRequest(r, req)) return writeError(w, 400, kInvalidJSON);
  req.Domain = normalizeDomain(req.Domain);
  if (Error invalid = validateRoute(req); !invalid.ok()) {
    return writeError(w, 400, invalid.message());
  }
  if (probeNginx().Missing) return writeError(w, 502, kNginxMissingForRoute);

  std::lock_guard lock(mu);
  // A password generated here is shown once, in this reply.
  std::string generated;
  const std::string user = trimmed(req.BasicAuthUser);
  if (!user.empty() && isBlank(req.BasicAuthPassword)) {
    Result<std::string> secret = ensureBasicAuthSecret(req.Domain, user);
    if (!secret.ok()) return writeError(w, 502, secret.error().message());
    generated = std::move(secret).value();
  }

  // Workers of the configuration before this deployment, which the local
  // probe must not reach.
  std::vector<int> oldWorkers;
  if (req.VhostPort > 0) oldWorkers = acceptingNginxWorkers(paths().proc);

  if (Error failed = writeRoute(req); !failed.ok()) {
    // Nobody has seen that password: the credentials go with the failed
    // deployment, whatever step failed (the reload included).
    if (!generated.empty()) (void)::unlink(basicAuthFilePath(req.Domain).c_str());
    return writeError(w, 502, failed.message());
  }

  Json reply = {{"ok", true}, {"domain", req.Domain}, {"websocket", req.WebSocket}};
  if (!generated.empty()) {
    reply["basic_auth_user"] = user;
    reply["basic_auth_password"] = generated;
  }
  if (req.VhostPort > 0) {
    waitForOldNginxWorkers(paths().proc, oldWorkers,
                           std::chrono::steady_clock::now() + std::chrono::seconds(3));
    vhostProbeResult probe = probeVhost(req.VhostPort, req.Domain);
    reply["probe_status"] = probe.status;
    reply["probe_ok"] = probe.status >= 200 && probe.status <= 399;
    reply["probe_notfound"] = probe.status == 404;
    reply["probe_body_snip"] = probe.snippet;
  }
  writeJSON(w, 200, reply);
}

void Server::routeConf(const HttpRequest& r, HttpResponse& w) {
  const std::string domain = domainParam(r);
  if (domain.empty()) return writeError(w, 400, kInvalidDomain);
  std::lock_guard lock(mu);
  std::optional<deployedRoute> route = readDeployedRoute(domain);
  if (!route) return writeError(w, 404, kNotDeployed);
  writeJSON(w, 200, Json{{"domain", domain}, {"content", route->content}});
}

void Server::deleteRoute(const HttpRequest& r, HttpResponse& w) {
  const std::string domain = domainParam(r);
  if (domain.empty()) return writeError(w, 400, kInvalidDomain);
  std::lock_guard lock(mu);
  if (Error e = clearLimitState(domain); !e.ok()) return writeError(w, 502, e.message());
  // While the managed directory is unknown there is no route file to remove.
  if (const std::string path = routePath(domain); !path.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return writeError(w, 502, Error::fromErrno("remove", path, errno).message());
    }
    std::error_code ignored;
    std::filesystem::remove_all(fsutil::VersionsDir(path), ignored);
  }
  if (Error e = reloadRouteConfig(); !e.ok()) return writeError(w, 502, e.message());
  writeJSON(w, 200, Json{{"ok", true}, {"domain", domain}});
}

}  // namespace vesk::agent
