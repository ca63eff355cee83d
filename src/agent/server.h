// The one agent object. Every API handler is a method of Server; the
// handlers of each area live in their own source file (routes.cpp,
// nginx.cpp, ...). One Server lives for the whole process and is shared by
// every request thread.
//
// Locks: `mu` serialises every change of managed state and is taken before
// `nginxStatusMu`; `metricsMu` is never held with either. The managed nginx
// directory has its own small lock so readers never wait for `mu`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/nginx.h"
#include "agent/limits.h"
#include "agent/route_request.h"
#include "agent/routes.h"
#include "base/error.h"
#include "platform/http.h"
#include "platform/http_server.h"

namespace vesk::agent {

inline constexpr const char* kServiceName = "vesk-agent";
inline constexpr const char* kVersion = "0.14.1";

// Built-in defaults of the settings.
inline constexpr const char* kDefaultListenAddr = "127.0.0.1:7700";
inline constexpr const char* kDefaultDataDir = "/var/lib/vesk-agent";
inline constexpr const char* kDefaultCertsDir = "/var/lib/vesk-agent/certs";
inline constexpr const char* kDefaultFrpsConfig = "/etc/frp/frps.toml";
inline constexpr const char* kFrpsInstallDir = "/usr/local/bin/";

// The agent's settings, fixed after start-up except NginxConfDir, which
// lives in Server (see nginxConfDir()) once the server is built.
struct Config {
  std::string ListenAddr;
  bool AllowRemote = false;
  std::string Token;  // compared exactly as given, never trimmed
  std::string NginxConfDir;
  std::string NginxBinary;
  std::string CertsDir;
  std::string FrpsConfigPath;
  std::string FrpsBinary;
  std::string DataDir;
};

// Fixed places on the host. The binary always uses these defaults; the
// in-process tests point them into a temporary directory.
struct HostPaths {
  std::string stateDir = kDefaultDataDir;  // limits, basicauth, geo: whatever DataDir is
  std::string tlsDir = "/etc/vesk-agent/tls";
  std::string frpsUnit = "/etc/systemd/system/frps.service";
  std::string proc = "/proc";
  std::vector<std::string> nginxInstallPaths = {
      "/www/server/nginx/sbin/nginx", "/usr/local/nginx/sbin/nginx", "/usr/sbin/nginx"};
  std::vector<std::string> nginxSweepDirs = {"/etc/nginx/sites-enabled", "/etc/nginx/conf.d",
                                             "/etc/nginx"};
};

class Server;
using HandlerMethod = void (Server::*)(const platform::HttpRequest&, platform::HttpResponse&);

// One row of the route table.
struct agentRoute {
  std::string Method;
  std::string Pattern;
  HandlerMethod Handler;
  int64_t bodyCap = -1;    // largest body the handler reads; -1: none
  bool runInline = false;  // never blocks: answered on the I/O thread
};

class Server {
 public:
  Server(Config cfg, bool listenLoopback, HostPaths paths);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Config& cfg() const { return cfg_; }
  const HostPaths& paths() const { return paths_; }
  bool listenLoopback() const { return listenLoopback_; }

  // The managed nginx directory: a whole value, read without waiting for
  // `mu`. Written only while `mu` is held.
  std::string nginxConfDir() const;
  void setNginxConfDir(std::string dir);

  // Serves the API on cfg().ListenAddr until stop is requested; then
  // returns the transport's "closed" error after the graceful stop.
  Error ListenAndServe(std::stop_token stop);

  // The route table and the request handler built from it (router.cpp).
  std::vector<agentRoute> agentRoutes() const;
  platform::HttpRouter Handler();

  // ---- router.cpp
  void ping(const platform::HttpRequest& r, platform::HttpResponse& w);

  // ---- nginx discovery, probe and control (nginx.cpp, nginxdir.cpp)
  void preloadNginxConfDir();
  // (nginx section: declarations are added here)

