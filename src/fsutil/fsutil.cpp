/*
 * Keeps a history of snapshots for a file in a hidden sibling directory named ".<base>.versions",
 * and writes files atomically through a temporary file, fsync and rename. BackupVersioned,
 * ListVersions and ReadVersion each first move an older "<path>.versions" directory into the new
 * place, and only then work on its entries. Snapshot names start with a fixed-width UTC stamp, so
 * descending byte order puts the newest first. BackupVersioned relies on that order to skip a copy
 * identical to the newest, and pruneVersions relies on it to drop the oldest. Temporary files and
 * descriptors are owned by small RAII classes that clean up on every early return.
 */
#include "fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/files.h"
#include "base/strings.h"

namespace vesk::fsutil {

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The extension of the last element: from its last point to the end.
std::string extOf(std::string_view path) {
  // Scans backwards and stops at the first '/', so "a/b.tar.gz" gives ".gz" while "a.d/file" gives
  // "".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entry names of `dir`, without "." and "..", in ascending byte order.
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));  // close-on-exec in glibc
  if (!handle) return Error::fromErrno("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only a reset errno tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return Error::fromErrno("readdirent", dir, errno);
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Sorted because readdir yields entries in no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

bool isDirNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> readWholeFile(const std::string& path) {
  // A NUL would cut the path short in c_str() and open a different file, so such a path is refused
  // with EINVAL.
  if (hasNul(path)) return Error::fromErrno("open", path, EINVAL);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::fromErrno("open", path, errno);
  std::string data;
  struct stat st;
  // The size from fstat is only a reservation hint; the loop still reads until end of file.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return Error::fromErrno("read", path, errno);
    }
  }
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may accept fewer bytes than asked, so the rest is retried from where it stopped.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

std::string hexBytes(const unsigned char* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // High nibble first, so byte 0x3f becomes "3f".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

// The random part of a temporary file's name. It only needs to make
// collisions unlikely (creation is exclusive and retried), so a failing
// random source falls back to a counter mixed with the clock.
std::string tempNamePart() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    static std::atomic<uint32_t> counter{0};
    // The counter makes successive fallback names differ even when the clock reads the same value
    // twice.
    uint64_t mix = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(counter.fetch_add(1)) * 0x9E3779B97F4A7C15ULL);
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  return hexBytes(bytes, sizeof bytes);
}

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }

  // Creates "<prefix><random>" exclusively with owner-only permissions.
  Error create(const std::string& prefix) {
    constexpr int kAttempts = 100;
    std::string candidate;
    // Only EEXIST leads to another random name; any other open failure ends the attempt at once.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      candidate = prefix + tempNamePart();
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = candidate;
        return Error();
      }
      if (errno != EEXIST) return Error::fromErrno("open", candidate, errno);
    }
    // After 100 collisions the error names the last candidate tried.
    return Error::fromErrno("open", candidate, EEXIST);
  }

  Error close() {
    int fd = fd_;
    // Clearing fd_ first keeps the destructor from closing the descriptor a second time.
    fd_ = -1;  // released by the kernel even when close reports an error
    if (::close(fd) != 0) return Error::fromErrno("close", path_, errno);
    return Error();
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  int fd_ = -1;
  std::string path_;
  bool kept_ = false;
};

// Makes a rename in `dir` survive a crash. The rename itself has already
// happened and readers see the new file, so a failure here is not reported.
void syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// "20240305T141503.042": UTC, milliseconds truncated.
std::string snapshotStamp(std::chrono::system_clock::time_point now) {
  auto sinceEpoch = now.time_since_epoch();
  // floor rather than truncation keeps the millisecond part within 0..999 even for times before
  // the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - secs).count();
  time_t t = static_cast<time_t>(secs.count());
  struct tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

bool validVersionName(std::string_view name) {
  // With '/', NUL, "." and ".." rejected, a name can only be a single entry of the versions
  // directory.
  return !name.empty() && name != "." && name != ".." && !contains(name, "/") && !hasNul(name);
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (hasNul(path)) return Error::fromErrno("open", path, EINVAL);
  std::string dir = dirName(path);
  TempFile tmp;
  // The temporary file sits in the target's own directory, so the rename stays on one file system.
  // For "/etc/app/site.conf" it is "/etc/app/site.conf.tmp-" plus eight hex digits.
  Error err = tmp.create(joinPath(dir, baseName(path) + ".tmp-"));
  if (!err.ok()) return err;
  // Every early return from here leaves tmp unkept, so its destructor closes and removes the
  // temporary file.
  err = writeAll(tmp.fd(), data, tmp.path());
  if (!err.ok()) return err;
  // Set explicitly because the file was created with 0600. The mask keeps only the permission,
  // setuid, setgid and sticky bits.
  if (::fchmod(tmp.fd(), mode & 07777) != 0) return Error::fromErrno("chmod", tmp.path(), errno);
  // Without these syncs a power loss shortly after the rename can leave the
  // file empty or bring the old one back: the rename may reach the disk
  // before the data does. Flush the data first, then the directory entry.
  if (::fsync(tmp.fd()) != 0) return Error::fromErrno("sync", tmp.path(), errno);
  err = tmp.close();
  if (!err.ok()) return err;
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return Error::fromErrno("rename", tmp.path() + " " + path, errno);
  }
  // Marked kept only after the rename, when its path names the target and must not be unlinked.
  tmp.keep();
  syncDir(dir);
  return Error();
}

