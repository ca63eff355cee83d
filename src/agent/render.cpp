/*
 * Builds the text of a route's nginx site file, and through Server::nginxRoute prepares the
 * credentials file it may name. renderRoute appends fixed directives and nginxtmpl fragments to
 * one string that begins with the managed header, so the file counts as the agent's own.
 * nginxRoute handles credentials first, and any failure there returns before anything is rendered.
 */
#include "agent/render.h"

#include "agent/server.h"
#include "base/files.h"
#include "base/strings.h"
#include "nginxtmpl/nginxtmpl.h"

namespace vesk::agent {

namespace {

// Eight spaces: the indent passed to each nginxtmpl fragment rendered inside the location block.
constexpr std::string_view kLocationIndent = "        ";
// Answers 403 to clients outside the mainland-China list; the variable is
// defined by the China include.
constexpr std::string_view kChinaLine = "        if ($vesk_china_client = 0) { return 403; }\n";
constexpr std::string_view kZonePrefix = "vesk";

}  // namespace

std::string sslDirectives(const std::string& certDir, bool tls13Only) {
  nginxtmpl::TLSConfig cfg;
  cfg.CertPath = joinPath(certDir, "fullchain.pem");
  cfg.KeyPath = joinPath(certDir, "privkey.pem");
  cfg.TLS13Only = tls13Only;
  return nginxtmpl::SSLDirectives(cfg);
}

std::string zoneKey(std::string_view domain) {
  return nginxtmpl::ZoneName(kZonePrefix, {std::string(domain)});
}

std::string renderRoute(const std::string& certDir, const routeRequest& req,
                        const std::string& authUserFile) {
  // tls is false whenever HTTPSDisabled is set, even with TLS true; RedirectTLS then has no
  // effect, and the else branch emits one port-80 server.
  const bool tls = req.tlsEnabled();
  std::string out(kManagedFileHeader);

  // With TLS and redirect, two blocks are written: port 80 answers every request with a 301 to the
  // same host and URI over https, and the second block serves on 443 only.
  if (tls && req.RedirectTLS) {
    out += "server {\n    listen 80;\n    server_name " + req.Domain +
           ";\n    return 301 https://$host$request_uri;\n}\n\n";
    out += "server {\n    listen 443 ssl;\n    server_name " + req.Domain + ";\n";
    out += sslDirectives(certDir, req.TLS13Only);
  } else {
    out += "server {\n    listen 80;\n    server_name " + req.Domain + ";\n";
    if (tls) {
      out += "    listen 443 ssl;\n";
      out += sslDirectives(certDir, req.TLS13Only);
    }
  }

  // Blank values emit nothing; other values are written trimmed and verbatim, which relies on
  // validateRoute having rejected characters that would end the directive.
  if (!isBlank(req.ClientMaxBodySize)) {
    out += "    client_max_body_size " + trimmed(req.ClientMaxBodySize) + ";\n";
  }
  if (!isBlank(req.ProxyReadTimeout)) {
    out += "    proxy_read_timeout " + trimmed(req.ProxyReadTimeout) + ";\n";
  }
  out += nginxtmpl::ServerSecurityHeaders(
      {.Enabled = req.SecurityHeaders, .HTTPS = tls, .HSTSMaxAgeSeconds = 0});
  // These status lines are written only when the matching limit is above zero.
  if (req.RateLimitRate > 0) out += "    limit_req_status 429;\n";
  if (req.ConnLimitMax > 0) out += "    limit_conn_status 503;\n";
  // The Upgrade and Connection headers go into the location below: nginx
  // inherits no proxy_set_header from the server level into a location that
  // sets headers of its own.
  if (req.WebSocket) out += "    proxy_http_version 1.1;\n";

  out += "    location / {\n";
  out += nginxtmpl::AccessDirectives({.Allow = req.AllowIPs,
                                      .Deny = req.DenyIPs,
                                      .ChinaDeny = req.ChinaOnly ? std::string(kChinaLine) : ""},
                                     kLocationIndent);
  if (!authUserFile.empty()) {
    out += "        auth_basic \"Vesk Protected\";\n";
    out += "        auth_basic_user_file " + authUserFile + ";\n";
  }
  out += nginxtmpl::LimitDirectives({.Zone = zoneKey(req.Domain),
                                     .Rate = req.RateLimitRate,
                                     .Burst = req.RateLimitBurst,
                                     .Conn = req.ConnLimitMax},
                                    kLocationIndent);
  // Upstream is inserted untrimmed, exactly as sent; validateRoute refuses blank values and any
  // holding white space, ';' or quotes.
  out += "        proxy_pass http://" + req.Upstream + ";\n";
  out += "        proxy_set_header Host $host;\n";
  out += "        proxy_set_header X-Real-IP $remote_addr;\n";
  out += "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n";
  if (req.WebSocket) out += nginxtmpl::UpgradeHeaders(kLocationIndent, "\"upgrade\"");
  out += "        proxy_http_version 1.1;\n";
  out += "    }\n}\n";
  return out;
}

Result<std::string> Server::nginxRoute(const std::string& certDir, const routeRequest& req) {
  std::string authUserFile;
  const std::string user = trimmed(req.BasicAuthUser);
  if (!user.empty()) {
    const std::string password = trimmed(req.BasicAuthPassword);
    if (!password.empty()) {
      // An explicit password is written for the domain. Without one, ensureBasicAuthSecret is
      // called, and only its error is used here.
      Error e = writeBasicAuthSecret(req.Domain, user, password);
      if (!e.ok()) return e;
    } else {
      Result<std::string> generated = ensureBasicAuthSecret(req.Domain, user);
      if (!generated.ok()) return generated.error();
    }
    // A user without a password still produces auth_basic lines. A password without a user is
    // ignored, and the site stays open.
    authUserFile = basicAuthFilePath(req.Domain);
  }
  return renderRoute(certDir, req, authUserFile);
}

}  // namespace vesk::agent
