/*
 * Builds and runs the agent's one Server. NewServer fills blank settings with defaults, checks the
 * listen address with splitHostPort and isLoopbackHost, creates the configured directories, then
 * builds the Server and starts the background resolution of the nginx directory. The managed nginx
 * directory is copied from the settings at construction and then read and written only under
 * confDirMu_. ListenAndServe binds first, then serves until the stop token fires. envOr and
 * envBool read the environment for the caller.
 */
#include "agent/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"
#include "platform/http_server.h"

namespace vesk::agent {

namespace {

// Splits "host:port" by the usual rules (brackets around IPv6 literals, a
// port required), with the texts operators know from other tools.
Error splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  // An empty input gets the bare reason; any other is quoted before it.
  auto addrError = [&](const char* why) {
    if (hostport.empty()) return Error::msg(why);
    return Error::msg("address " + hostport + ": " + why);
  };
  const char* missingPort = "missing port in address";
  const char* tooManyColons = "too many colons in address";
  // The last colon starts the port: in "[::1]:7700" it is at index 5, ']' is at 4, so end + 1 ==
  // i, host is "::1" and port is "7700".
  size_t i = hostport.rfind(':');
  if (i == std::string::npos) return addrError(missingPort);
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return addrError("missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(missingPort);
    // Text between ']' and the last colon: "[::1]:1:80" is too many colons, "[::1]x:80" a missing
    // port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(tooManyColons);
      return addrError(missingPort);
    }
    host = hostport.substr(1, end - 1);
    // j and k start the stray-bracket scans just past the brackets already matched, so only extra
    // ones are reported.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An unbracketed IPv6 literal such as "::1:80" leaves ':' in the host and is refused.
    if (host.find(':') != std::string::npos) return addrError(tooManyColons);
  }
  if (hostport.find('[', j) != std::string::npos) return addrError("unexpected '[' in address");
  if (hostport.find(']', k) != std::string::npos) return addrError("unexpected ']' in address");
  port = hostport.substr(i + 1);
  return {};
}

// Brackets are stripped so "[::1]" and "::1" give the same answer.
bool isLoopbackHost(std::string host) {
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (equalFoldAscii(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // For a v4-mapped address the IPv4 part sits in bytes 12 to 15, so byte 12 is its first octet.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

std::string envOr(const char* key, const std::string& fallback) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

bool envBool(const char* key) {
  const char* raw = std::getenv(key);
  if (raw == nullptr) return false;
  std::string value = toLowerAscii(trimSpace(raw));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

Result<bool> validateListenAddr(const std::string& addr, bool allowRemote) {
  std::string host, port;
  Error e = splitHostPort(trimmed(addr), host, port);
  if (!e.ok()) return e.wrap("Agent 监听地址无效: ");
  bool loopback = isLoopbackHost(host);
  // With remote listening allowed a non-loopback host is accepted and reported as false rather
  // than refused.
  if (loopback || allowRemote) return loopback;
  return Error::msg("检测到 Agent 将监听非回环地址 " + addr +
                    "；默认安全模式只监听 127.0.0.1:7700。如确认需要远程监听，请设置 "
                    "VESK_AGENT_ALLOW_REMOTE=1");
}

Result<std::unique_ptr<Server>> NewServer(Config cfg, HostPaths paths) {
  if (isBlank(cfg.ListenAddr)) cfg.ListenAddr = kDefaultListenAddr;
  Result<bool> loopback = validateListenAddr(cfg.ListenAddr, cfg.AllowRemote);
  if (!loopback.ok()) return loopback.error();

  // A blank-only directory becomes "", so the preload sees it as unknown and detects one.
  if (isBlank(cfg.NginxConfDir)) cfg.NginxConfDir.clear();
  if (isBlank(cfg.NginxBinary)) cfg.NginxBinary = "nginx";
  if (isBlank(cfg.CertsDir)) cfg.CertsDir = kDefaultCertsDir;
  if (isBlank(cfg.FrpsConfigPath)) cfg.FrpsConfigPath = kDefaultFrpsConfig;
  if (isBlank(cfg.FrpsBinary)) {
    cfg.FrpsBinary = std::string(kFrpsInstallDir) + "frps";
  } else if (!startsWith(cfg.FrpsBinary, "/")) {
    // The installer writes frps to one fixed place; a relative name only
    // says which file name to use there.
    cfg.FrpsBinary = kFrpsInstallDir + baseName(cfg.FrpsBinary);
  }
  if (isBlank(cfg.DataDir)) cfg.DataDir = kDefaultDataDir;
  if (isBlank(cfg.Token)) return Error::msg("agent token is required");

  for (const std::string* dir : {&cfg.NginxConfDir, &cfg.CertsDir, &cfg.DataDir}) {
    if (isBlank(*dir)) continue;
    Error e = makeDirAll(*dir, 0750);
    if (!e.ok()) return e.wrap("create agent directory: ");
  }

  // The preload starts only once the Server exists; the destructor joins it.
  auto server = std::make_unique<Server>(std::move(cfg), *loopback, std::move(paths));
  server->preloadNginxConfDir();
  return server;
}

Server::Server(Config cfg, bool listenLoopback, HostPaths paths)
    : cfg_(std::move(cfg)), listenLoopback_(listenLoopback), paths_(std::move(paths)) {
  nginxConfDir_ = cfg_.NginxConfDir;
}

Server::~Server() { joinNginxConfDirPreload(); }

std::string Server::nginxConfDir() const {
  std::lock_guard lock(confDirMu_);
  return nginxConfDir_;
}

void Server::setNginxConfDir(std::string dir) {
  std::lock_guard lock(confDirMu_);
  nginxConfDir_ = std::move(dir);
}

Error Server::ListenAndServe(std::stop_token stop) {
  platform::HttpServer http(platform::HttpServerOptions{}, Handler());
  Error e = http.listen(cfg_.ListenAddr);
  if (!e.ok()) return e;
  // The graceful stop: no new connections, idle ones closed, running
  // requests given up to five seconds.
  std::stop_callback onStop(stop, [&http] { http.shutdown(); });
  return http.serve();
}

}  // namespace vesk::agent
