// Site-file rendering: the two golden files byte for byte, the option
// combinations, certificate paths and zone names, and the credentials file
// that rendering writes when basic authentication is asked for.
#include "agent/render.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/apr1.h"
#include "base/strings.h"
#include "unit/routes_fixture.h"

namespace vesk::agent {
namespace {

using testing_support::RoutesFixture;

std::string golden(const std::string& name) {
  std::filesystem::path path = std::filesystem::path(__FILE__).parent_path() / "golden" / name;
  std::optional<std::string> text = RoutesFixture::readText(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

routeRequest minimalRequest() {
  routeRequest req;
  req.Domain = "example.com";
  req.Upstream = "127.0.0.1:8080";
  return req;
}

routeRequest workedExample() {
  routeRequest req = minimalRequest();
  req.TLS = true;
  req.RedirectTLS = true;
  req.TLS13Only = true;
  req.SecurityHeaders = true;
  req.WebSocket = true;
  req.ClientMaxBodySize = "20m";
  req.ProxyReadTimeout = "300s";
  req.RateLimitRate = 10;
  req.RateLimitBurst = 20;
  req.ConnLimitMax = 5;
  req.DenyIPs = {"203.0.113.7"};
  req.AllowIPs = {"10.0.0.0/8"};
  req.ChinaOnly = true;
  req.BasicAuthUser = "admin";
  req.BasicAuthPassword = "secret";
  return req;
}

const std::string kCertDir = "/var/lib/vesk-agent/certs/example.com";

TEST(RenderRoute, WorkedExampleMatchesGolden) {
  EXPECT_EQ(renderRoute(kCertDir, workedExample(),
                        "/var/lib/vesk-agent/basicauth/example.com.htpasswd"),
            golden("route_worked_example.conf"));
}

TEST(RenderRoute, MinimalSiteMatchesGolden) {
  EXPECT_EQ(renderRoute(kCertDir, minimalRequest(), ""), golden("route_minimal.conf"));
}

// Lines (without their line feeds) that must appear in this order, and
// texts that must not appear at all.
struct OptionCase {
  const char* name;
  std::function<void(routeRequest&)> change;
  std::vector<std::string> inOrder;
  std::vector<std::string> absent;
};

TEST(RenderRoute, OptionCombinations) {
  const std::vector<OptionCase> cases = {
      {"tls without redirect: one block on both ports",
       [](routeRequest& r) { r.TLS = true; },
       {"server {", "    listen 80;", "    server_name example.com;", "    listen 443 ssl;",
        "    ssl_certificate " + kCertDir + "/fullchain.pem;",
        "    ssl_certificate_key " + kCertDir + "/privkey.pem;",
        "    ssl_protocols TLSv1.2 TLSv1.3;", "    location / {"},
       {"return 301", "add_header", "\n\n"}},
      {"tls with redirect: two blocks, one empty line between",
       [](routeRequest& r) {
         r.TLS = true;
         r.RedirectTLS = true;
       },
       {"server {", "    listen 80;", "    server_name example.com;",
        "    return 301 https://$host$request_uri;", "}", "", "server {", "    listen 443 ssl;",
        "    server_name example.com;", "    ssl_protocols TLSv1.2 TLSv1.3;"},
       {}},
      {"redirect, tls13 and headers without tls change nothing",
       [](routeRequest& r) {
         r.RedirectTLS = true;
         r.TLS13Only = true;
         r.SecurityHeaders = true;
       },
       {}, {"443", "return 301", "add_header", "ssl_"}},
      {"security headers with tls",
       [](routeRequest& r) {
         r.TLS = true;
         r.SecurityHeaders = true;
       },
       {"    ssl_protocols TLSv1.2 TLSv1.3;",
        "    add_header Strict-Transport-Security \"max-age=31536000; includeSubDomains\" always;",
        "    add_header X-Content-Type-Options \"nosniff\" always;",
        "    add_header X-Frame-Options \"SAMEORIGIN\" always;",
        "    add_header Referrer-Policy \"strict-origin-when-cross-origin\" always;",
        "    location / {"},
       {}},
      {"rate without burst",
       [](routeRequest& r) { r.RateLimitRate = 10; },
       {"    limit_req_status 429;", "    location / {",
        "        limit_req zone=vesk_example_com_req nodelay;", "        proxy_pass http://127.0.0.1:8080;"},
       {"limit_conn", "burst"}},
      {"connections only, burst without rate ignored",
       [](routeRequest& r) {
         r.ConnLimitMax = 3;
         r.RateLimitBurst = 9;
       },
       {"    limit_conn_status 503;", "    location / {", "        limit_conn vesk_example_com_conn 3;"},
       {"limit_req"}},
      {"negative limits mean none",
       [](routeRequest& r) {
         r.RateLimitRate = -1;
         r.ConnLimitMax = -1;
       },
       {}, {"limit_"}},
      {"websocket: version at server level, upgrade headers in the location",
       [](routeRequest& r) { r.WebSocket = true; },
       {"    server_name example.com;", "    proxy_http_version 1.1;", "    location / {",
        "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;",
        "        proxy_set_header Upgrade $http_upgrade;",
        "        proxy_set_header Connection \"upgrade\";", "        proxy_http_version 1.1;", "    }"},
       {"\n    proxy_set_header", "$connection_upgrade"}},
      {"blank values and entries are not written",
       [](routeRequest& r) {
         r.ClientMaxBodySize = "  ";
         r.ProxyReadTimeout = "\t";
         r.AllowIPs = {" ", ""};
         r.DenyIPs = {""};
         r.BasicAuthUser = "   ";
       },
       {}, {"client_max_body_size", "proxy_read_timeout", "allow", "deny", "auth_basic"}},
      {"values are trimmed",
       [](routeRequest& r) {
         r.ClientMaxBodySize = " 10m ";
         r.ProxyReadTimeout = " 60s\t";
       },
       {"    client_max_body_size 10m;", "    proxy_read_timeout 60s;"},
       {}},
      {"access order: deny, china, allow, deny all",
       [](routeRequest& r) {
         r.ChinaOnly = true;
         r.DenyIPs = {"1.1.1.1", " "};
         r.AllowIPs = {"10.0.0.0/8", "192.168.0.0/16 "};
       },
       {"    location / {", "        deny 1.1.1.1;", "        if ($vesk_china_client = 0) { return 403; }",
        "        allow 10.0.0.0/8;", "        allow 192.168.0.0/16;", "        deny all;",
        "        proxy_pass http://127.0.0.1:8080;"},
       {}},
      {"china only without lists",
       [](routeRequest& r) { r.ChinaOnly = true; },
       {"    location / {", "        if ($vesk_china_client = 0) { return 403; }", "        proxy_pass http://127.0.0.1:8080;"},
       {"deny all"}},
      {"tls switched off renders no https at all",
       [](routeRequest& r) {
         r.TLS = true;
         r.HTTPSDisabled = true;
         r.RedirectTLS = true;
         r.SecurityHeaders = true;
         r.CertDir = "/x";
       },
       {}, {"443", "ssl", "return 301", "add_header"}},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    routeRequest req = minimalRequest();
    c.change(req);
    std::string text = renderRoute(kCertDir, req, "");
    ASSERT_TRUE(text.starts_with("# Managed by vesk-agent. Do not edit.\n"));
    ASSERT_TRUE(text.ends_with("    }\n}\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<std::string> lines = split(text, "\n");
    size_t at = 0;
    for (const std::string& want : c.inOrder) {
      while (at < lines.size() && lines[at] != want) ++at;
      EXPECT_LT(at, lines.size()) << "missing or out of order: [" << want << "]\n" << text;
    }
    for (const std::string& bad : c.absent) {
      EXPECT_EQ(text.find(bad), std::string::npos) << "[" << bad << "]\n" << text;
    }
  }
  // With HTTPS switched off, TLS makes no difference at all.
  routeRequest off = minimalRequest();
  off.TLS = true;
  off.HTTPSDisabled = true;
  EXPECT_EQ(renderRoute(kCertDir, off, ""), golden("route_minimal.conf"));
}

TEST(RenderRoute, CertificatePathsAreCleaned) {
  EXPECT_EQ(sslDirectives("/etc/certs/a/", false),
            "    ssl_certificate /etc/certs/a/fullchain.pem;\n"
            "    ssl_certificate_key /etc/certs/a/privkey.pem;\n"
            "    ssl_protocols TLSv1.2 TLSv1.3;\n");
  EXPECT_EQ(sslDirectives("//etc/./certs/b/../x//", true),
            "    ssl_certificate /etc/certs/x/fullchain.pem;\n"
            "    ssl_certificate_key /etc/certs/x/privkey.pem;\n"
            "    ssl_protocols TLSv1.3;\n");
}

TEST(RenderRoute, ZoneKey) {
  EXPECT_EQ(zoneKey("example.com"), "vesk_example_com");
  EXPECT_EQ(zoneKey("a-b.com"), zoneKey("a.b.com"));
}

class NginxRouteTest : public RoutesFixture {};

TEST_F(NginxRouteTest, WithoutUserTouchesNoCredentials) {
  routeRequest req = minimalRequest();
  req.BasicAuthUser = " \t ";
  req.BasicAuthPassword = "ignored";
  Result<std::string> text = server->nginxRoute(kCertDir, req);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, golden("route_minimal.conf"));
  EXPECT_FALSE(exists(stateDir));
}

TEST_F(NginxRouteTest, UserWithPasswordWritesFileEveryTimeTextStaysTheSame) {
  routeRequest req = workedExample();
  req.BasicAuthUser = " admin ";
  req.BasicAuthPassword = " secret ";
  const std::string authFile = server->basicAuthFilePath("example.com");
  Result<std::string> first = server->nginxRoute(kCertDir, req);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, renderRoute(kCertDir, req, authFile));
  std::string line1 = readText(authFile).value_or("");
  ASSERT_TRUE(line1.starts_with("admin:$apr1$")) << line1;
  EXPECT_EQ(apr1CryptWithSalt("secret", line1.substr(12, 8)) + "\n", line1.substr(6));

  Result<std::string> second = server->nginxRoute(kCertDir, req);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_NE(readText(authFile).value_or(""), line1);  // freshly salted
}

TEST_F(NginxRouteTest, UserWithoutPasswordKeepsOrCreatesFile) {
  routeRequest req = minimalRequest();
  req.BasicAuthUser = "admin";
  const std::string authFile = server->basicAuthFilePath("example.com");
  writeText(authFile, "someone:kept\n");
  Result<std::string> text = server->nginxRoute(kCertDir, req);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("        auth_basic_user_file " + authFile + ";\n"), std::string::npos);
  EXPECT_EQ(readText(authFile), "someone:kept\n");

  std::filesystem::remove(authFile);
  ASSERT_TRUE(server->nginxRoute(kCertDir, req).ok());
  EXPECT_TRUE(readText(authFile).value_or("").starts_with("admin:$apr1$"));
}

TEST_F(NginxRouteTest, CredentialsFailureGivesNoText) {
  writeText(root + "/file", "x");
  auto blocked = makeServer(root + "/file/state", confDir);
  routeRequest req = minimalRequest();
  req.BasicAuthUser = "admin";
  req.BasicAuthPassword = "pw";
  EXPECT_FALSE(blocked->nginxRoute(kCertDir, req).ok());
  req.BasicAuthPassword = "";
  EXPECT_FALSE(blocked->nginxRoute(kCertDir, req).ok());
}

}  // namespace
}  // namespace vesk::agent
