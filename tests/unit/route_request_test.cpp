// Decoding and validation of the route request: the domain-name rule and
// the checks that keep request values from breaking a site file.
#include "agent/route_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vesk::agent {
namespace {

// Builds a PUT request that carries only a body, so headers, params and bodyTooLarge keep their
// defaults and decoding sees nothing but the JSON text.
platform::HttpRequest bodyRequest(std::string body) {
  platform::HttpRequest r;
  r.method = "PUT";
  r.body = std::move(body);
  return r;
}

// The body mixes key spellings such as "UPSTREAM" and "Tls13_Only", holds an unknown object key
// and has text after the closing brace, yet it decodes; a null inside deny_ips becomes an empty
// string.
TEST(RouteRequestDecode, EveryKeyAndCaseInsensitiveMatch) {
  routeRequest req;
  ASSERT_TRUE(decodeRouteRequest(
      bodyRequest(R"({"domain":"a.com","UPSTREAM":"127.0.0.1:1","tls":true,"cert_dir":"/c",
        "websocket":true,"vhost_port":8080,"redirect_https":true,"allow_ips":["1.1.1.1"],
        "basic_auth_user":"u","deny_ips":["2.2.2.2",null],"basic_auth_password":"p",
        "https_disabled":true,"client_max_body_size":"10m","proxy_read_timeout":"30s",
        "security_headers":true,"Tls13_Only":true,"rate_limit_rate":-1,"rate_limit_burst":2,
        "conn_limit_max":3,"china_only":true,"unknown":{"x":1}} trailing)"),
      req));
  EXPECT_EQ(req.Domain, "a.com");
  EXPECT_EQ(req.Upstream, "127.0.0.1:1");
  EXPECT_TRUE(req.TLS && req.WebSocket && req.RedirectTLS && req.HTTPSDisabled &&
              req.SecurityHeaders && req.TLS13Only && req.ChinaOnly);
  EXPECT_EQ(req.CertDir, "/c");
  EXPECT_EQ(req.VhostPort, 8080);
  EXPECT_EQ(req.AllowIPs, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(req.DenyIPs, (std::vector<std::string>{"2.2.2.2", ""}));
  EXPECT_EQ(req.BasicAuthUser, "u");
  EXPECT_EQ(req.BasicAuthPassword, "p");
  EXPECT_EQ(req.ClientMaxBodySize, "10m");
  EXPECT_EQ(req.ProxyReadTimeout, "30s");
  EXPECT_EQ(req.RateLimitRate, -1);
  EXPECT_EQ(req.RateLimitBurst, 2);
  EXPECT_EQ(req.ConnLimitMax, 3);
  // tls is true here, yet tlsEnabled() reports false, so it depends on more than the TLS field;
  // this body also sets https_disabled.
  EXPECT_FALSE(req.tlsEnabled());
}

// Each body fails: empty or truncated text, a string where a boolean belongs, a fractional port, a
// string where a list belongs, a number where a string belongs, and a top-level array.
TEST(RouteRequestDecode, WrongShapesFail) {
  for (const char* body : {"", "{", R"({"tls":"true"})", R"({"vhost_port":1.5})",
                           R"({"allow_ips":"1.1.1.1"})", R"({"domain":5})", "[]"}) {
    routeRequest req;
    EXPECT_FALSE(decodeRouteRequest(bodyRequest(body), req)) << body;
  }
  routeRequest req;
  // A bare JSON null is accepted and leaves every field of req as it was.
  EXPECT_TRUE(decodeRouteRequest(bodyRequest("null"), req));
  platform::HttpRequest tooLarge = bodyRequest("");
  // bodyTooLarge alone makes decoding fail, even though the body text is empty.
  tooLarge.bodyTooLarge = true;
  EXPECT_FALSE(decodeRouteRequest(tooLarge, req));
}

TEST(ValidDomain, Rule) {
  // The 253-byte name is built from three 63-byte labels and one 61-byte label, so adding a single
  // "d" tips it over the limit.
  const std::string l63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
  const std::string d253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'd');
  struct Case {
    std::string value;
    bool want;
  };
  // The cases pin the limits: a 63-byte label passes and a 64-byte one fails. Empty labels, edge
  // hyphens, underscores, blanks, non-ASCII bytes, a leading or trailing dot, a single label and a
  // trailing newline all fail, while "xn--" labels pass.
  const std::vector<Case> cases = {
      {"example.com", true},
      {"a.b", true},
      {"xn--fsq.com", true},
      {"EXAMPLE.com", true},  // the pattern itself ignores case
      {"a-b.c-d.com", true},
      {l63 + ".com", true},
      {l63 + "a.com", false},
      {d253, true},
      {d253 + "d", false},
      {"", false},
      {"localhost", false},
      {"a..b.com", false},
      {"-a.com", false},
      {"a-.com", false},
      {"under_score.com", false},
      {"example.com.", false},
      {".example.com", false},
      {"ex ample.com", false},
      {"ex\xC3\xA4mple.com", false},
      {"\xE2\x84\xAA.com", false},  // Kelvin sign, which case-folds to "k"
      {"example.com\n", false},
  };
  // Brackets around the value keep blanks and a trailing newline visible when a case fails.
  for (const Case& c : cases) {
    EXPECT_EQ(validDomain(c.value), c.want) << "[" << c.value << "]";
  }
  // normalizeDomain trims spaces and tabs at both ends and lowercases the rest.
  EXPECT_EQ(normalizeDomain("  Example.COM \t"), "example.com");
}

