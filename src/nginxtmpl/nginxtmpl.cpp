/*
 * Builds nginx directive text by appending lines through one helper that writes an indent, the
 * pieces and a line feed. Each directive builder trims the names it uses, skips blank entries and
 * returns an empty string when nothing applies. Zone names take a separate path: ZoneName feeds
 * the prefix and each non-blank part to writeZonePart, which walks the text one UTF-8 code point
 * at a time with decodeRune and maps each point through zoneChar to exactly one of a-z, 0-9 or
 * "_".
 */
#include "nginxtmpl/nginxtmpl.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace vesk::nginxtmpl {

namespace {

constexpr std::string_view kServerIndent = "    ";
constexpr std::int64_t kDefaultHSTSMaxAge = 31536000;  // 365 days

// Appends indent + each piece + "\n".
template <typename... Pieces>
void line(std::string& out, std::string_view indent, const Pieces&... pieces) {
  out += indent;
  (out.append(std::string_view(pieces)), ...);
  out += '\n';
}

// Decodes the code point at s[i] and its width in bytes. A byte that starts
// no well-formed sequence (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, cut short) decodes to U+FFFD with width 1.
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& width) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  constexpr char32_t kReplacement = 0xFFFD;
  unsigned char c = byte(i);
  width = 1;
  if (c < 0x80) return c;
  std::size_t need;
  // lo and hi bound only the first continuation byte: E0 and F0 raise lo to refuse overlong forms,
  // ED lowers hi to keep out surrogates, and F4 lowers hi to stay at or below U+10FFFF. E0 80 80
  // fails here, and each of its three bytes then decodes alone to U+FFFD, giving three underscores
  // in a zone name.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0 and C1 (which only start overlong forms), F5 to FF, and stray continuation bytes 80 to BF
    // all end up here.
    return kReplacement;
  }
  if (i + need >= s.size()) return kReplacement;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return kReplacement;
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char d = byte(i + k);
    if (d < 0x80 || d > 0xBF) return kReplacement;
    value = (value << 6) | (d & 0x3F);
  }
  width = need + 1;
  return value;
}

// The character a code point stands for in a zone name: its simple
// lower-case form when that is a-z or 0-9, else "_". Only two non-ASCII
// code points lower-case into ASCII: U+0130 (capital I with dot above) and
// U+212A (Kelvin sign).
char zoneChar(char32_t r) {
  if (r >= 'A' && r <= 'Z') return static_cast<char>(r - 'A' + 'a');
  if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) return static_cast<char>(r);
  if (r == 0x0130) return 'i';
  if (r == 0x212A) return 'k';
  return '_';
}

}  // namespace

std::string SSLDirectives(const TLSConfig& cfg) {
  std::string out;
  line(out, kServerIndent, "ssl_certificate ", cfg.CertPath, ";");
  line(out, kServerIndent, "ssl_certificate_key ", cfg.KeyPath, ";");
  line(out, kServerIndent,
       cfg.TLS13Only ? "ssl_protocols TLSv1.3;" : "ssl_protocols TLSv1.2 TLSv1.3;");
  return out;
}

std::string ServerSecurityHeaders(const SecurityHeaders& cfg) {
  if (!cfg.Enabled || !cfg.HTTPS) return "";
  // Any max-age below 1 falls back to the default: 0 gives 31536000, while 600 stays 600.
  std::int64_t maxAge = cfg.HSTSMaxAgeSeconds >= 1 ? cfg.HSTSMaxAgeSeconds : kDefaultHSTSMaxAge;
  std::string out;
  line(out, kServerIndent, "add_header Strict-Transport-Security \"max-age=",
       std::to_string(maxAge), "; includeSubDomains\" always;");
  line(out, kServerIndent, "add_header X-Content-Type-Options \"nosniff\" always;");
  line(out, kServerIndent, "add_header X-Frame-Options \"SAMEORIGIN\" always;");
  line(out, kServerIndent,
       "add_header Referrer-Policy \"strict-origin-when-cross-origin\" always;");
  return out;
}