std::string VersionsDir(std::string_view path) {
  // For "/etc/app/site.conf" this is "/etc/app/.site.conf.versions".
  return joinPath(dirName(path), "." + baseName(path) + ".versions");
}

std::string legacyVersionsDir(std::string_view path) {
  return std::string(path) + ".versions";
}

Error MkdirAll(const std::string& path, mode_t mode) { return makeDirAll(path, mode); }

Error MigrateLegacyVersions(const std::string& path) {
  std::string legacy = legacyVersionsDir(path);
  struct stat st;
  if (::stat(legacy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error();

  std::string target = VersionsDir(path);
  // A missing target lets the whole legacy directory move with one rename. If the target exists,
  // if stat fails another way, or if that rename fails, the entries are moved one at a time below.
  if (::stat(target.c_str(), &st) != 0 && errno == ENOENT) {
    Error err = MkdirAll(dirName(target), 0700);
    if (!err.ok()) return err;
    if (::rename(legacy.c_str(), target.c_str()) == 0) return Error();
  }

  Error err = MkdirAll(target, 0700);
  if (!err.ok()) return err;
  auto names = readDirNames(legacy);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    std::string from = joinPath(legacy, name);
    std::string to = joinPath(target, name);
    if (::lstat(to.c_str(), &st) == 0) continue;  // never overwrite a snapshot
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Error::fromErrno("rename", from + " " + to, errno);
    }
  }
  if (::rmdir(legacy.c_str()) != 0) return Error::fromErrno("remove", legacy, errno);
  return Error();
}

Result<std::string> BackupVersioned(const std::string& path, int keep) {
  Error err = MigrateLegacyVersions(path);
  if (!err.ok()) return err;
  auto current = readWholeFile(path);
  if (!current.ok()) {
    // A file that does not exist yet has nothing to save, so the result is success with an empty
    // path and no snapshot.
    if (current.error().sysErrno() == ENOENT) return std::string();
    return current.error();
  }

  std::string dir = VersionsDir(path);
  auto history = ListVersions(path);
  // If listing or reading the history fails, this check is skipped and a new snapshot is written
  // anyway.
  if (history.ok() && !history->empty()) {
    const std::string& newest = history->front().name;
    auto previous = ReadVersion(path, newest);
    // Unchanged content reuses the newest snapshot's path instead of writing a duplicate.
    if (previous.ok() && *previous == *current) return joinPath(dir, newest);
  }

  err = MkdirAll(dir, 0700);
  if (!err.ok()) return err;
  std::string snapshot = joinPath(
      dir, snapshotStamp(std::chrono::system_clock::now()) + "-" + randSuffix() + extOf(path));
  err = WriteFileAtomic(snapshot, *current, 0600);
  if (!err.ok()) return err;
  // A keep of zero or less disables pruning.
  if (keep > 0) pruneVersions(dir, keep);
  return snapshot;
}

Result<std::vector<VersionEntry>> ListVersions(const std::string& path) {
  Error err = MigrateLegacyVersions(path);
  if (!err.ok()) return err;
  std::string dir = VersionsDir(path);
  auto names = readDirNames(dir);
  if (!names.ok()) {
    // A missing versions directory simply means there is no history yet.
    if (names.error().sysErrno() == ENOENT) return std::vector<VersionEntry>();
    return names.error();
  }
  std::vector<VersionEntry> entries;
  for (const std::string& name : *names) {
    // Dot-prefixed names are skipped, as in pruneVersions, and so are directories and entries that
    // vanish before lstat.
    if (startsWith(name, ".")) continue;
    struct stat st;
    if (::lstat(joinPath(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // created_at comes from the file's modification time, not from the stamp in its name.
    auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    entries.push_back(VersionEntry{
        name, static_cast<int64_t>(st.st_size),
        std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(modified))});
  }
  std::sort(entries.begin(), entries.end(),
            [](const VersionEntry& a, const VersionEntry& b) { return a.name > b.name; });
  return entries;
}

Result<std::string> ReadVersion(const std::string& path, std::string_view name) {
  // The name is checked before migrating, so an invalid request changes nothing on disk.
  if (!validVersionName(name)) return Error::msg("版本名无效");
  Error err = MigrateLegacyVersions(path);
  if (!err.ok()) return err;
  auto data = readWholeFile(joinPath(VersionsDir(path), name));
  // Only a missing snapshot gets the fixed message; other read errors pass through with their
  // errno.
  if (!data.ok() && data.error().sysErrno() == ENOENT) return Error::msg("版本不存在");
  return data;
}

void pruneVersions(const std::string& dir, int keep) {
  auto names = readDirNames(dir);
  if (!names.ok()) return;
  std::vector<std::string> files;
  for (const std::string& name : *names) {
    if (!startsWith(name, ".") && !isDirNoFollow(joinPath(dir, name))) files.push_back(name);
  }
  std::sort(files.begin(), files.end(), std::greater<>());
  // max guards against a negative keep. With seven files and keep 5, indices 5 and 6, the two
  // oldest names, are unlinked.
  size_t kept = std::min(files.size(), static_cast<size_t>(std::max(keep, 0)));
  for (size_t i = kept; i < files.size(); ++i) ::unlink(joinPath(dir, files[i]).c_str());
}

std::string randSuffix() {
  unsigned char bytes[2];
  // Without random bytes every suffix is "0000", and names then differ only by their millisecond
  // stamp.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "0000";
  return hexBytes(bytes, sizeof bytes);
}

}  // namespace vesk::fsutil
