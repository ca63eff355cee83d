// Finding the nginx executable, probing it (with a 30-second cache), testing
// and reloading the configuration, and the two runners of host programs.
#include "agent/nginx.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "agent/server.h"
#include "base/files.h"
#include "base/strings.h"
#include "fsutil/fsutil.h"
#include "platform/process.h"

namespace vesk::agent {

namespace {

// Probe results are reused for this long after the probe that made them finishes.
constexpr auto kProbeCacheTTL = std::chrono::seconds(30);

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the process directory procDir/name belongs to a process named
// exactly "nginx".
bool commIsNginx(const std::string& procDir, const std::string& name) {
  // The comm file ends with a line feed, which trimSpace removes before the comparison.
  Result<std::string> comm = readFile(procDir + "/" + name + "/comm");
  return comm.ok() && trimSpace(*comm) == "nginx";
}

std::optional<std::string> readLink(const std::string& path) {
  std::string target(4096, '\0');
  // readlink does not NUL-terminate. A result that fills the whole buffer may be cut off, so it
  // counts as a failure.
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::vector<confDirEntry>> listConfDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  // An unreadable directory gives nullopt, while an empty one gives an empty vector.
  if (!handle) return std::nullopt;
  std::vector<confDirEntry> entries;
  while (dirent* e = ::readdir(handle.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      // lstat does not follow links, so a symbolic link to a directory counts as a non-directory.
      isDir = ::lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
  }
  // Sorting by name makes the order stable; process IDs sort as strings, so "1000" comes before
  // "200".
  std::sort(entries.begin(), entries.end(),
            [](const confDirEntry& a, const confDirEntry& b) { return a.name < b.name; });
  return entries;
}

OrderedJson nginxProbeJSON(const nginxProbe& probe) {
  OrderedJson out = OrderedJson::object();
  // ok, missing and running are always present; path, version and error appear only when
  // non-empty.
  out["ok"] = probe.OK;
  out["missing"] = probe.Missing;
  out["running"] = probe.Running;
  if (!probe.Path.empty()) out["path"] = probe.Path;
  if (!probe.Version.empty()) out["version"] = probe.Version;
  if (!probe.Error.empty()) out["error"] = probe.Error;
  return out;
}

Error runCommand(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunResult run = platform::runProgram(argv);
  if (run.error.ok()) return {};
  // The message reads "name: <run error>: <trimmed output>".
  return run.error.wrap(name + ": ").append(": " + trimmed(run.output));
}

std::string execCommandOutput(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  // Any run error is ignored; only the captured output is returned.
  return platform::runProgram(argv).output;
}

std::string configuredNginxBinary(const std::string& configured) {
  std::string name = trimmed(configured);
  if (name.empty()) return "";
  // An absolute path is returned only if it exists. A bare name is returned as given, not as the
  // path found by lookPath.
  if (startsWith(name, "/")) return pathExists(name) ? name : "";
  return platform::lookPath(name).empty() ? "" : name;
}

std::string runningNginxExecutable(const std::string& procDir) {
  std::optional<std::vector<confDirEntry>> entries = listConfDir(procDir);
  if (!entries) return "";
  for (const confDirEntry& e : *entries) {
    // Unlike nginxRunning, names are not checked for digits; the first match in sorted order whose
    // exe link contains "nginx" in any case wins.
    if (!e.isDir || !commIsNginx(procDir, e.name)) continue;
    std::optional<std::string> exe = readLink(procDir + "/" + e.name + "/exe");
    if (exe && contains(toLowerAscii(*exe), "nginx")) return *exe;
  }
  return "";
}

std::string nginxBinaryPath(const std::string& configured, const std::string& procDir) {
  std::string path = configuredNginxBinary(configured);
  if (!path.empty()) return path;
  // Tries only the configured binary and then a running process; Server::nginxPath also tries the
  // install paths between the two.
  return runningNginxExecutable(procDir);
}

bool nginxRunning(const std::string& procDir) {
  std::optional<std::vector<confDirEntry>> entries = listConfDir(procDir);
  if (!entries) return false;
  for (const confDirEntry& e : *entries) {
    if (e.isDir && isDecimal(e.name) && commIsNginx(procDir, e.name)) return true;
  }
  return false;
}

std::vector<int> acceptingNginxWorkers(const std::string& procDir) {
  std::vector<int> workers;
  std::optional<std::vector<confDirEntry>> entries = listConfDir(procDir);
  if (!entries) return workers;
  for (const confDirEntry& e : *entries) {
    if (!e.isDir || !isDecimal(e.name) || !commIsNginx(procDir, e.name)) continue;
    Result<std::string> title = readFile(procDir + "/" + e.name + "/cmdline");
    // A worker counts only if its command line says "worker process" and not "shutting down".
    if (!title.ok() || !contains(*title, "worker process") || contains(*title, "shutting down")) {
      continue;
    }
    // stoi sees only digit strings, because isDecimal filtered the names.
    workers.push_back(std::stoi(e.name));
  }
  return workers;
}

void waitForOldNginxWorkers(const std::string& procDir, const std::vector<int>& before,
                            std::chrono::steady_clock::time_point deadline) {
  // Polls every 20 ms until none of the earlier workers still accepts, or the deadline passes;
  // reaching the deadline returns without any signal.
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<int> now = acceptingNginxWorkers(procDir);
    bool oldOneLeft = false;
    for (int pid : before) {
      oldOneLeft = oldOneLeft || std::find(now.begin(), now.end(), pid) != now.end();
    }
    if (!oldOneLeft) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string nginxVersion(const std::string& path) {
  std::string out = trimmed(execCommandOutput(path, {"-v"}));
  constexpr std::string_view kPrefix = "nginx version: ";
  size_t at = out.find(kPrefix);
  // Without the prefix, the whole trimmed output is returned.
  if (at == std::string::npos) return out;
  return trimmed(std::string_view(out).substr(at + kPrefix.size()));
}

void migrateLegacyVersionDirs(const std::string& dir) {
  std::string root = trimmed(dir);
  if (root.empty()) return;
  std::optional<std::vector<confDirEntry>> entries = listConfDir(root);
  if (!entries) return;
  constexpr std::string_view kSuffix = ".versions";
  for (const confDirEntry& e : *entries) {
    // Dot-prefixed history directories are the current layout.
    if (!e.isDir || startsWith(e.name, ".") || !endsWith(e.name, kSuffix)) continue;
    // A directory "site.conf.versions" migrates the history of "site.conf"; migration errors are
    // ignored.
    std::string file = e.name.substr(0, e.name.size() - kSuffix.size());
    (void)fsutil::MigrateLegacyVersions(joinPath(root, file));
  }
}

std::string Server::nginxPath() const {
  std::string path = configuredNginxBinary(cfg_.NginxBinary);
  if (!path.empty()) return path;
  // Order: configured binary, then install paths in list order, then a running process.
  for (const std::string& candidate : paths_.nginxInstallPaths) {
    if (pathExists(candidate)) return candidate;
  }
  return runningNginxExecutable(paths_.proc);
}

nginxProbe Server::probeNginx() {
  // Held for the whole probe: concurrent callers wait for this run and then
  // share its result instead of running nginx themselves.
  std::lock_guard lock(nginxStatusMu);
  auto now = std::chrono::steady_clock::now();
  // With no timestamp, as after invalidateNginxProbe, the probe always runs.
  if (nginxStatusAt && now - *nginxStatusAt < kProbeCacheTTL) return nginxStatus;

  nginxProbe probe;
  std::string path = trimmed(nginxPath());
  if (path.empty()) {
    probe.Missing = true;
    probe.Error = kNginxNotFoundProbe;
  } else {
    probe.Path = path;
    probe.Version = nginxVersion(path);
    probe.Running = nginxRunning(paths_.proc);
    // OK only when "nginx -t" succeeds; otherwise its trimmed output becomes the error.
    platform::RunResult test = platform::runProgram({path, "-t"});
    if (test.error.ok()) {
      probe.OK = true;
    } else {
      probe.Error = trimmed(test.output);
    }
  }
  // A failed probe is cached like a good one.
  nginxStatus = probe;
  // The time is taken after the probe, so the 30 seconds count from its end.
  nginxStatusAt = std::chrono::steady_clock::now();
  return probe;
}

void Server::invalidateNginxProbe() {
  std::lock_guard lock(nginxStatusMu);
  nginxStatusAt.reset();
}

Error Server::validateNginx() {
  // An include glob of the managed directory would pick up old-style
  // history directories and fail the test.
  migrateLegacyVersionDirs(nginxConfDir());
  std::string path = nginxPath();
  if (path.empty()) return Error::msg(kNginxNotFoundReload);
  return runCommand(path, {"-t"});
}

Error Server::reloadNginx() {
  std::string path = nginxPath();
  if (path.empty()) return Error::msg(kNginxNotFoundReload);
  return runCommand(path, {"-s", "reload"});
}

Error Server::validateRouteConfig() {
  // When a function is installed, it replaces the real nginx test entirely.
  if (validateNginxFn) return validateNginxFn();
  return validateNginx();
}

Error Server::reloadRouteConfig() {
  // When a function is installed, it replaces the real reload entirely.
  if (reloadNginxFn) return reloadNginxFn();
  return reloadNginx();
}

}  // namespace vesk::agent
