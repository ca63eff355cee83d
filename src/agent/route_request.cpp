#include "agent/route_request.h"

#include <re2/re2.h>

#include "agent/json.h"
#include "base/strings.h"

namespace vesk::agent {

namespace {

// Characters that would end or split an nginx directive (or open a quoted
// string) if they reached a value written verbatim into a site file.
constexpr std::string_view kUnsafeDirectiveChars = " \t\r\n;'\"";

bool hasUnsafeDirectiveChar(std::string_view value) {
  return value.find_first_of(kUnsafeDirectiveChars) != std::string_view::npos;
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// An htpasswd line is "user:hash\n": a ":" in the name moves the split
// point, a line end adds lines. Control characters (C0, DEL and, in UTF-8,
// C1) have no place in a user name at all.
bool fitsHtpasswdUser(std::string_view user) {
  for (size_t i = 0; i < user.size(); ++i) {
    auto c = static_cast<unsigned char>(user[i]);
    if (c == ':' || c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < user.size()) {
      auto next = static_cast<unsigned char>(user[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

bool decodeRouteRequest(const platform::HttpRequest& r, routeRequest& req) {
  JsonFields fields;
  fields.field("domain", &req.Domain)
      .field("upstream", &req.Upstream)
      .field("tls", &req.TLS)
      .field("cert_dir", &req.CertDir)
      .field("websocket", &req.WebSocket)
      .field("vhost_port", &req.VhostPort)
      .field("redirect_https", &req.RedirectTLS)
      .field("allow_ips", &req.AllowIPs)
      .field("basic_auth_user", &req.BasicAuthUser)
      .field("deny_ips", &req.DenyIPs)
      .field("basic_auth_password", &req.BasicAuthPassword)
      .field("https_disabled", &req.HTTPSDisabled)
      .field("client_max_body_size", &req.ClientMaxBodySize)
      .field("proxy_read_timeout", &req.ProxyReadTimeout)
      .field("security_headers", &req.SecurityHeaders)
      .field("tls13_only", &req.TLS13Only)
      .field("rate_limit_rate", &req.RateLimitRate)
      .field("rate_limit_burst", &req.RateLimitBurst)
      .field("conn_limit_max", &req.ConnLimitMax)
      .field("china_only", &req.ChinaOnly);
  return decodeBody(r, fields);
}

std::string normalizeDomain(std::string_view domain) { return toLowerAscii(trimSpace(domain)); }

const re2::RE2& domainPattern() {
  static const re2::RE2 pattern(
      R"(^(?i:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)(?:\.(?i:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?))+$)");
  return pattern;
}

bool validDomain(std::string_view value) {
  if (value.empty() || value.size() > 253) return false;
  if (value.find("..") != std::string_view::npos) return false;
  // Case-insensitive matching in UTF-8 also lets the Kelvin sign stand for
  // "k" and the long s for "s"; a host name is ASCII only.
  if (!isAscii(value)) return false;
  return re2::RE2::FullMatch(re2::StringPiece(value.data(), value.size()), domainPattern());
}

Error validateRoute(const routeRequest& req) {
  if (!validDomain(normalizeDomain(req.Domain))) return Error::msg(std::string(kInvalidDomain));

  if (isBlank(req.Upstream) || hasUnsafeDirectiveChar(req.Upstream)) {
    return Error::msg("invalid upstream");
  }

  const bool certDirGiven = req.TLS && !isBlank(req.CertDir);
  if (certDirGiven && req.CertDir[0] != '/') {
    return Error::msg("certificate directory must be absolute");
  }

  if (hasUnsafeDirectiveChar(trimSpace(req.ClientMaxBodySize))) {
    return Error::msg("invalid client_max_body_size");
  }
  if (hasUnsafeDirectiveChar(trimSpace(req.ProxyReadTimeout))) {
    return Error::msg("invalid proxy_read_timeout");
  }
  for (const std::string& entry : req.AllowIPs) {
    if (hasUnsafeDirectiveChar(trimSpace(entry))) return Error::msg("invalid allow_ips");
  }
  for (const std::string& entry : req.DenyIPs) {
    if (hasUnsafeDirectiveChar(trimSpace(entry))) return Error::msg("invalid deny_ips");
  }
  if (certDirGiven && hasUnsafeDirectiveChar(req.CertDir)) return Error::msg("invalid cert_dir");

  if (!fitsHtpasswdUser(trimSpace(req.BasicAuthUser))) {
    return Error::msg("invalid basic_auth_user");
  }
  return {};
}

}  // namespace vesk::agent