// The base domain has blanks and capitals and still passes, although validDomain rejects blanks,
// so validateRoute trims the domain before checking it. Each case expects the message of the first
// check that fails, or "" for success.
TEST(ValidateRoute, FirstFailureInOrder) {
  auto base = [] {
    routeRequest req;
    req.Domain = " Example.COM ";
    req.Upstream = "127.0.0.1:8080";
    return req;
  };
  struct Case {
    const char* name;
    std::function<void(routeRequest&)> change;
    const char* want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"valid", [](routeRequest&) {}, ""},
      {"upstream with path", [](routeRequest& r) { r.Upstream = "backend.internal:3000/app"; }, ""},
      {"bad domain", [](routeRequest& r) { r.Domain = "localhost"; }, "invalid domain"},
      {"domain checked first",
       [](routeRequest& r) {
         // With both the domain and the upstream bad, only the domain's message comes back.
         r.Domain = "-a.com";
         r.Upstream = "";
       },
       "invalid domain"},
      {"empty upstream", [](routeRequest& r) { r.Upstream = ""; }, "invalid upstream"},
      {"blank upstream", [](routeRequest& r) { r.Upstream = " \t"; }, "invalid upstream"},
      {"leading blank", [](routeRequest& r) { r.Upstream = " 127.0.0.1:8080"; }, "invalid upstream"},
      {"semicolon", [](routeRequest& r) { r.Upstream = "127.0.0.1:8080;"; }, "invalid upstream"},
      {"quote", [](routeRequest& r) { r.Upstream = "a'b"; }, "invalid upstream"},
      {"relative cert dir with tls",
       [](routeRequest& r) {
         r.TLS = true;
         // The absolute-path rule for cert_dir applies only with TLS on; the next case shows the
         // same relative value passing without TLS.
         r.CertDir = "certs/example";
       },
       "certificate directory must be absolute"},
      {"relative cert dir without tls", [](routeRequest& r) { r.CertDir = "certs/example"; }, ""},
      {"blank cert dir with tls",
       [](routeRequest& r) {
         r.TLS = true;
         // A cert_dir made only of blanks counts as unset, so the absolute-path rule does not
         // apply.
         r.CertDir = "   ";
       },
       ""},
      {"body size", [](routeRequest& r) { r.ClientMaxBodySize = " 10m "; }, ""},
      {"body size injection",
       [](routeRequest& r) { r.ClientMaxBodySize = "10m; return 200"; },
       "invalid client_max_body_size"},
      {"timeout injection", [](routeRequest& r) { r.ProxyReadTimeout = "30s\nx"; },
       "invalid proxy_read_timeout"},
      {"allow entry", [](routeRequest& r) { r.AllowIPs = {" ", " 10.0.0.0/8 "}; }, ""},
      {"allow injection", [](routeRequest& r) { r.AllowIPs = {"1.1.1.1;"}; }, "invalid allow_ips"},
      {"deny injection", [](routeRequest& r) { r.DenyIPs = {"1.1.1.1 2.2.2.2"}; },
       "invalid deny_ips"},
      {"cert dir injection",
       [](routeRequest& r) {
         // A semicolon in cert_dir is refused only when TLS is on; the next case passes the same
         // value with TLS off.
         r.TLS = true;
         r.CertDir = "/etc/certs;x";
       },
       "invalid cert_dir"},
      {"cert dir unused without tls", [](routeRequest& r) { r.CertDir = "/etc/certs;x"; }, ""},
      {"step 4 in field order",
       [](routeRequest& r) {
         // Both fields are bad, but the timeout's message is reported, so these checks run in a
         // fixed field order with proxy_read_timeout ahead of deny_ips.
         r.DenyIPs = {";"};
         r.ProxyReadTimeout = "\"";
       },
       "invalid proxy_read_timeout"},
      {"user", [](routeRequest& r) { r.BasicAuthUser = " admin "; }, ""},
      {"user blank", [](routeRequest& r) { r.BasicAuthUser = " \t\n"; }, ""},
      {"user colon", [](routeRequest& r) { r.BasicAuthUser = "ad:min"; },
       "invalid basic_auth_user"},
      {"user line feed", [](routeRequest& r) { r.BasicAuthUser = "a\nb:$apr1$x"; },
       "invalid basic_auth_user"},
      {"user nul", [](routeRequest& r) { r.BasicAuthUser = std::string("a\0b", 3); },
       "invalid basic_auth_user"},
      {"user DEL", [](routeRequest& r) { r.BasicAuthUser = "a\x7F"; }, "invalid basic_auth_user"},
      {"user C1 control", [](routeRequest& r) { r.BasicAuthUser = "a\xC2\x9B" "b"; },
       "invalid basic_auth_user"},
      {"user non-ASCII", [](routeRequest& r) { r.BasicAuthUser = "\xE7\x94\xA8\xE6\x88\xB7"; }, ""},
      {"limits unchecked",
       [](routeRequest& r) {
         // Negative rate, connection limit and vhost port all pass: validateRoute does not
         // range-check these numbers.
         r.RateLimitRate = -5;
         r.ConnLimitMax = -1;
         r.VhostPort = -80;
       },
       ""},
  };
  // In the basic_auth_user cases above, a colon, line feed, NUL, DEL or C1 control fails, while
  // padded, blank or non-ASCII names pass.
  for (const Case& c : cases) {
    // Every case starts from a fresh base request, so one case's changes never carry into the
    // next.
    routeRequest req = base();
    c.change(req);
    // A successful Error has an empty message, which matches the "" in want.
    EXPECT_EQ(validateRoute(req).message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vesk::agent