  // The executable to run: the configured one, the usual install paths, then
  // a running nginx process; "" when none is found.
  std::string nginxPath() const;
  // The cached probe (at most 30 seconds old) or a fresh one. Takes
  // nginxStatusMu for the whole probe, so concurrent callers share one run.
  nginxProbe probeNginx();
  // Drops the cache; the next probeNginx runs nginx again.
  void invalidateNginxProbe();
  // Sweeps old-style history directories out of the managed directory, then
  // runs `nginx -t`.
  Error validateNginx();
  // `nginx -s reload`.
  Error reloadNginx();
  // The test and the reload used after route changes (or their
  // replacements, when set).
  Error validateRouteConfig();
  Error reloadRouteConfig();

  // The configured managed directory, else a detected one, which is then
  // stored, created and recorded in the data directory. Takes `mu` only to
  // read and to store the directory.
  Result<std::string> resolveNginxConfDir();
  // Finds the directory whose files nginx really loads by proving each
  // candidate with a probe server block. `binary` is the executable hint.
  // Detections never overlap: callers may hold `mu`, and a detection never
  // waits for `mu`.
  Result<std::string> detectNginxConfDir(const std::string& binary);

  // The probe cache. nginxStatusMu is taken after `mu`, never before.
  std::mutex nginxStatusMu;
  // When nginxStatus was taken; empty means there is no cache. A monotonic
  // clock, so wall-clock steps neither keep nor drop a cached probe.
  std::optional<std::chrono::steady_clock::time_point> nginxStatusAt;  // guarded by nginxStatusMu
  nginxProbe nginxStatus;                                              // guarded by nginxStatusMu

  // Replace the configuration test and the reload after route changes. Test
  // seams only: the agent itself never sets them.
  std::function<Error()> validateNginxFn;
  std::function<Error()> reloadNginxFn;

  // ---- route lifecycle (routes.cpp, china.cpp, versions.cpp)
  // Handlers. putRoute, routeConf, deleteRoute, the three version handlers
  // and putChinaCIDR hold `mu` until their reply is written; routes takes
  // no lock.
  void routes(const platform::HttpRequest& r, platform::HttpResponse& w);
  void putRoute(const platform::HttpRequest& r, platform::HttpResponse& w);
  void routeConf(const platform::HttpRequest& r, platform::HttpResponse& w);
  void deleteRoute(const platform::HttpRequest& r, platform::HttpResponse& w);
  void putChinaCIDR(const platform::HttpRequest& r, platform::HttpResponse& w);
  void routeVersions(const platform::HttpRequest& r, platform::HttpResponse& w);
  void routeVersion(const platform::HttpRequest& r, platform::HttpResponse& w);
  void rollbackRoute(const platform::HttpRequest& r, platform::HttpResponse& w);

  // The deployment pipeline for a validated request whose Domain is
  // normalised; the caller holds `mu`. When nginx rejects the site, the
  // previous site file and both limit files come back.
  Error writeRoute(const routeRequest& req);
  // Writes a route file with a snapshot of its previous content and tests
  // the whole configuration; on rejection the previous file comes back (or
  // the new one goes). Does not reload. The caller holds `mu`.
  Error applyRouteContent(const std::string& path, std::string_view content);
  // One GET http://127.0.0.1:PORT/ with the Host header `host`, 5 seconds
  // for the whole exchange, redirects not followed.
  vhostProbeResult probeVhost(int64_t port, const std::string& host) const;
  // The route files of the managed directory with their nginx state, by
  // domain; the deployed domains, sorted. Neither takes `mu`.
  std::vector<routeListItem> routeDetails() const;
  std::vector<std::string> routeNames() const;
  // "<managed dir>/vesk-<domain>.conf"; "" while the directory is unknown.
  std::string routePath(const std::string& domain) const;
  // The deployed route file of `domain` and its text; nullopt when the
  // domain has no route (or the managed directory is still unknown).
  struct deployedRoute {
    std::string path;
    std::string content;
  };
  std::optional<deployedRoute> readDeployedRoute(const std::string& domain) const;
  // "<stateDir>/geo/china.conf" and "<managed dir>/veskagent-china.conf"
  // ("" while the directory is unknown).
  std::string chinaListPath() const;
  std::string chinaGeoFilePath() const;

