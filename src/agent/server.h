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
#include <vector>

#include "base/error.h"
#include "platform/http.h"
#include "platform/http_server.h"

namespace vesk::agent {

inline constexpr const char* kServiceName = "vesk-agent";
inline constexpr const char* kVersion = "0.14.1";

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
  std::string stateDir = "/var/lib/vesk-agent";  // limits, basicauth, geo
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

  // ---- route building blocks (validate.cpp, render.cpp, limits.cpp, basicauth.cpp)
  // (routes section: declarations are added here)

  std::mutex mu;  // serialises every change of managed state

 private:
  // (nginx private section)

  // (routes private section)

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
