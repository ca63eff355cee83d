#include "agent/basicauth.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "agent/apr1.h"
#include "agent/atomic_write.h"
#include "agent/server.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"

namespace vesk::agent {

namespace {

constexpr mode_t kCredentialsFileMode = 0640;
constexpr mode_t kCredentialsDirMode = 0750;
constexpr std::string_view kHtpasswdFailed = "生成 htpasswd 失败: ";
constexpr std::string_view kDumpFileHeader = "# configuration file ";
// `nginx -T` reads the whole configuration, China list included; it never
// needs long, but a wedged nginx must not hold a deployment.
constexpr std::chrono::seconds kDumpTimeout{60};

// Closes a descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Removes a file that did not make it into place.
class StagedFile {
 public:
  explicit StagedFile(std::string path) : path_(std::move(path)) {}
  ~StagedFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

std::string unquote(std::string_view token) {
  if (token.size() >= 2 && (token.front() == '"' || token.front() == '\'') &&
      token.back() == token.front()) {
    token = token.substr(1, token.size() - 2);
  }
  return std::string(token);
}

std::vector<std::string_view> fieldsOf(std::string_view statement) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < statement.size()) {
    while (i < statement.size() && (statement[i] == ' ' || statement[i] == '\t')) ++i;
    size_t start = i;
    while (i < statement.size() && statement[i] != ' ' && statement[i] != '\t') ++i;
    if (i > start) fields.push_back(statement.substr(start, i - start));
  }
  return fields;
}

// The `user` directive of one complete statement at the top level.
std::optional<nginxWorkerUser> userDirective(std::string_view statement) {
  std::vector<std::string_view> fields = fieldsOf(statement);
  if (fields.size() < 2 || fields.size() > 3 || fields[0] != "user") return std::nullopt;
  nginxWorkerUser worker;
  worker.user = unquote(fields[1]);
  worker.group = fields.size() == 3 ? unquote(fields[2]) : worker.user;
  if (worker.user.empty() || worker.group.empty()) return std::nullopt;
  return worker;
}

// Gives a directory the group and the group's search permission, so the
// workers can open files in it by name; nothing else about it changes.
Error shareDirWithGroup(const std::string& dir, gid_t gid) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error::fromErrno("stat", dir, errno);
  if (st.st_gid != gid && ::chown(dir.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return Error::fromErrno("chown", dir, errno);
  }
  if ((st.st_mode & S_IXGRP) == 0 && ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IXGRP) != 0) {
    return Error::fromErrno("chmod", dir, errno);
  }
  return {};
}

// The credentials directory and the directory above it; the state
// directory's other contents keep their own groups.
Error shareCredentialsDirs(const std::string& credentialsDir, gid_t gid) {
  Error e = shareDirWithGroup(credentialsDir, gid);
  if (!e.ok()) return e;
  std::string parent = dirName(credentialsDir);
  if (parent == credentialsDir || parent == "/" || parent == ".") return {};
  return shareDirWithGroup(parent, gid);
}

// Never follows a symbolic link: only the file itself changes group.
Error setFileGroup(const std::string& path, gid_t gid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::fromErrno("stat", path, errno);
  if (st.st_gid == gid) return {};
  if (::lchown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return Error::fromErrno("chown", path, errno);
  }
  return {};
}

