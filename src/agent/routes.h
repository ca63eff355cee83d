// The route life cycle as the console sees it: the reply records of the
// route, China-list and version handlers (routes.cpp, china.cpp,
// versions.cpp) and the pure helpers behind them. The handlers themselves
// are Server methods, declared in server.h.
//
// Thread safety: plain records and stateless functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json.h"
#include "agent/route_request.h"
#include "fsutil/fsutil.h"

namespace vesk::agent {

// A route file in the managed directory is "vesk-" + domain + ".conf".
inline constexpr std::string_view kRouteFilePrefix = "vesk-";
inline constexpr std::string_view kRouteFileSuffix = ".conf";
// Route files keep this many earlier versions.
inline constexpr int kRouteVersionsKept = 10;

inline constexpr std::string_view kNotDeployed = "该域名尚未部署反代";
inline constexpr std::string_view kConfigRejected = "nginx config rejected: ";
inline constexpr std::string_view kNginxMissingForRoute =
    "VPS 未安装 Nginx（或不在常见路径）：请先安装（apt install nginx / yum install nginx），或在"
    "「公网反代」页点「一键安装 Nginx」后再部署";
inline constexpr std::string_view kChinaListMissing =
    "启用「仅中国大陆 IP」前需先同步中国 IP 段（请在公网反代页触发同步后重试）";
inline constexpr std::string_view kNginxMissingForChina =
    "VPS 未安装 Nginx：请先安装 Nginx 再同步中国 IP 段";
inline constexpr std::string_view kChinaContentEmpty = "中国 IP 段内容为空";

// The China include and the list it names.
inline constexpr std::string_view kChinaIncludeFileName = "veskagent-china.conf";
inline constexpr std::string_view kChinaListDirName = "geo";
inline constexpr std::string_view kChinaListFileName = "china.conf";

// The domain of a directory entry that is a route file ("vesk-X.conf", not
// a directory); nullopt for any other entry.
std::optional<std::string> routeFileDomain(std::string_view name, bool isDir);

// One row of GET /api/v1/routes.
struct routeListItem {
  std::string Domain;       // "domain"
  bool FileExists = true;   // "file_exists"
  bool SyntaxOK = false;    // "syntax_ok": `nginx -T` succeeded
  bool Loaded = false;      // "loaded": the dump names the route file
};
OrderedJson routeListJSON(const std::vector<routeListItem>& items);

// The outcome of the local HTTP probe of a freshly deployed site: the
// response status and up to 200 bytes of its body, trimmed; or status 0
// and the error's text when no response arrived.
struct vhostProbeResult {
  int64_t status = 0;
  std::string snippet;
};

// One row of a route's version list.
struct routeVersionInfo {
  std::string Name;                                  // "name"
  int64_t Size = 0;                                  // "size"
  std::chrono::system_clock::time_point CreatedAt;  // "created_at", UTC, fractional seconds
};
std::vector<routeVersionInfo> mapRouteVersions(const std::vector<fsutil::VersionEntry>& entries);
// Always an array ([] when empty), entries as records in field order.
OrderedJson routeVersionsJSON(const std::vector<routeVersionInfo>& versions);

// The paths that `nginx -T` names in its "# configuration file PATH:"
// header lines, in the order of the dump.
std::vector<std::string> dumpedConfigFiles(std::string_view dump);

// For each needle, whether it occurs anywhere in text. One pass over text
// for needles that share a prefix (the usual case: files of one directory),
// so a large dump is not scanned once per needle.
std::vector<bool> occurrencesIn(std::string_view text, const std::vector<std::string>& needles);

// Decodes the body of PUT /api/v1/china-cidr by the shared JSON rules and
// returns the value of "content" ("" when it is absent or null); nullopt
// when the body is not valid JSON of that shape. The body is read in place:
// the only large allocation is the returned text, reserved with room for
// one more byte so that the caller can trim it and add a line feed without
// copying it again.
std::optional<std::string> decodeChinaCIDRContent(std::string_view body);

}  // namespace vesk::agent