  // ---- route building blocks (validate.cpp, render.cpp, limits.cpp, basicauth.cpp)
  // (routes section: declarations are added here)

  // The site text of a validated request whose Domain is normalised, for the
  // certificate directory certDir. With a basic-auth user it first writes
  // (user and password given) or keeps/creates (user only) the domain's
  // credentials file, and fails only when that file cannot be written.
  Result<std::string> nginxRoute(const std::string& certDir, const routeRequest& req);

  // The limit state file (state directory) and the limits include (managed
  // nginx directory; "" while that directory is unknown).
  std::string limitsStatePath() const;
  std::string limitsFilePath() const;
  Result<limitState> readLimitState() const;
  // Writes the state file, then the include (removed when no domain has
  // limits; left alone while the managed directory is unknown).
  Error writeLimitState(const limitState& state);
  // Records the limits of one request (or forgets them when it has none) and
  // rewrites both files. A damaged state file is never overwritten.
  Error applyLimitState(const routeRequest& req);
  // Forgets one domain's limits; writes nothing when it had none.
  Error clearLimitState(const std::string& domain);
  // Both limit files as they are now, taken before applyLimitState, and
  // their exact restoration (a file that did not exist is removed again)
  // when nginx rejects the change.
  Result<limitFilesSnapshot> snapshotLimitFiles() const;
  Error restoreLimitFiles(const limitFilesSnapshot& snapshot);

  // The credentials file of a domain: <stateDir>/basicauth/<domain>.htpasswd.
  std::string basicAuthFilePath(const std::string& domain) const;
  // Replaces the domain's credentials file with user and a freshly salted
  // hash of password.
  Error writeBasicAuthSecret(const std::string& domain, const std::string& user,
                             const std::string& password);
  // Keeps a non-empty credentials file (""), or creates one with a generated
  // 16-hex-digit password and returns that password.
  Result<std::string> ensureBasicAuthSecret(const std::string& domain, const std::string& user);
  // For the end of the process: waits (until the deadline) for a running
  // directory detection to finish, then keeps any new one from starting, so
  // that exiting never leaves a probe file behind. False on time-out.
  bool holdDetections(std::chrono::steady_clock::time_point deadline);

  // Test seam: the `nginx -T` text from which the credentials' group (nginx's
  // worker user) is learnt. Unset, nginx itself is run. Set before serving.
  std::function<std::string()> nginxDumpFn;

  std::mutex mu;  // serialises every change of managed state

 private:
  // (nginx private section)
  // Waits for the background resolution started by preloadNginxConfDir.
  void joinNginxConfDirPreload();

  std::mutex detectMu_;         // held for a whole detection; taken after `mu`
  std::thread preloadThread_;   // the background resolution; joined on destruction

  // (routes private section)
  // nginx -T output for the worker user ("" when nginx cannot tell).
  std::string nginxDumpForWorkerUser() const;
  // Writes a credentials line, giving the file and its directories the group
  // of nginx's workers.
  Error storeBasicAuthLine(const std::string& domain, const std::string& line);

  Config cfg_;
  bool listenLoopback_ = false;
  HostPaths paths_;

  mutable std::mutex confDirMu_;
  std::string nginxConfDir_;  // guarded by confDirMu_
};

// Builds the server: defaults, the listen-address rule, the agent's
// directories, then the background resolution of the nginx directory.
Result<std::unique_ptr<Server>> NewServer(Config cfg, HostPaths paths = HostPaths());

// The listen-address rule: whether the host is a loopback host, or the
// refusal of a non-loopback address when remote listening is not allowed.
Result<bool> validateListenAddr(const std::string& addr, bool allowRemote);

// Reads the environment variable, else the fallback (an empty value counts
// as unset).
std::string envOr(const char* key, const std::string& fallback);
// True exactly for "1", "on", "yes" and "true", ignoring case and blanks.
bool envBool(const char* key);

}  // namespace vesk::agent
