/*
 * Checks the exact text that the nginx directive builders return: SSL lines, security headers,
 * access rules, request and connection limits, upgrade headers, zone declarations and zone names.
 * Each builder takes a small struct or a few strings and returns a string, which is empty when
 * nothing applies. The indent argument is put in front of every line it emits. Most tests are
 * tables, and SCOPED_TRACE names the failing row.
 */
#include "nginxtmpl/nginxtmpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::nginxtmpl {
namespace {

TEST(NginxTmplSSL, WritesPathsVerbatimAndProtocols) {
  EXPECT_EQ(SSLDirectives({"/etc/c/fullchain.pem", "/etc/c/privkey.pem", false}),
            "    ssl_certificate /etc/c/fullchain.pem;\n"
            "    ssl_certificate_key /etc/c/privkey.pem;\n"
            "    ssl_protocols TLSv1.2 TLSv1.3;\n");
  // Paths are not trimmed, and empty paths still give all three lines.
  EXPECT_EQ(SSLDirectives({" a ", "", true}),
            "    ssl_certificate  a ;\n"
            "    ssl_certificate_key ;\n"
            "    ssl_protocols TLSv1.3;\n");
}

TEST(NginxTmplSecurityHeaders, Table) {
  const std::string tail =
      "    add_header X-Content-Type-Options \"nosniff\" always;\n"
      "    add_header X-Frame-Options \"SAMEORIGIN\" always;\n"
      "    add_header Referrer-Policy \"strict-origin-when-cross-origin\" always;\n";
  // The expected output is the HSTS line for the given max-age, followed by the three fixed
  // headers in `tail`.
  auto hsts = [&](const std::string& age) {
    return "    add_header Strict-Transport-Security \"max-age=" + age +
           "; includeSubDomains\" always;\n" + tail;
  };
  struct Case {
    SecurityHeaders in;
    std::string want;
  };
  // Headers appear only when Enabled and HTTPS are both true. A max-age of zero or below falls
  // back to 31536000. 9000000000 does not fit in 32 bits and is still written unchanged, so the
  // max-age must be carried as a 64-bit value.
  const std::vector<Case> cases = {
      {{false, false, 0}, ""},
      {{true, false, 600}, ""},
      {{false, true, 600}, ""},
      {{true, true, 0}, hsts("31536000")},
      {{true, true, -5}, hsts("31536000")},
      {{true, true, 1}, hsts("1")},
      {{true, true, 600}, hsts("600")},
      {{true, true, 9000000000LL}, hsts("9000000000")},
  };
  for (const Case& c : cases) {
    // The two bools print as 0 or 1, so the label reads like "11 600".
    SCOPED_TRACE(std::to_string(c.in.Enabled) + std::to_string(c.in.HTTPS) + " " +
                 std::to_string(c.in.HSTSMaxAgeSeconds));
    EXPECT_EQ(ServerSecurityHeaders(c.in), c.want);
  }
}

TEST(NginxTmplAccess, Table) {
  // The china rule is passed in as ready text. AccessDirectives only normalises its trailing line
  // feeds.
  const std::string china = "        if ($vesk_china_client = 0) { return 403; }\n";
  struct Case {
    std::string name;
    AccessControl in;
    std::string want;
  };
  // AccessControl is filled as allow list, deny list, china text. The output order is denies,
  // china text, allows, and then "deny all" only when at least one allow entry is non-blank.
  // Blankness follows Unicode white space, so U+3000 is skipped. The china text loses its trailing
  // line feeds and gets one back unless what remains is blank.
  const std::vector<Case> cases = {
      {"nothing", {{}, {}, ""}, ""},
      {"deny, china, allow in that order",
       {{"10.0.0.0/8"}, {"203.0.113.7"}, china},
       "        deny 203.0.113.7;\n" + china +
           "        allow 10.0.0.0/8;\n"
           "        deny all;\n"},
      {"entries are trimmed, blanks skipped and not counted",
       {{"  ", "\t1.2.3.4 \n", ""}, {" ", " 5.6.7.8\t", "\u3000"}, ""},
       "        deny 5.6.7.8;\n"
       "        allow 1.2.3.4;\n"
       "        deny all;\n"},
      {"blank allow entries give no deny all", {{" ", "", "\t"}, {}, ""}, ""},
      {"deny only gives no deny all",
       {{}, {"1.1.1.1", "2.2.2.0/24"}, ""},
       "        deny 1.1.1.1;\n"
       "        deny 2.2.2.0/24;\n"},
      {"china line alone, extra line feeds dropped", {{}, {}, china + "\n\n"}, china},
      {"china line without its line feed gets one", {{}, {}, "X"}, "X\n"},
      {"blank china text is kept without a line feed", {{}, {}, "  \n"}, "  "},
      {"line feeds only", {{}, {}, "\n\n"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AccessDirectives(c.in, "        "), c.want);
  }
  // The indent is used verbatim, so a tab works as well as spaces.
  EXPECT_EQ(AccessDirectives({{"a"}, {"b"}, ""}, "\t"), "\tdeny b;\n\tallow a;\n\tdeny all;\n");
}

TEST(NginxTmplLimits, Table) {
  struct Case {
    LimitConfig in;
    std::string want;
  };
  // Fields are Zone, Rate, Burst, Conn. A blank zone gives nothing. The connection line comes
  // before the request line. limit_req needs Rate > 0 and writes burst= only when Burst > 0. The
  // zone is trimmed and gets a _conn or _req suffix.
  const std::vector<Case> cases = {
      {{"", 5, 10, 3}, ""},
      {{" \t", 5, 10, 3}, ""},
      {{"z", 0, 0, 0}, ""},
      {{"z", 0, 10, 0}, ""},
      {{"z", -1, 10, -1}, ""},
      {{"z", 5, 0, 0}, "        limit_req zone=z_req nodelay;\n"},
      {{"z", 5, -3, 0}, "        limit_req zone=z_req nodelay;\n"},
      {{"z", 5, 1, 0}, "        limit_req zone=z_req burst=1 nodelay;\n"},
      {{"z", 0, 10, 3}, "        limit_conn z_conn 3;\n"},
      {{" vesk_example_com ", 5, 10, 3},
       "        limit_conn vesk_example_com_conn 3;\n"
       "        limit_req zone=vesk_example_com_req burst=10 nodelay;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("zone=[" + c.in.Zone + "] rate=" + std::to_string(c.in.Rate) + " burst=" +
                 std::to_string(c.in.Burst) + " conn=" + std::to_string(c.in.Conn));
    EXPECT_EQ(LimitDirectives(c.in, "        "), c.want);
  }
}

TEST(NginxTmplUpgrade, ConnectionExpression) {
  const std::string defaultExpr =
      "    proxy_set_header Upgrade $http_upgrade;\n"
      "    proxy_set_header Connection $connection_upgrade;\n";
  // A blank or all-space expression falls back to $connection_upgrade. Any other expression is
  // trimmed and written as given.
  EXPECT_EQ(UpgradeHeaders("    ", ""), defaultExpr);
  EXPECT_EQ(UpgradeHeaders("    ", " \t "), defaultExpr);
  EXPECT_EQ(UpgradeHeaders("        ", "\"upgrade\""),
            "        proxy_set_header Upgrade $http_upgrade;\n"
            "        proxy_set_header Connection \"upgrade\";\n");
  EXPECT_EQ(UpgradeHeaders("", " $x "),
            "proxy_set_header Upgrade $http_upgrade;\n"
            "proxy_set_header Connection $x;\n");
}

TEST(NginxTmplZones, Declarations) {
  // The zone name is trimmed and the 10m size is fixed. A blank name, or a rate of zero or below,
  // gives no declaration.
  EXPECT_EQ(RateLimitZone("vesk_a_req", 10),
            "limit_req_zone $binary_remote_addr zone=vesk_a_req:10m rate=10r/s;\n");
  EXPECT_EQ(RateLimitZone(" z ", 1), "limit_req_zone $binary_remote_addr zone=z:10m rate=1r/s;\n");
  EXPECT_EQ(RateLimitZone("z", 0), "");
  EXPECT_EQ(RateLimitZone("z", -4), "");
  EXPECT_EQ(RateLimitZone("  ", 10), "");
  EXPECT_EQ(ConnLimitZone("vesk_a_conn"),
            "limit_conn_zone $binary_remote_addr zone=vesk_a_conn:10m;\n");
  EXPECT_EQ(ConnLimitZone("\tz\n"), "limit_conn_zone $binary_remote_addr zone=z:10m;\n");
  EXPECT_EQ(ConnLimitZone(""), "");
}

TEST(NginxTmplZoneName, Table) {
  struct Case {
    std::string name;
    std::string prefix;
    std::vector<std::string> parts;
    std::string want;
  };
  // The prefix and each part are joined with underscores and lowercased. Any character other than
  // an ASCII letter, digit or underscore becomes an underscore, without collapsing repeats. Parts
  // that are blank by Unicode white space are skipped, but other parts are not trimmed. The prefix
  // is never skipped, and an empty prefix adds no separator. Because different inputs can map to
  // the same name, "a-b.com" and "a.b.com" collide.
  const std::vector<Case> cases = {
      {"dots, hyphens, case", "vesk", {"api.Example-Site.com"}, "vesk_api_example_site_com"},
      {"blank parts skipped, inner blank kept", "vesk", {"", " ", "a b"}, "vesk_a_b"},
      {"empty prefix adds no underscore", "", {"example.com"}, "example_com"},
      {"no parts", "vesk", {}, "vesk"},
      {"prefix itself is rewritten", "V.k", {"x"}, "v_k_x"},
      {"blank prefix is not skipped", " ", {"x"}, "__x"},
      {"several parts", "p", {"a", "B", "3"}, "p_a_b_3"},
      {"part kept untrimmed", "p", {" a "}, "p__a_"},
      {"underscores not collapsed", "", {"a__-.b"}, "a____b"},
      {"dots versus hyphens collide", "vesk", {"a-b.com"}, "vesk_a_b_com"},
      {"", "vesk", {"a.b.com"}, "vesk_a_b_com"},
      // Every code point, however many bytes, gives one character.
      {"two-byte letters", "", {"\u00C9t\u00E9"}, "_t_"},
      {"CJK", "", {"\u4F8B\u5B50.com"}, "___com"},
      {"four-byte code point", "", {"a\U0001F600b"}, "a_b"},
      {"fullwidth letters stay non-ASCII", "", {"\uFF21\uFF41"}, "__"},
      {"U+FFFD itself", "", {"\uFFFD"}, "_"},
      {"blank by Unicode white space", "p", {"\u3000\u00A0"}, "p"},
      // Simple lower-case mappings that land in ASCII.
      {"capital I with dot above", "", {"\u0130x"}, "ix"},
      {"Kelvin sign", "", {"\u212A"}, "k"},
      {"Angstrom sign maps outside ASCII", "", {"\u212B"}, "_"},
      // Every byte that is not valid UTF-8 counts as one character.
      {"lone continuation bytes", "", {"a\x80\xBFz"}, "a__z"},
      {"invalid lead bytes", "", {"\xC0\xC1\xF5\xFF"}, "____"},
      {"overlong encoding", "", {"\xC0\xAF"}, "__"},
      {"overlong three-byte", "", {"\xE0\x80\xAF"}, "___"},
      {"surrogate", "", {"\xED\xA0\x80"}, "___"},
      {"beyond U+10FFFF", "", {"\xF4\x90\x80\x80"}, "____"},
      {"truncated at end", "", {"a\xE4\xBD"}, "a__"},
      {"truncated before ASCII", "", {"\xE4\xBDx"}, "__x"},
      {"valid after invalid", "", {"\xFF\u00E9B"}, "__b"},
  };
  for (const Case& c : cases) {
    // Rows without a name are traced by their expected result.
    SCOPED_TRACE(c.name.empty() ? c.want : c.name);
    EXPECT_EQ(ZoneName(c.prefix, c.parts), c.want);
  }
}

TEST(NginxTmplZoneName, WriteZonePartAppends) {
  // writeZonePart appends to the existing text with no separator and leaves that text alone. The
  // lone byte \xE9 is invalid UTF-8 and becomes one underscore.
  std::string builder = "keep.";
  detail::writeZonePart(builder, "Ab-9\xE9");
  EXPECT_EQ(builder, "keep.ab_9_");
  // An empty part appends nothing.
  detail::writeZonePart(builder, "");
  EXPECT_EQ(builder, "keep.ab_9_");
}

}  // namespace
}  // namespace vesk::nginxtmpl