// Makes a rename in dir survive a crash; failure only weakens durability.
void syncDir(const std::string& dir) {
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::optional<nginxWorkerUser> workerUserFromDump(std::string_view dump) {
  // Statements are read across lines, split at ";", "{" and "}", and only
  // those outside every block count. Each dumped file starts at the top
  // level again.
  int depth = 0;
  std::string statement;
  for (const std::string& rawLine : split(dump, "\n")) {
    std::string_view line = rawLine;
    if (startsWith(trimSpace(line), kDumpFileHeader)) {
      depth = 0;
      statement.clear();
      continue;
    }
    size_t comment = line.find('#');
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    for (char c : line) {
      if (c == ';') {
        if (depth == 0) {
          if (auto worker = userDirective(statement)) return worker;
        }
        statement.clear();
      } else if (c == '{') {
        ++depth;
        statement.clear();
      } else if (c == '}') {
        if (depth > 0) --depth;
        statement.clear();
      } else {
        statement += (c == '\r') ? ' ' : c;
      }
    }
    statement += ' ';
  }
  return std::nullopt;
}

std::optional<gid_t> lookupGroupId(const std::string& name) {
  if (name.empty()) return std::nullopt;
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  while (true) {
    struct group grp {};
    struct group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

std::optional<gid_t> nginxWorkerGroup(std::string_view dump) {
  if (std::optional<nginxWorkerUser> worker = workerUserFromDump(dump)) {
    if (std::optional<gid_t> gid = lookupGroupId(worker->group)) return gid;
  }
  for (const char* fallback : {"www-data", "nginx"}) {
    if (std::optional<gid_t> gid = lookupGroupId(fallback)) return gid;
  }
  return std::nullopt;
}

std::string Server::basicAuthFilePath(const std::string& domain) const {
  return joinPath(joinPath(paths().stateDir, std::string(kBasicAuthDirName)),
                  domain + ".htpasswd");
}

std::string Server::nginxDumpForWorkerUser() const {
  if (nginxDumpFn) return nginxDumpFn();
  std::string exe = trimmed(nginxPath());
  if (exe.empty()) return "";
  platform::RunOptions options;
  options.timeout = kDumpTimeout;
  platform::RunResult dump = platform::runProgram({exe, "-T"}, options);
  if (!dump.error.ok()) return "";
  return dump.output;
}

Error Server::storeBasicAuthLine(const std::string& domain, const std::string& line) {
  const std::string path = basicAuthFilePath(domain);
  const std::string dir = dirName(path);
  Error e = makeDirAll(dir, kCredentialsDirMode);
  if (!e.ok()) return e;

  std::optional<gid_t> gid = nginxWorkerGroup(nginxDumpForWorkerUser());
  if (!gid) return atomicWrite(path, line, kCredentialsFileMode);

  e = shareCredentialsDirs(dir, *gid);
  if (!e.ok()) return e;
  // The file takes its group before it replaces the old one, so nginx never
  // finds a credentials file it cannot read.
  StagedFile staged(joinPath(dir, "." + baseName(path) + ".new"));
  e = atomicWrite(staged.path(), line, kCredentialsFileMode);
  if (!e.ok()) return e;
  e = setFileGroup(staged.path(), *gid);
  if (!e.ok()) return e;
  if (::rename(staged.path().c_str(), path.c_str()) != 0) {
    return Error::fromErrno("rename", staged.path() + " " + path, errno);
  }
  staged.release();
  syncDir(dir);
  return {};
}

Error Server::writeBasicAuthSecret(const std::string& domain, const std::string& user,
                                   const std::string& password) {
  Result<std::string> hash = apr1Crypt(password);
  if (!hash.ok()) return hash.error().wrap(kHtpasswdFailed);
  return storeBasicAuthLine(domain, user + ":" + *hash + "\n");
}

Result<std::string> Server::ensureBasicAuthSecret(const std::string& domain,
                                                  const std::string& user) {
  const std::string path = basicAuthFilePath(domain);
  Result<std::string> existing = readFile(path);
  if (existing.ok() && !existing->empty()) {
    // The content stays as it is; a file left by an earlier release may
    // still lack the group nginx reads it with.
    if (std::optional<gid_t> gid = nginxWorkerGroup(nginxDumpForWorkerUser())) {
      Error e = shareCredentialsDirs(dirName(path), *gid);
      if (e.ok()) e = setFileGroup(path, *gid);
      if (!e.ok()) return e;
    }
    return std::string();
  }

  Result<std::string> token = randomToken();
  if (!token.ok()) return token.error().wrap(kHtpasswdFailed);
  std::string password = token->substr(0, 16);
  Result<std::string> hash = apr1Crypt(password);
  if (!hash.ok()) return hash.error().wrap(kHtpasswdFailed);
  Error e = storeBasicAuthLine(domain, user + ":" + *hash + "\n");
  if (!e.ok()) return e;
  return password;
}

}  // namespace vesk::agent
