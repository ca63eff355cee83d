// Sites as a visitor sees them. A small upstream runs inside the box
// (upstream.py: it answers with the request's path and headers), the real
// nginx serves the agent's route files on ports 80 and 443, and requests
// reach it with the site's name resolved to 127.0.0.1. SiteTest gives each
// test one upstream, one nginx and one agent that manages conf.d.
//
// Single-threaded, like the tests that use it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/support/box.h"

namespace vesk::e2e {

inline constexpr int kUpstreamPort = 8081;
inline constexpr const char* kUpstream = "127.0.0.1:8081";
inline constexpr const char* kConfD = "/etc/nginx/conf.d";
inline constexpr const char* kCertsDir = "/var/lib/vesk-agent/certs";
inline constexpr const char* kManagedHeader = "# Managed by vesk-agent. Do not edit.\n";

// Starts upstream.py on the port and waits until it accepts connections.
void startUpstream(int port = kUpstreamPort);

// A self-signed certificate for domain: dir/fullchain.pem, dir/privkey.pem.
void makeCertificate(const std::string& domain, const std::string& dir);

struct Visit {
  std::string path = "/";
  bool https = false;  // port 443, any certificate accepted
  std::vector<std::string> headers;
};

// One request through nginx for the site domain.
HttpResult visit(const std::string& domain, const Visit& v = {});
// Repeats the visit until done(result) holds or 10 s have passed, and
// returns the last result. A reload takes a moment to reach new
// connections: once one answer holds, it waits until nginx's old worker
// has stopped taking connections and asks once more.
HttpResult visitUntil(const std::string& domain, const std::function<bool(const HttpResult&)>& done,
                      const Visit& v = {});
// The answer came from the upstream (not from nginx's default site).
bool fromUpstream(const HttpResult& r);
// Waits for the given status; with 200, for the upstream's answer.
HttpResult visitExpecting(const std::string& domain, long status, const Visit& v = {});

// "Authorization: Basic ..." for user and password.
std::string basicAuthHeader(const std::string& user, const std::string& password);

// Sends raw bytes to 127.0.0.1:port and returns what came back up to the
// end of the response head (or until the peer closed, or 5 s passed).
std::string rawExchange(int port, const std::string& request);

// The JSON value of a body; an empty object when it is not JSON, so that
// value(key, fallback) still answers.
nlohmann::json parseJson(const std::string& body);

// Runs `nginx -t` with the machine's nginx; true when it passes.
bool nginxAccepts(std::string* output = nullptr);

class SiteTest : public BoxTest {
 protected:
  // Upstream, a logging nginx wrapper on the agent's PATH, nginx with one
  // worker, and the agent with conf.d as its managed directory.
  void SetUp() override;

  HttpResult deploy(const nlohmann::json& request);
  // The route file, its history directory, and the snapshot names in it
  // (sorted, oldest first).
  static std::string routeFile(const std::string& domain);
  static std::string historyDir(const std::string& domain);
  static std::vector<std::string> snapshots(const std::string& domain);
  // The agent's `nginx -s reload` calls since the call log was last cleared.
  static size_t reloadCount();

  Agent agent;
};

}  // namespace vesk::e2e
