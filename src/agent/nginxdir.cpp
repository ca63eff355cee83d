// The managed nginx directory: finding the directory whose files the
// running nginx really loads, proving it with a probe server block, and the
// clean-ups that detection depends on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>

#include "agent/atomic_write.h"
#include "agent/logging.h"
#include "agent/nginx.h"
#include "agent/server.h"
#include "base/files.h"
#include "base/strings.h"
#include "fsutil/fsutil.h"
#include "platform/process.h"

namespace vesk::agent {

namespace {

// A file found through nginx's output is the agent's own, and may be
// deleted, only when it begins with this.

// The probe file of one candidate directory; removed again on every way out.
class ProbeFile {
 public:
  explicit ProbeFile(std::string path) : path_(std::move(path)) {}
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;
  ~ProbeFile() { remove(); }

  const std::string& path() const { return path_; }
  void remove() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

// The directories of the files an `nginx -T` dump lists, in byte order.
std::vector<std::string> loadedConfDirs(std::string_view dump) {
  constexpr std::string_view kMarker = "# configuration file ";
  std::set<std::string> dirs;
  for (const std::string& raw : split(dump, "\n")) {
    std::string_view line = trimSpace(raw);
    if (!startsWith(line, kMarker)) continue;
    std::string path = trimmed(line.substr(kMarker.size()));
    if (endsWith(path, ":")) path.pop_back();
    dirs.insert(dirName(path));
  }
  dirs.erase(".");
  return std::vector<std::string>(dirs.begin(), dirs.end());
}

}  // namespace

std::string tailText(std::string_view value, size_t limit) {
  std::string_view text = trimSpace(value);
  if (text.size() <= limit) return std::string(text);
  return "…（已截断）" + std::string(text.substr(text.size() - limit));
}

bool dirHasVhostConf(const std::string& dir) {
  std::optional<std::vector<confDirEntry>> entries = listConfDir(dir);
  if (!entries) return false;
  for (const confDirEntry& e : *entries) {
    if (e.isDir || !endsWith(e.name, ".conf")) continue;
    Result<std::string> content = readFile(joinPath(dir, e.name));
    if (content.ok() && contains(*content, "server_name")) return true;
  }
  return false;
}

void cleanupLegacyVeskConf(std::string_view nginxTestOutput) {
  for (const std::string& line : split(nginxTestOutput, "\n")) {
    size_t at = line.find("vesk-");
    if (at == std::string::npos) continue;
    size_t blank = line.rfind(' ', at);
    size_t start = blank == std::string::npos ? 0 : blank + 1;
    size_t end = line.find_first_of(" :", at);
    if (end == std::string::npos) end = line.size();
    std::string file = line.substr(start, end - start);
    // A quoted name does not end in ".conf" and is never taken.
    if (!endsWith(file, ".conf")) continue;
    Result<std::string> content = readFile(file);
    if (content.ok() && startsWith(*content, kManagedFileMark)) ::unlink(file.c_str());
  }
}

bool migrateVersionDirsFromNginxOutput(std::string_view output) {
  bool changed = false;
  for (const std::string& line : split(output, "\n")) {
    size_t at = line.find(".versions");
    if (at == std::string::npos) continue;
    std::string_view before = std::string_view(line).substr(0, at);
    size_t cut = before.rfind('"');
    if (cut == std::string_view::npos) cut = before.find_last_of(" '");
    std::string path(cut == std::string_view::npos ? before : before.substr(cut + 1));
    if (path.empty() || !startsWith(path, "/")) continue;
    if (fsutil::MigrateLegacyVersions(path).ok()) changed = true;
  }
  return changed;
}

std::string probeFileContent() {
  return std::string(kManagedFileHeader) +
         "server {\n"
         "    listen 127.0.0.1:1;\n"
         "    server_name " + kProbeServerName + ";\n"
         "}\n";
}

Error writeNginxConfDirRecord(const std::string& dataDir, const std::string& dir) {
  std::string path = joinPath(dataDir, kNginxConfDirRecord);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  Error result;
  size_t done = 0;
  while (done < dir.size()) {
    ssize_t n = ::write(fd, dir.data() + done, dir.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Error::fromErrno("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The record is 0644 whatever the umask or an earlier file's mode.
  if (result.ok() && ::fchmod(fd, 0644) != 0) result = Error::fromErrno("chmod", path, errno);
  if (::close(fd) != 0 && result.ok()) result = Error::fromErrno("close", path, errno);
  return result;
}

Result<std::string> Server::resolveNginxConfDir() {
  std::string configured;
  {
    std::lock_guard lock(mu);
    configured = trimmed(nginxConfDir());
  }
  // A configured directory is trusted as it is: nothing is proven or written.
  if (!configured.empty()) return configured;

  Result<std::string> detected = detectNginxConfDir(nginxPath());
  if (!detected.ok()) return detected.error();
  {
    std::lock_guard lock(mu);
    setNginxConfDir(*detected);
  }
  (void)makeDirAll(*detected, 0755);
  if (!cfg_.DataDir.empty()) (void)writeNginxConfDirRecord(cfg_.DataDir, *detected);
  return detected;
}

void Server::preloadNginxConfDir() {
  if (preloadThread_.joinable()) return;
  try {
    preloadThread_ = std::thread([this] {
      Result<std::string> dir = resolveNginxConfDir();
      if (!dir.ok()) logLine(std::string(kPreloadFailedLog) + dir.error().message());
    });
  } catch (const std::exception& e) {
    // No thread: the handlers detect the directory themselves when needed.
    logLine(std::string(kPreloadFailedLog) + e.what());
  }
}

bool Server::holdDetections(std::chrono::steady_clock::time_point deadline) {
  while (!detectMu_.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;  // held until the process exits
}

void Server::joinNginxConfDirPreload() {
  if (preloadThread_.joinable()) preloadThread_.join();
}

Result<std::string> Server::detectNginxConfDir(const std::string& binary) {
  // Two detections would write and remove the same probe files.
  std::lock_guard detecting(detectMu_);

  std::string nginx = nginxBinaryPath(binary, paths_.proc);
  if (nginx.empty()) return Error::msg(kNginxNotFoundDetect);
  for (const std::string& dir : paths_.nginxSweepDirs) migrateLegacyVersionDirs(dir);

  platform::RunResult dump = platform::runProgram({nginx, "-T"});
  // nginx cannot read a directory as a configuration file: old-style history
  // directories picked up by an include glob are moved out of its way.
  if (!dump.error.ok() && migrateVersionDirsFromNginxOutput(dump.output)) {
    dump = platform::runProgram({nginx, "-T"});
  }
  if (!dump.error.ok()) return dump.error.wrap("nginx -T 执行失败: ");

  std::vector<std::string> candidates = loadedConfDirs(dump.output);
  if (candidates.empty()) return Error::msg("nginx -T 输出中未发现任何被加载的 .conf 目录");
  // Directories that already hold a site are where sites belong.
  std::stable_partition(candidates.begin(), candidates.end(), dirHasVhostConf);

  std::string lastReason;
  for (const std::string& dir : candidates) {
    migrateLegacyVersionDirs(dir);
    Error made = makeDirAll(dir, 0755);
    if (!made.ok()) {
      lastReason = dir + ": " + made.message();
      continue;
    }
    ProbeFile probe(joinPath(dir, kProbeFileName));
    Error written = atomicWrite(probe.path(), probeFileContent(), 0644);
    if (!written.ok()) {
      lastReason = dir + ": " + written.message();
      continue;
    }
    if (!runCommand(nginx, {"-t"}).ok()) {
      probe.remove();
      platform::RunResult retest = platform::runProgram({nginx, "-t"});
      if (retest.error.ok()) {
        // A server block is not allowed where this directory is included.
        lastReason = dir + ": 探针写入后 nginx -t 未通过";
      } else {
        lastReason = dir + ": nginx -t 失败：" + tailText(retest.output, 300);
        cleanupLegacyVeskConf(retest.output);
      }
      continue;
    }
    platform::RunResult proof = platform::runProgram({nginx, "-T"});
    if (proof.error.ok() && contains(proof.output, probe.path())) {
      probe.remove();
      (void)runCommand(nginx, {"-s", "reload"});
      return dir;
    }
    lastReason = dir + ": 目录未被 include 加载（nginx -T 输出中无探针文件）";
  }
  return Error::msg("在 " + std::to_string(candidates.size()) +
                    " 个被加载目录中均无法放置完整 server 配置（已尝试: " + join(candidates, ", ") +
                    "）；最后一次失败原因：" + lastReason +
                    "；也可用 VESK_AGENT_NGINX_CONF_DIR 显式指定（Debian/Ubuntu 通常是 "
                    "/etc/nginx/conf.d 或 /etc/nginx/sites-enabled）");
}

}  // namespace vesk::agent
