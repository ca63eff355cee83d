// The console's description of one reverse-proxy site (the body of
// PUT /api/v1/routes), how it is decoded, and the checks it must pass
// before anything is written: the domain-name rule and the values that go
// verbatim into nginx files.
//
// Thread safety: plain data and stateless functions. The domain pattern is
// compiled once and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http.h"

namespace re2 {
class RE2;
}

namespace vesk::agent {

inline constexpr std::string_view kInvalidJSON = "invalid JSON";
inline constexpr std::string_view kInvalidDomain = "invalid domain";

// One route as the console sends it. Every key is optional; a missing key
// leaves its field at the zero value.
struct routeRequest {
  std::string Domain;                  // "domain"
  std::string Upstream;                // "upstream": written after "http://"
  bool TLS = false;                    // "tls"
  std::string CertDir;                 // "cert_dir"
  bool WebSocket = false;              // "websocket"
  std::int64_t VhostPort = 0;          // "vhost_port": probed after deploying when > 0
  bool RedirectTLS = false;            // "redirect_https"
  std::vector<std::string> AllowIPs;   // "allow_ips"
  std::string BasicAuthUser;           // "basic_auth_user"
  std::vector<std::string> DenyIPs;    // "deny_ips"
  std::string BasicAuthPassword;       // "basic_auth_password"
  bool HTTPSDisabled = false;          // "https_disabled"
  std::string ClientMaxBodySize;       // "client_max_body_size"
  std::string ProxyReadTimeout;        // "proxy_read_timeout"
  bool SecurityHeaders = false;        // "security_headers"
  bool TLS13Only = false;              // "tls13_only"
  std::int64_t RateLimitRate = 0;      // "rate_limit_rate"
  std::int64_t RateLimitBurst = 0;     // "rate_limit_burst"
  std::int64_t ConnLimitMax = 0;       // "conn_limit_max"
  bool ChinaOnly = false;              // "china_only"

  // HTTPS is served exactly when TLS is asked for and not switched off.
  bool tlsEnabled() const { return TLS && !HTTPSDisabled; }
};

// Decodes the request body into req with the shared body decoder. False
// means: answer 400 "invalid JSON".
bool decodeRouteRequest(const platform::HttpRequest& r, routeRequest& req);

// The form of a domain every later step uses: surrounding white space
// removed, ASCII letters lower-cased.
std::string normalizeDomain(std::string_view domain);

// Two or more dot-joined labels of 1 to 63 ASCII letters, digits and
// hyphens, no label starting or ending with a hyphen.
const re2::RE2& domainPattern();

// The domain-name rule, for a value already trimmed and lower-cased: not
// empty, at most 253 bytes, no "..", ASCII only and a full match of
// domainPattern().
bool validDomain(std::string_view value);

// Success when req may be deployed; otherwise the message the deploy
// handler sends back with 400. Checks, first failure wins: the domain, the
// upstream, an absolute certificate directory when TLS is asked for, the
// values written verbatim into the site file (one message per field), and
// a basic-auth user name that fits an htpasswd line.
Error validateRoute(const routeRequest& req);

}  // namespace vesk::agent
