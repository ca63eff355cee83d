/*
 * Path and directory helpers over POSIX calls. makeDirAll walks up with dirName and creates
 * missing parents before the child, and readFile drains a descriptor into a string. The path
 * functions work purely on text, and dirName and joinPath both finish through cleanPath.
 */
#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/strings.h"

namespace vesk {

Error makeDirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno("mkdir", dir, ENOTDIR);
  }
  std::string parent = dirName(dir);
  // Recursion stops at the top of the path: for a relative "a/b" the parent "a" has parent ".",
  // and for "/a" the parent is "/".
  if (parent != dir && parent != "." && parent != "/") {
    Error e = makeDirAll(parent, mode);
    if (!e.ok()) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved at once because the stat below may overwrite errno before the error is built.
    int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno("mkdir", dir, err);
  }
  // mkdir applies the umask; the agent's directories get their exact mode.
  if (::chmod(dir.c_str(), mode) != 0) return Error::fromErrno("chmod", dir, errno);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::fromErrno("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& part : split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the previous real element. With nothing to cancel it is kept in a relative
      // path and dropped at the root, so "a/../../b" gives "../b" and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? "/" : "") + join(parts, "/");
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash lets "/x" clean to "/" rather than ""; "a/b/" gives "a/b".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace vesk
