// Ready-made nginx directive lines for site files, limit zones and the HTTPS
// front. Every operation is a pure function of its arguments: it returns
// lines that each end in a line feed, or the empty string when there is
// nothing to emit. Values are written verbatim (never quoted or escaped), so
// callers pass only values already checked to be safe in nginx syntax.
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::nginxtmpl {

// Certificate lines of a server block.
struct TLSConfig {
  std::string CertPath;    // certificate chain file
  std::string KeyPath;     // private key file
  bool TLS13Only = false;  // allow TLS 1.3 only
};

// The response headers a HTTPS server block adds.
struct SecurityHeaders {
  bool Enabled = false;                // headers wanted
  bool HTTPS = false;                  // the server block serves HTTPS
  std::int64_t HSTSMaxAgeSeconds = 0;  // 0 or less: one year
};

// Client address rules of a location.
struct AccessControl {
  std::vector<std::string> Allow;  // allowed addresses or networks
  std::vector<std::string> Deny;   // denied addresses or networks
  std::string ChinaDeny;           // one complete line (or empty) between the two lists
};

// Request-rate and connection limits of a location.
struct LimitConfig {
  std::string Zone;        // base name of the zones ("<Zone>_req", "<Zone>_conn")
  std::int64_t Rate = 0;   // requests per second
  std::int64_t Burst = 0;  // burst size
  std::int64_t Conn = 0;   // connections
};

// ssl_certificate, ssl_certificate_key and ssl_protocols, four blanks deep.
std::string SSLDirectives(const TLSConfig& cfg);

// HSTS, nosniff, SAMEORIGIN and referrer-policy headers, four blanks deep;
// empty unless both Enabled and HTTPS are set.
std::string ServerSecurityHeaders(const SecurityHeaders& cfg);

// deny lines, the China line, allow lines and, after any allow line,
// "deny all;". Blank entries are skipped.
std::string AccessDirectives(const AccessControl& cfg, std::string_view indent);

// limit_conn then limit_req for the zones named after cfg.Zone; empty when
// the zone is blank.
std::string LimitDirectives(const LimitConfig& cfg, std::string_view indent);

// The Upgrade and Connection proxy headers; a blank connectionExpr means
// "$connection_upgrade".
std::string UpgradeHeaders(std::string_view indent, std::string_view connectionExpr);

// limit_req_zone keyed by client address, 10 MB, rate per second; empty for
// a blank zone or a rate below 1.
std::string RateLimitZone(std::string_view zone, std::int64_t rate);

// limit_conn_zone keyed by client address, 10 MB; empty for a blank zone.
std::string ConnLimitZone(std::string_view zone);

// A zone name nginx accepts, built from arbitrary text: the prefix, then
// each non-blank part after "_", each reduced to [a-z0-9_] by writeZonePart.
std::string ZoneName(std::string_view prefix, const std::vector<std::string>& parts);

namespace detail {

// Appends part lower-cased, with every character (code point) other than
// a-z and 0-9 replaced by one "_". Each byte that is not valid UTF-8 counts
// as one character.
void writeZonePart(std::string& builder, std::string_view part);

}  // namespace detail

}  // namespace vesk::nginxtmpl
