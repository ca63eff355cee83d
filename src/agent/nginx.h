// nginx discovery, probing and control, and the managed nginx directory:
// the stateless pieces. The Server methods that use them (nginxPath,
// probeNginx, validateNginx, reloadNginx, resolveNginxConfDir,
// detectNginxConfDir, ...) are declared in server.h.
//
// Every host program goes through runCommand / execCommandOutput (no shell,
// output and errors in one text). nginx is only ever run with -v, -t, -T
// and "-s reload".
//
// Thread safety: every function here keeps no state and may be called from
// many threads at once. The file operations (the legacy sweep, the clean-up
// of stray managed files) are serialised by their callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json.h"
#include "base/error.h"

namespace vesk::agent {

// The result of one nginx probe; also the "nginx" fragment of replies.
// Exactly one shape occurs: not found (Missing, Error set), found but the
// configuration test failed (Path, Version, Running, Error), found and valid
// (OK).
struct nginxProbe {
  bool OK = false;       // an executable was found and -t passed
  bool Missing = false;  // no executable was found
  bool Running = false;  // a process named nginx is running
  std::string Path;      // the executable used, as nginxPath() gave it
  std::string Version;   // the text of -v
  std::string Error;     // the failed test's output, or the not-found text
};

// {"ok", "missing", "running", "path", "version", "error"} in that order;
// path, version and error are left out when empty.
OrderedJson nginxProbeJSON(const nginxProbe& probe);

// First line of every nginx file the agent writes.
inline constexpr std::string_view kManagedFileHeader = "# Managed by vesk-agent. Do not edit.\n";
// What a file must begin with to count as the agent's own.
inline constexpr std::string_view kManagedFileMark = "# Managed by vesk-agent.";

// The probe's text when no executable is found.
inline constexpr const char* kNginxNotFoundProbe =
    "未找到 nginx 可执行文件（已尝试配置值、常见安装路径与运行中进程）";
// A reload (or test) without any executable.
inline constexpr const char* kNginxNotFoundReload =
    "未找到 nginx 可执行文件：请先在「公网反代」页安装 Nginx，或用 VESK_AGENT_NGINX_BIN 指定路径";
// Directory detection without any executable.
inline constexpr const char* kNginxNotFoundDetect =
    "未找到可用的 nginx 可执行文件；请先在 VPS 安装 Nginx（apt install nginx / yum install "
    "nginx），或用 VESK_AGENT_NGINX_BIN 显式指定路径";
// The background resolution's log line, followed by the error text.
inline constexpr const char* kPreloadFailedLog = "nginx conf dir 预解析失败（路由写入时会重试）: ";

// The directory record in the data directory, and the probe file that
// proves a candidate directory.
inline constexpr const char* kNginxConfDirRecord = "nginx_conf_dir";
inline constexpr const char* kProbeFileName = "vesk-probe.conf";
inline constexpr const char* kProbeServerName = "vesk-probe.invalid";

// Runs `name` with `args`. Exit status 0 is success; otherwise
// "NAME: <exit reason>: <trimmed output>", keeping the exit status (or the
// start error) recognisable through Error::exitCode().
Error runCommand(const std::string& name, const std::vector<std::string>& args);
// The combined output of `name args`; every failure is ignored ("" when the
// program could not be started).
std::string execCommandOutput(const std::string& name, const std::vector<std::string>& args);

// The configured executable when it can be used: an absolute path that
// exists, or a bare name found on $PATH. The configured text comes back
// trimmed (a bare "nginx" stays "nginx"); "" when it cannot be used.
std::string configuredNginxBinary(const std::string& configured);
// The executable of a running nginx process, from the entries of procDir in
// name order: comm is exactly "nginx" and the exe link names "nginx". "".
std::string runningNginxExecutable(const std::string& procDir);
// The executable for directory detection: the configured one, else that of
// a running nginx process; "" when neither is found.
std::string nginxBinaryPath(const std::string& configured, const std::string& procDir);
// Whether a process whose comm is exactly "nginx" is listed in procDir.
bool nginxRunning(const std::string& procDir);
// The pids of nginx worker processes that still take new connections (their
// title says "worker process" and not "is shutting down").
std::vector<int> acceptingNginxWorkers(const std::string& procDir);
// `nginx -s reload` returns once the master has the signal; the workers of
// the old configuration go on accepting for a moment. Waits until none of
// `before` still accepts, or until the deadline.
void waitForOldNginxWorkers(const std::string& procDir, const std::vector<int>& before,
                            std::chrono::steady_clock::time_point deadline);
// The version from `path -v` ("nginx/1.24.0"), else the whole trimmed output.
std::string nginxVersion(const std::string& path);

// The legacy sweep: merges every old-style history directory directly in
// `dir` ("NAME.versions", not dot-prefixed) into the hidden current layout.
// Errors are ignored.
void migrateLegacyVersionDirs(const std::string& dir);

// Trimmed `value`; when longer than `limit` bytes, "…（已截断）" and its last
// `limit` bytes (the cut may split a multi-byte character).
std::string tailText(std::string_view value, size_t limit);

// Whether `dir` holds a readable ".conf" file (not a directory; links
// followed) that mentions "server_name".
bool dirHasVhostConf(const std::string& dir);

// Deletes the agent-managed "vesk-*.conf" files that a failed nginx test
// names; files without the managed header are left alone.
void cleanupLegacyVeskConf(std::string_view nginxTestOutput);

// Moves the old-style history directories that nginx's error output names
// (".../NAME.versions") into the current layout. True when any move
// succeeded or found nothing left to move.
bool migrateVersionDirsFromNginxOutput(std::string_view output);

// One entry of a directory listing; isDir is false for a symbolic link.
struct confDirEntry {
  std::string name;
  bool isDir = false;
};
// The entries of `dir` without "." and "..", in ascending byte order of
// their names; nullopt when `dir` cannot be listed.
std::optional<std::vector<confDirEntry>> listConfDir(const std::string& dir);

// The five-line probe server block written into a candidate directory.
std::string probeFileContent();

// Writes the directory record "DATADIR/nginx_conf_dir": the path without a
// trailing newline, mode 0644, written in place.
Error writeNginxConfDirRecord(const std::string& dataDir, const std::string& dir);

}  // namespace vesk::agent
