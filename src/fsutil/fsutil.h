// Atomic file replacement and per-file version history.
//
// Every file the agent writes is replaced by renaming a fully written
// temporary file onto it, so nginx, systemd or any other reader sees either
// the old content or the new one, never a mix. Files with a history keep
// their earlier contents as snapshots in a hidden directory beside them
// (".NAME.versions"; dot-prefixed so that include globs of the directory do
// not match it). Snapshot names lead with a fixed-width UTC stamp, so byte
// order of names is chronological order.
//
// Thread safety: the functions keep no state and take no locks. Callers
// serialise changes to any one file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::fsutil {

// One snapshot in a file's history.
struct VersionEntry {
  std::string name;  // file name inside the history directory
  int64_t size = 0;  // bytes
  std::chrono::system_clock::time_point createdAt;  // modification time
};

// Replaces `path` with exactly `data` and exactly the permission bits `mode`
// (the umask plays no part). The directory of `path` must exist. On failure
// the target is untouched and no temporary file is left behind. A symbolic
// link at `path` is replaced, not followed.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The history directory of `path`: "DIR/.BASE.versions".
std::string VersionsDir(std::string_view path);

// Moves the history of `path` kept by earlier releases ("PATH.versions")
// into VersionsDir(path). Nothing to move is success. An entry whose name
// already exists in the new directory stays where it is, and the removal of
// the old directory then fails with that error.
Error MigrateLegacyVersions(const std::string& path);

// Saves the current content of `path` as a snapshot before the caller
// overwrites it, then prunes the history to the newest `keep` entries (no
// pruning when keep <= 0). Returns the snapshot's path; "" when `path` does
// not exist. When the newest snapshot already holds the same bytes, its path
// is returned and nothing is written.
Result<std::string> BackupVersioned(const std::string& path, int keep);

// The history of `path`, newest first; empty when it has none. Hidden names
// and directories are not listed.
Result<std::vector<VersionEntry>> ListVersions(const std::string& path);

// The bytes of snapshot `name` of `path`. Errors "版本名无效" for a name that
// is not a plain file name, "版本不存在" when there is no such snapshot.
Result<std::string> ReadVersion(const std::string& path, std::string_view name);

// Creates `path` and any missing parents with `mode` (less the umask);
// directories that already exist are left as they are.
Error MkdirAll(const std::string& path, mode_t mode);

// Internal steps, exposed for tests.

// The history directory of earlier releases: "PATH.versions".
std::string legacyVersionsDir(std::string_view path);
// Keeps the `keep` greatest names among the non-hidden files of `dir` and
// removes the others. Failures are ignored.
void pruneVersions(const std::string& dir, int keep);
// Four lowercase hex digits from the system's secure random source; "0000"
// when that source fails.
std::string randSuffix();

}  // namespace vesk::fsutil