std::string AccessDirectives(const AccessControl& cfg, std::string_view indent) {
  std::string out;
  // The deny lines come first because nginx stops at the first matching rule, so these addresses
  // are refused even when an allow line also matches them.
  for (const std::string& entry : cfg.Deny) {
    std::string_view value = trimSpace(entry);
    if (!value.empty()) line(out, indent, "deny ", value, ";");
  }

  // The China line carries its own indentation; it is written once, with
  // exactly one line feed, however many it came with.
  std::string_view china = cfg.ChinaDeny;
  while (!china.empty() && china.back() == '\n') china.remove_suffix(1);
  out += china;
  if (!isBlank(cfg.ChinaDeny)) out += '\n';

  int allowed = 0;
  for (const std::string& entry : cfg.Allow) {
    std::string_view value = trimSpace(entry);
    if (value.empty()) continue;
    line(out, indent, "allow ", value, ";");
    ++allowed;
  }
  // Once any address is allowed, every other client is refused; with no allow lines, access stays
  // open apart from the deny rules.
  if (allowed > 0) line(out, indent, "deny all;");
  return out;
}

std::string LimitDirectives(const LimitConfig& cfg, std::string_view indent) {
  std::string_view zone = trimSpace(cfg.Zone);
  if (zone.empty()) return "";
  std::string out;
  // With Zone "api", Conn 10, Rate 5 and Burst 0, this gives "limit_conn api_conn 10;" then
  // "limit_req zone=api_req nodelay;". Rate only switches the line on here. nginx rejects both
  // lines unless zones with these names are declared.
  if (cfg.Conn > 0) line(out, indent, "limit_conn ", zone, "_conn ", std::to_string(cfg.Conn), ";");
  if (cfg.Rate > 0) {
    if (cfg.Burst < 1) {
      line(out, indent, "limit_req zone=", zone, "_req nodelay;");
    } else {
      line(out, indent, "limit_req zone=", zone, "_req burst=", std::to_string(cfg.Burst),
           " nodelay;");
    }
  }
  return out;
}

std::string UpgradeHeaders(std::string_view indent, std::string_view connectionExpr) {
  std::string_view expr = trimSpace(connectionExpr);
  if (expr.empty()) expr = "$connection_upgrade";
  std::string out;
  line(out, indent, "proxy_set_header Upgrade $http_upgrade;");
  line(out, indent, "proxy_set_header Connection ", expr, ";");
  return out;
}

std::string RateLimitZone(std::string_view zone, std::int64_t rate) {
  std::string_view name = trimSpace(zone);
  if (name.empty() || rate < 1) return "";
  std::string out;
  line(out, "", "limit_req_zone $binary_remote_addr zone=", name, ":10m rate=",
       std::to_string(rate), "r/s;");
  return out;
}

std::string ConnLimitZone(std::string_view zone) {
  std::string_view name = trimSpace(zone);
  if (name.empty()) return "";
  std::string out;
  line(out, "", "limit_conn_zone $binary_remote_addr zone=", name, ":10m;");
  return out;
}

std::string ZoneName(std::string_view prefix, const std::vector<std::string>& parts) {
  std::string name;
  detail::writeZonePart(name, prefix);
  for (const std::string& part : parts) {
    if (isBlank(part)) continue;
    // The separator goes in only when something comes before it. Prefix "site" with parts
    // "Example.com" and " " gives "site_example_com".
    if (!name.empty()) name += '_';
    detail::writeZonePart(name, part);
  }
  return name;
}

namespace detail {

void writeZonePart(std::string& builder, std::string_view part) {
  std::size_t i = 0;
  while (i < part.size()) {
    std::size_t width;
    char32_t r = decodeRune(part, i, width);
    // Each code point adds exactly one character, so the two-byte "Ü" becomes one "_", not two.
    builder += zoneChar(r);
    i += width;
  }
}

}  // namespace detail

}  // namespace vesk::nginxtmpl
