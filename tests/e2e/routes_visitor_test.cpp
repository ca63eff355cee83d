// Deployed sites as a visitor sees them: the real nginx on ports 80 and 443
// in front of a small upstream, every site deployed through the API.
#include "base/strings.h"
#include "e2e/support/box.h"
#include "e2e/support/sites.h"

namespace vesk::e2e {
namespace {

using nlohmann::json;

// Adds nothing to SiteTest; each test deploys sites through the agent's API and then visits them
// on nginx's ports as 127.0.0.1.
class RouteVisitorTest : public SiteTest {};

TEST_F(RouteVisitorTest, PlainAndHttpsSites) {
  // A minimal site: everything reaches the upstream, with the forwarding
  // headers.
  HttpResult put = deploy({{"domain", " Plain.TEST "}, {"upstream", kUpstream}});
  // The domain comes back trimmed and lowercased, " Plain.TEST " becoming "plain.test", and the
  // reply is compared byte for byte, trailing newline included.
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{\"domain\":\"plain.test\",\"ok\":true,\"websocket\":false}\n");
  HttpResult page = visitExpecting("plain.test", 200, {.path = "/hello?x=1"});
  // ASSERT ends the test here, so the header checks below never run against a body that did not
  // come from the upstream.
  ASSERT_TRUE(fromUpstream(page)) << page.status << " " << page.error << "\n" << page.body;
  // The upstream echoes the path with its query string first, then the request headers it
  // received, one per line.
  EXPECT_TRUE(startsWith(page.body, "upstream path=/hello?x=1\n")) << page.body;
  EXPECT_TRUE(contains(page.body, "\nHost: plain.test\n")) << page.body;
  // Inside the box every visit comes from the loopback address, so both forwarding headers carry
  // 127.0.0.1.
  EXPECT_TRUE(contains(page.body, "\nX-Real-IP: 127.0.0.1\n")) << page.body;
  EXPECT_TRUE(contains(page.body, "\nX-Forwarded-For: 127.0.0.1\n")) << page.body;

  // HTTPS with the redirect: port 80 only redirects, 443 proxies and sends
  // the security headers.
  makeCertificate("secure.test", std::string(kCertsDir) + "/secure.test");
  // The certificate is written under kCertsDir before deploying, since a TLS site needs one unless
  // "https_disabled" is set, as the last case shows.
  put = deploy({{"domain", "secure.test"},
                {"upstream", kUpstream},
                {"tls", true},
                {"redirect_https", true},
                {"security_headers", true}});
  EXPECT_EQ(put.status, 200) << put.body;
  HttpResult redirect = visitExpecting("secure.test", 301, {.path = "/p?q=1"});
  EXPECT_EQ(redirect.status, 301);
  // The redirect keeps path and query, so "/p?q=1" on port 80 points to the same path on https.
  EXPECT_EQ(redirect.headers["location"], "https://secure.test/p?q=1");
  HttpResult secure = visitExpecting("secure.test", 200, {.path = "/p?q=1", .https = true});
  EXPECT_TRUE(fromUpstream(secure)) << secure.status << " " << secure.error << "\n" << secure.body;
  EXPECT_TRUE(startsWith(secure.body, "upstream path=/p?q=1\n")) << secure.body;
  // The HSTS max-age of 31536000 seconds is 365 days.
  EXPECT_EQ(secure.headers["strict-transport-security"], "max-age=31536000; includeSubDomains");
  EXPECT_EQ(secure.headers["x-frame-options"], "SAMEORIGIN");

  // HTTPS without the redirect, certificates in a given directory: both
  // ports proxy.
  makeCertificate("both.test", "/etc/ssl/vesk-e2e/both.test");
  // The trailing slash on "cert_dir" is accepted; the certificate was written to the same
  // directory named without it.
  put = deploy({{"domain", "both.test"},
                {"upstream", kUpstream},
                {"tls", true},
                {"cert_dir", "/etc/ssl/vesk-e2e/both.test/"}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(fromUpstream(visitExpecting("both.test", 200, {.https = true})));
  // Without "redirect_https" the plain port serves the site too instead of redirecting.
  EXPECT_TRUE(fromUpstream(visitExpecting("both.test", 200)));

  // The probe after a deployment asks nginx for the site just deployed.
  put = deploy({{"domain", "probe.test"}, {"upstream", kUpstream}, {"vhost_port", 80}});
  json probe = parseJson(put.body);
  EXPECT_EQ(probe.value("probe_status", -1), 200) << put.body;
  EXPECT_EQ(probe.value("probe_ok", false), true) << put.body;
  EXPECT_EQ(probe.value("probe_notfound", true), false) << put.body;
  // The snippet opens with the upstream's echo, so the probe reached the upstream through the new
  // site with the right Host.
  EXPECT_TRUE(startsWith(probe.value("probe_body_snip", ""), "upstream path=/\nHost: probe.test\n")) << put.body;
  put = deploy({{"domain", "secure.test"},
                {"upstream", kUpstream},
                {"tls", true},
                {"redirect_https", true},
                {"vhost_port", 80}});
  probe = parseJson(put.body);
  // A 301 from the redirecting site still counts as a good probe.
  EXPECT_EQ(probe.value("probe_status", -1), 301) << put.body;
  EXPECT_EQ(probe.value("probe_ok", false), true) << put.body;
  // Nothing in the box answers on 8099: the probe reports status 0 and not ok, yet the deployment
  // still answers 200 and the snippet holds some text.
  put = deploy({{"domain", "probe.test"}, {"upstream", kUpstream}, {"vhost_port", 8099}});
  probe = parseJson(put.body);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(probe.value("probe_status", -1), 0) << put.body;
  EXPECT_EQ(probe.value("probe_ok", true), false) << put.body;
  EXPECT_FALSE(probe.value("probe_body_snip", "").empty()) << put.body;

  // "https_disabled" wins over "tls": no certificate is even needed.
  put = deploy({{"domain", "off.test"}, {"upstream", kUpstream}, {"tls", true}, {"https_disabled", true}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(fromUpstream(visitExpecting("off.test", 200)));
  // The written site configuration must not mention port 443 at all.
  EXPECT_FALSE(contains(readFile(routeFile("off.test")), "443"));
}

TEST_F(RouteVisitorTest, BasicAuthentication) {
  // A user without a password: one is generated and shown once.
  HttpResult put = deploy({{"domain", "auth.test"}, {"upstream", kUpstream}, {"basic_auth_user", "admin"}});
  ASSERT_EQ(put.status, 200) << put.body;
  json reply = parseJson(put.body);
  ASSERT_TRUE(reply.is_object()) << put.body;
  EXPECT_EQ(reply.value("basic_auth_user", ""), "admin");
  std::string generated = reply.value("basic_auth_password", "");
  // The generated password is 16 lowercase hex characters and appears only in this first reply.
  EXPECT_EQ(generated.size(), 16u) << put.body;
  EXPECT_EQ(generated.find_first_not_of("0123456789abcdef"), std::string::npos) << generated;

  HttpResult anonymous = visitExpecting("auth.test", 401);
  EXPECT_EQ(anonymous.status, 401);
  // The challenge names the realm the browser shows.
  EXPECT_EQ(anonymous.headers["www-authenticate"], "Basic realm=\"Vesk Protected\"");
  // A wrong password for the right user and the right password for another user are both refused.
  EXPECT_EQ(visit("auth.test", {.headers = {basicAuthHeader("admin", "wrong-password")}}).status, 401);
  EXPECT_EQ(visit("auth.test", {.headers = {basicAuthHeader("root", generated)}}).status, 401);
  HttpResult admitted = visit("auth.test", {.headers = {basicAuthHeader("admin", generated)}});
  EXPECT_TRUE(fromUpstream(admitted)) << admitted.status << "\n" << admitted.body;

  // The same request again keeps the credentials and shows no password.
  std::string credentials = readFile("/var/lib/vesk-agent/basicauth/auth.test.htpasswd");
  // Redeploying the same user without a password must leave the htpasswd file byte-identical to
  // the snapshot above, and the reply carries no auth keys.
  put = deploy({{"domain", "auth.test"}, {"upstream", kUpstream}, {"basic_auth_user", "admin"}});
  EXPECT_EQ(put.body, "{\"domain\":\"auth.test\",\"ok\":true,\"websocket\":false}\n");
  EXPECT_EQ(readFile("/var/lib/vesk-agent/basicauth/auth.test.htpasswd"), credentials);

  // A given password replaces the generated one.
  put = deploy({{"domain", "auth.test"},
                {"upstream", kUpstream},
                {"basic_auth_user", "admin"},
                {"basic_auth_password", " s3cret pass "}});
  EXPECT_EQ(put.body, "{\"domain\":\"auth.test\",\"ok\":true,\"websocket\":false}\n");
  // The given password is trimmed at both ends but keeps its inner space: " s3cret pass " becomes
  // "s3cret pass".
  HttpResult given = visitExpecting("auth.test", 200, {.headers = {basicAuthHeader("admin", "s3cret pass")}});
  EXPECT_TRUE(fromUpstream(given)) << given.status << "\n" << given.body;
  // The replaced generated password no longer works, nor does a visit without credentials.
  EXPECT_EQ(visit("auth.test", {.headers = {basicAuthHeader("admin", generated)}}).status, 401);
  EXPECT_EQ(visit("auth.test").status, 401);
}

TEST_F(RouteVisitorTest, AllowAndDenyLists) {
  // The visitor is 127.0.0.1.
  struct Case {
    std::string domain;
    json deny, allow;
    long status;
  };
  std::vector<Case> cases = {
      {"deny-me.test", {"127.0.0.1"}, json(), 403},
      {"deny-other.test", {"10.0.0.1", " "}, json(), 200},
      {"allow-other.test", json(), {"10.0.0.0/8"}, 403},
      {"allow-me.test", json(), {" ", "127.0.0.0/8"}, 200},
      {"blank-allow.test", json(), {" ", ""}, 200},
      {"deny-before-allow.test", {"127.0.0.1"}, {"127.0.0.0/8"}, 403},
  };
  // Every site is deployed before any is visited, so each visit also shows that later deployments
  // kept the earlier sites' rules.
  for (const Case& c : cases) {
    json request = {{"domain", c.domain}, {"upstream", kUpstream}};
    // A null list leaves the key out of the request rather than sending it empty.
    if (!c.deny.is_null()) request["deny_ips"] = c.deny;
    if (!c.allow.is_null()) request["allow_ips"] = c.allow;
    HttpResult put = deploy(request);
    EXPECT_EQ(put.status, 200) << c.domain << ": " << put.body;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    HttpResult r = visitExpecting(c.domain, c.status);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A 200 must also come from the upstream, so an nginx page with the right code would not pass.
    if (c.status == 200) {
      EXPECT_TRUE(fromUpstream(r)) << r.body;
    }
  }
}

TEST_F(RouteVisitorTest, RateLimitAnswers429OnceTheBurstIsSpent) {
  HttpResult put = deploy({{"domain", "busy.test"},
                           {"upstream", kUpstream},
                           {"rate_limit_rate", 1},
                           {"rate_limit_burst", 2}});
  ASSERT_EQ(put.status, 200) << put.body;
  std::string site = readFile(routeFile("busy.test"));
  // Rejected requests get 429 instead of nginx's default 503.
  EXPECT_TRUE(contains(site, "\n    limit_req_status 429;\n")) << site;
  // The zone lives in one shared limits file in conf.d, named from the domain: "busy.test" gives
  // vesk_busy_test_req, at one request per second.
  EXPECT_TRUE(contains(readFile(std::string(kConfD) + "/veskagent-limits.conf"),
                       "limit_req_zone $binary_remote_addr zone=vesk_busy_test_req:10m rate=1r/s;\n"));

  // One request per second with a burst of two: of a quick series, at most
  // the first three pass (the wait for the site may have spent some).
  HttpResult first = visitUntil("busy.test", [](const HttpResult& r) { return r.status != 200 || fromUpstream(r); });
  // The first visit waits until the site is live; the waiting requests may already have spent the
  // burst, so 429 is accepted too.
  EXPECT_TRUE(first.status == 200 || first.status == 429) << first.status;
  std::vector<long> statuses;
  for (int i = 0; i < 8; ++i) statuses.push_back(visit("busy.test").status);
  size_t passed = std::count(statuses.begin(), statuses.end(), 200);
  size_t limited = std::count(statuses.begin(), statuses.end(), 429);
  // With rate 1 and burst 2 at most 1 + 2 = 3 of the eight quick requests pass, at least five get
  // 429, no other status may appear, and the last is limited.
  EXPECT_LE(passed, 3u);
  EXPECT_GE(limited, 5u);
  EXPECT_EQ(passed + limited, statuses.size());
  EXPECT_EQ(statuses.back(), 429);

  // Without the limit the same series passes.
  put = deploy({{"domain", "busy.test"}, {"upstream", kUpstream}});
  ASSERT_EQ(put.status, 200) << put.body;
  // This was the only limited site, so redeploying it without the fields removes the shared limits
  // file.
  EXPECT_FALSE(exists(std::string(kConfD) + "/veskagent-limits.conf"));
  visitExpecting("busy.test", 200);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(visit("busy.test").status, 200);
}

TEST_F(RouteVisitorTest, WebSocketHandshakeThroughNginx) {
  HttpResult put = deploy({{"domain", "ws.test"}, {"upstream", kUpstream}, {"websocket", true}});
  // The reply reports the websocket option as it was set.
  EXPECT_EQ(put.body, "{\"domain\":\"ws.test\",\"ok\":true,\"websocket\":true}\n");
  put = deploy({{"domain", "nows.test"}, {"upstream", kUpstream}});
  EXPECT_EQ(put.status, 200) << put.body;
  // Both sites are awaited first because the raw handshakes below do not retry.
  visitExpecting("ws.test", 200);
  visitExpecting("nows.test", 200);

  auto handshake = [](const std::string& domain) {
    // The raw request goes to port 80 so the Upgrade and Connection headers reach nginx exactly as
    // written.
    return rawExchange(80, "GET /socket HTTP/1.1\r\nHost: " + domain +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n");
  };
  std::string head = handshake("ws.test");
  EXPECT_TRUE(startsWith(head, "HTTP/1.1 101 ")) << head;
  // The Accept value is the one the WebSocket standard derives from the sent key, so it shows the
  // upstream completed the handshake.
  EXPECT_TRUE(contains(head, "\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n")) << head;
  // The upstream reports the Upgrade and Connection values it received; nginx sends Connection in
  // lower case.
  EXPECT_TRUE(contains(head, "\r\nX-Upstream-Upgrade: websocket\r\n")) << head;
  EXPECT_TRUE(contains(head, "\r\nX-Upstream-Connection: upgrade\r\n")) << head;

  // Without the option nginx drops the hop-by-hop headers: no upgrade.
  head = handshake("nows.test");
  // The upstream gets a plain GET and answers 200 instead of 101.
  EXPECT_TRUE(startsWith(head, "HTTP/1.1 200 ")) << head;
}

TEST_F(RouteVisitorTest, ChinaOnly) {
  json request = {{"domain", "cn.test"}, {"upstream", kUpstream}, {"china_only", true}};
  // No list uploaded yet: refused, nothing written.
  HttpResult put = deploy(request);
  // Without an uploaded list the deployment fails with 502 and writes no site file.
  EXPECT_EQ(put.status, 502);
  EXPECT_EQ(parseJson(put.body).value("error", ""),
            "启用「仅中国大陆 IP」前需先同步中国 IP 段（请在公网反代页触发同步后重试）");
  EXPECT_FALSE(exists(routeFile("cn.test")));

  // A first list that nginx cannot parse leaves nothing behind.
  HttpResult upload = agent.send("PUT", "/api/v1/china-cidr", json{{"content", "not-a-network 1;"}}.dump());
  // A rejected first upload leaves neither the list nor the conf.d include, and nginx still
  // accepts its configuration.
  EXPECT_EQ(upload.status, 502);
  EXPECT_TRUE(startsWith(parseJson(upload.body).value("error", ""), "nginx config rejected: ")) << upload.body;
  EXPECT_FALSE(exists("/var/lib/vesk-agent/geo/china.conf"));
  EXPECT_FALSE(exists(std::string(kConfD) + "/veskagent-china.conf"));
  std::string out;
  EXPECT_TRUE(nginxAccepts(&out)) << out;

  // A list without the visitor: 403.
  upload = agent.send("PUT", "/api/v1/china-cidr", json{{"content", "10.0.0.0/8 1;\n"}}.dump());
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.body, "{\"bytes\":13,\"ok\":true}\n");
  EXPECT_EQ(readFile("/var/lib/vesk-agent/geo/china.conf"), "10.0.0.0/8 1;\n");
  // conf.d gets a geo block setting $vesk_china_client from the stored list, 0 for addresses it
  // does not list.
  EXPECT_EQ(readFile(std::string(kConfD) + "/veskagent-china.conf"),
            std::string(kManagedHeader) +
                "geo $vesk_china_client {\n    default 0;\n    include /var/lib/vesk-agent/geo/china.conf;\n}\n");
  put = deploy(request);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(visitExpecting("cn.test", 403).status, 403);

  // A list with the visitor: 200.
  upload = agent.send("PUT", "/api/v1/china-cidr",
                      json{{"content", "\n 10.0.0.0/8 1;\n127.0.0.0/8 1;\n\n"}}.dump());
  EXPECT_EQ(upload.body, "{\"bytes\":28,\"ok\":true}\n");
  EXPECT_TRUE(fromUpstream(visitExpecting("cn.test", 200)));

  // A real list can be large: over 1 MiB is taken whole.
  std::string large = "127.0.0.0/8 1;\n";
  for (int i = 0; large.size() < (2u << 20); ++i) {
    large += "100." + std::to_string(64 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
             std::to_string(i & 255) + " 1;\n";
  }
  upload = agent.send("PUT", "/api/v1/china-cidr", json{{"content", large}}.dump());
  EXPECT_EQ(upload.status, 200) << upload.body;
  // The text has no leading whitespace and ends in one newline, so the reported size is one less
  // than its length.
  EXPECT_EQ(parseJson(upload.body).value("bytes", size_t{0}), large.size() - 1) << upload.body;
  EXPECT_TRUE(fromUpstream(visitExpecting("cn.test", 200)));

  // A list nginx cannot parse is refused; the working one stays in force.
  std::string list = readFile("/var/lib/vesk-agent/geo/china.conf");
  // The list and nginx's reload count are kept so the failed upload below can be shown to change
  // neither.
  size_t reloads = reloadCount();
  upload = agent.send("PUT", "/api/v1/china-cidr", json{{"content", "not-a-network 1;"}}.dump());
  EXPECT_EQ(upload.status, 502);
  EXPECT_TRUE(startsWith(parseJson(upload.body).value("error", ""), "nginx config rejected: ")) << upload.body;
  EXPECT_EQ(readFile("/var/lib/vesk-agent/geo/china.conf"), list);
  EXPECT_EQ(reloadCount(), reloads);
  EXPECT_TRUE(nginxAccepts(&out)) << out;
  EXPECT_TRUE(fromUpstream(visit("cn.test")));
}

}  // namespace
}  // namespace vesk::e2e
