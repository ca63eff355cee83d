/*
 * Tests the file utilities: atomic writes (exact content and mode, symlink replacement, no
 * leftover temporary file on failure, read-only and full file systems on a small tmpfs), the
 * snapshot history beside each file (naming, reuse of unchanged content, pruning, listing, reading
 * by checked name), moving the older history layout into the current one, and agent::atomicWrite
 * creating parent directories. Each FsutilTest gets a fresh mkdtemp directory that TearDown
 * deletes, so files never carry over between tests. The tmpfs tests need mount rights: without
 * them they are skipped, or failed when CI is "true".
 */
#include "fsutil/fsutil.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/atomic_write.h"

namespace vesk::fsutil {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string rather than
// failing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates any existing file; the parent directory must already exist.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// lstat reports a symlink's own mode, not its target's; masking with 07777 drops the file type
// bits. A failed lstat is recorded as a test failure and returns 0 from the zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Includes dot files, since directory_iterator skips only "." and ".."; a set makes comparisons
// independent of listing order.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// The umask is process wide, so it is put back on scope exit to keep later tests unaffected;
// ::umask returns the previous mask, which is saved here.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern holds the created directory's name
    // afterwards.
    std::string pattern = fs::temp_directory_path() / "fsutil_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// --- WriteFileAtomic -------------------------------------------------------

TEST_F(FsutilTest, WriteFileAtomicGivesExactContentAndModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // A umask of 0777 with mode 0640 shows the mode is set explicitly rather than derived through
  // the umask. Every case writes the same name, so later cases also replace an existing file.
  for (Case c : {Case{0077, 0644}, Case{0022, 0755}, Case{0, 0600}, Case{0777, 0640}}) {
    SCOPED_TRACE(c.mode);
    ScopedUmask mask(c.umask);
    // The length argument keeps the embedded NUL; a plain C string would stop at it. For mode 0644
    // the prefix is "mode 420", since to_string prints decimal.
    std::string data = "mode " + std::to_string(c.mode) + std::string("\0binary\n", 8);
    ASSERT_TRUE(WriteFileAtomic(path("f.conf"), data, c.mode).ok());
    EXPECT_EQ(readFile(path("f.conf")), data);
    EXPECT_EQ(modeOf(path("f.conf")), c.mode);
  }
  // Only the target remains: no temporary file survives any of the four writes.
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"f.conf"});
}

TEST_F(FsutilTest, WriteFileAtomicReplacesASymlinkInsteadOfFollowingIt) {
  writeFile(path("elsewhere"), "keep me");
  fs::create_symlink(path("elsewhere"), path("link"));
  // The write renames a new file over the link, so the link itself is replaced and its target
  // keeps its old content.
  ASSERT_TRUE(WriteFileAtomic(path("link"), "new", 0644).ok());
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ(readFile(path("link")), "new");
  EXPECT_EQ(readFile(path("elsewhere")), "keep me");
}

TEST_F(FsutilTest, WriteFileAtomicFailureLeavesTargetAndNoTemporaryFile) {
  // Missing directory: creating the temporary file fails.
  Error err = WriteFileAtomic(path("missing/x.conf"), "data", 0644);
  // The temporary file is named after the target plus ".tmp-" and a suffix, and the error names
  // that file.
  EXPECT_THAT(err.message(), StartsWith("open " + path("missing/x.conf.tmp-")));
  EXPECT_THAT(err.message(), HasSubstr(": No such file or directory"));

  // The target is a non-empty directory: the rename fails after the write.
  fs::create_directories(path("taken/inside"));
  // Renaming a file over a non-empty directory fails after the data is written; the temporary file
  // must still be gone and the directory untouched.
  err = WriteFileAtomic(path("taken"), "data", 0644);
  EXPECT_THAT(err.message(), StartsWith("rename " + path("taken.tmp-")));
  EXPECT_TRUE(fs::is_directory(path("taken/inside")));
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"taken"});
}

// A small tmpfs mounted over a directory for the test's lifetime.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    // 64k is far smaller than the 1 MiB written in the full-file-system test, so that write runs
    // out of space. errno is captured at once, before anything else can overwrite it.
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~TmpfsMount() {
    // If a plain unmount fails, a lazy detach still takes the mount away.
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  bool remountReadOnly() {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  int error_ = 0;
};

// FAIL and GTEST_SKIP return from the enclosing function, so this must be used directly in a test
// body. The do/while wrapper keeps it a single statement.
#define REQUIRE_MOUNTED(m)                                                          \
  do {                                                                              \
    if (!(m).mounted()) {                                                           \
      const char* ci = std::getenv("CI");                                           \
      if (ci != nullptr && std::string(ci) == "true") {                             \
        FAIL() << "cannot mount tmpfs: " << std::strerror((m).error());             \
      }                                                                             \
      GTEST_SKIP() << "mounting tmpfs needs CAP_SYS_ADMIN: " << std::strerror((m).error()); \
    }                                                                               \
  } while (0)

TEST_F(FsutilTest, WriteFileAtomicOnReadOnlyFileSystem) {
  std::string mnt = path("ro");
  TmpfsMount m(mnt);
  REQUIRE_MOUNTED(m);
  writeFile(mnt + "/site.conf", "old");
  ASSERT_TRUE(m.remountReadOnly()) << std::strerror(errno);
  // On a read-only mount even creating the temporary file fails, so the error comes from open and
  // the old content stays.
  Error err = WriteFileAtomic(mnt + "/site.conf", "new", 0644);
  EXPECT_THAT(err.message(), StartsWith("open " + mnt + "/site.conf.tmp-"));
  EXPECT_THAT(err.message(), HasSubstr("Read-only file system"));
  EXPECT_EQ(readFile(mnt + "/site.conf"), "old");
  EXPECT_EQ(namesIn(mnt), std::set<std::string>{"site.conf"});
}

TEST_F(FsutilTest, WriteFileAtomicOnFullFileSystem) {
  std::string mnt = path("full");
  TmpfsMount m(mnt);
  REQUIRE_MOUNTED(m);
  writeFile(mnt + "/site.conf", "old");
  // 1 << 20 is 1048576 bytes against a 64k tmpfs, so the write fails with ENOSPC; the partial
  // temporary file must be removed.
  Error err = WriteFileAtomic(mnt + "/site.conf", std::string(1 << 20, 'x'), 0644);
  EXPECT_THAT(err.message(), StartsWith("write " + mnt + "/site.conf.tmp-"));
  EXPECT_THAT(err.message(), HasSubstr("No space left on device"));
  EXPECT_EQ(readFile(mnt + "/site.conf"), "old");
  EXPECT_EQ(namesIn(mnt), std::set<std::string>{"site.conf"});
}

// --- history layout ----------------------------------------------------------

TEST(FsutilPathsTest, HistoryDirectories) {
  // History is a hidden directory beside the file; for "/top" the parent is "/", giving
  // "/.top.versions". The legacy name has no leading dot.
  EXPECT_EQ(VersionsDir("/etc/nginx/conf.d/vesk-example.com.conf"),
            "/etc/nginx/conf.d/.vesk-example.com.conf.versions");
  EXPECT_EQ(VersionsDir("site.conf"), ".site.conf.versions");
  EXPECT_EQ(VersionsDir("/top"), "/.top.versions");
  EXPECT_EQ(legacyVersionsDir("/etc/nginx/conf.d/vesk-example.com.conf"),
            "/etc/nginx/conf.d/vesk-example.com.conf.versions");
}

TEST(FsutilPathsTest, RandSuffixIsFourLowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string s = randSuffix();
    EXPECT_THAT(s, MatchesRegex("[0-9a-f]{4}"));
    seen.insert(s);
  }
  // 20 draws from 65536 values all being equal is practically impossible, so a constant suffix is
  // caught.
  EXPECT_GT(seen.size(), 1u);
}

// --- BackupVersioned, ListVersions, ReadVersion -------------------------------

TEST_F(FsutilTest, BackupOfMissingFileSavesNothing) {
  // A missing file is not an error: the result is an empty path and no history directory is
  // created.
  auto r = BackupVersioned(path("absent.conf"), 10);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "");
  EXPECT_THAT(namesIn(dir_), IsEmpty());
}

TEST_F(FsutilTest, SnapshotNamesStampsAndModes) {
  // A local time zone far from UTC shows a stamp taken in local time.
  const char* savedTz = std::getenv("TZ");
  std::string restoreTz = savedTz ? savedTz : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();

  struct Case {
    std::string file;
    std::string extensionPattern;
  };
  // Only the last extension is kept: "a.b.conf" yields a name ending in ".conf" with no ".b", and
  // "noext" gets none.
  for (const Case& c : {Case{"site.conf", "\\.conf"}, Case{"noext", ""},
                        Case{"a.b.conf", "\\.conf"}}) {
    SCOPED_TRACE(c.file);
    writeFile(path(c.file), "content of " + c.file);
    auto before = std::chrono::system_clock::now();
    auto r = BackupVersioned(path(c.file), 10);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The name is 15 characters of date and time, a dot at index 15, three millisecond digits at
    // index 16, a dash and four hex digits.
    std::string name = fs::path(*r).filename();
    EXPECT_EQ(fs::path(*r).parent_path().string(), VersionsDir(path(c.file)));
    EXPECT_THAT(name, MatchesRegex("[0-9]{8}T[0-9]{6}\\.[0-9]{3}-[0-9a-f]{4}" +
                                   c.extensionPattern));
    struct tm tm{};
    // timegm reads the stamp as UTC, so with TZ eight hours away from UTC the 5 second window is
    // only met by a stamp written in UTC.
    ASSERT_NE(::strptime(name.substr(0, 15).c_str(), "%Y%m%dT%H%M%S", &tm), nullptr);
    auto stamped = std::chrono::system_clock::from_time_t(::timegm(&tm)) +
                   std::chrono::milliseconds(std::stoi(name.substr(16, 3)));
    EXPECT_LE(std::chrono::abs(stamped - before), std::chrono::seconds(5));
    EXPECT_EQ(readFile(*r), "content of " + c.file);
    // Snapshots are 0600 and the history directory 0700, whatever the live file's mode.
    EXPECT_EQ(modeOf(*r), 0600u);
    EXPECT_EQ(modeOf(VersionsDir(path(c.file))), 0700u);
  }

  if (savedTz) {
    ::setenv("TZ", restoreTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(FsutilTest, BackupOfUnchangedContentReusesTheNewestSnapshot) {
  writeFile(path("site.conf"), "v1");
  auto first = BackupVersioned(path("site.conf"), 10);
  ASSERT_TRUE(first.ok());
  auto second = BackupVersioned(path("site.conf"), 10);
  ASSERT_TRUE(second.ok());
  // Content equal to the newest snapshot returns that snapshot's path and adds none.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(ListVersions(path("site.conf"))->size(), 1u);

  writeFile(path("site.conf"), "v2");
  auto third = BackupVersioned(path("site.conf"), 10);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, *first);
  EXPECT_EQ(ListVersions(path("site.conf"))->size(), 2u);
}

TEST_F(FsutilTest, PruningKeepsTheNewestAndIgnoresHiddenFilesAndDirectories) {
  std::string file = path("site.conf");
  std::string history = VersionsDir(file);
  fs::create_directories(history + "/subdir");
  writeFile(history + "/.hidden", "x");
  for (int i = 1; i <= 12; ++i) {
    writeFile(file, "content " + std::to_string(i));
    ASSERT_TRUE(BackupVersioned(file, 10).ok());
    // Stamps have millisecond resolution; the pause keeps each name distinct so the order is
    // defined.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct stamps
  }
  auto list = ListVersions(file);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 10u);
  for (size_t i = 0; i < list->size(); ++i) {
    // Entries come newest first, so index 0 holds "content 12" and index 9 "content 3"; the two
    // oldest were pruned.
    EXPECT_EQ(*ReadVersion(file, (*list)[i].name), "content " + std::to_string(12 - i));
  }
  EXPECT_TRUE(fs::exists(history + "/.hidden"));
  EXPECT_TRUE(fs::is_directory(history + "/subdir"));

  pruneVersions(history, 3);
  // Three snapshots remain beside the untouched .hidden file and subdir, five entries in all.
  EXPECT_EQ(namesIn(history).size(), 3u + 2u);
  EXPECT_EQ(ListVersions(file)->front().name, list->front().name);
}

TEST_F(FsutilTest, ListVersionsReportsNameSizeAndExactModificationTime) {
  // A file never backed up lists as empty with no error, even though no history directory exists.
  auto empty = ListVersions(path("never.conf"));
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());

  std::string history = VersionsDir(path("site.conf"));
  fs::create_directories(history);
  writeFile(history + "/20240305T141503.042-3fa9.conf", "older");
  writeFile(history + "/20240306T000000.000-0000.conf", "newest!");
  writeFile(history + "/.ignored", "");
  timespec times[2] = {{1709648103, 42123456}, {1709648103, 42123456}};
  // Only the older snapshot gets a fixed timestamp, checked to the nanosecond through createdAt
  // below.
  ASSERT_EQ(::utimensat(AT_FDCWD, (history + "/20240305T141503.042-3fa9.conf").c_str(), times, 0), 0);

  auto list = ListVersions(path("site.conf"));
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "20240306T000000.000-0000.conf");
  // size is the byte count: "newest!" is 7 bytes, "older" 5.
  EXPECT_EQ((*list)[0].size, 7);
  EXPECT_EQ((*list)[1].name, "20240305T141503.042-3fa9.conf");
  EXPECT_EQ((*list)[1].size, 5);
  EXPECT_EQ((*list)[1].createdAt.time_since_epoch(),
            std::chrono::seconds(1709648103) + std::chrono::nanoseconds(42123456));
}

TEST_F(FsutilTest, ReadVersionChecksTheName) {
  std::string history = VersionsDir(path("site.conf"));
  fs::create_directories(history);
  writeFile(history + "/20240305T141503.042-3fa9.conf", "snapshot");
  writeFile(history + "/.hidden", "hidden");
  writeFile(path("outside"), "secret");

  // Empty, dot names, any slash, absolute paths and an embedded NUL (the three-byte "x\0y") are
  // all refused with the same message before any file is touched.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                          std::string("a/b"), std::string("a/"), std::string("/etc/passwd"),
                          std::string("../../outside"), std::string("x\0y", 3)}) {
    auto r = ReadVersion(path("site.conf"), bad);
    EXPECT_EQ(r.error().message(), "版本名无效") << bad;
  }
  EXPECT_EQ(ReadVersion(path("site.conf"), "20990101T000000.000-0000.conf").error().message(),
            "版本不存在");
  EXPECT_EQ(ReadVersion(path("never.conf"), "20990101T000000.000-0000.conf").error().message(),
            "版本不存在");
  EXPECT_EQ(*ReadVersion(path("site.conf"), "20240305T141503.042-3fa9.conf"), "snapshot");
  // A hidden name passes the check and is read, although ListVersions leaves such files out.
  EXPECT_EQ(*ReadVersion(path("site.conf"), ".hidden"), "hidden");
}

// --- migration of the earlier layout -----------------------------------------

TEST_F(FsutilTest, LegacyHistoryMovesWholeOnFirstUse) {
  std::string file = path("site.conf");
  fs::create_directories(legacyVersionsDir(file));
  writeFile(legacyVersionsDir(file) + "/20240101T000000.000-aaaa.conf", "legacy");

  // Listing triggers the migration, which moves the legacy directory whole into the current
  // location.
  auto list = ListVersions(file);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().name, "20240101T000000.000-aaaa.conf");
  EXPECT_FALSE(fs::exists(legacyVersionsDir(file)));
  EXPECT_EQ(readFile(VersionsDir(file) + "/20240101T000000.000-aaaa.conf"), "legacy");
}

TEST_F(FsutilTest, LegacyHistoryMergesIntoExistingHistory) {
  std::string file = path("site.conf");
  std::string legacy = legacyVersionsDir(file);
  std::string current = VersionsDir(file);
  fs::create_directories(legacy);
  fs::create_directories(current);
  writeFile(legacy + "/20240101T000000.000-aaaa.conf", "legacy only");
  writeFile(current + "/20240102T000000.000-bbbb.conf", "current");

  // When both directories exist, legacy entries are moved into the current one and the emptied
  // legacy directory is removed.
  ASSERT_TRUE(MigrateLegacyVersions(file).ok());
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(namesIn(current), (std::set<std::string>{"20240101T000000.000-aaaa.conf",
                                                     "20240102T000000.000-bbbb.conf"}));
}

TEST_F(FsutilTest, LegacyDuplicateBlocksHistoryOperationsWithoutLosingData) {
  std::string file = path("site.conf");
  std::string legacy = legacyVersionsDir(file);
  std::string current = VersionsDir(file);
  fs::create_directories(legacy);
  fs::create_directories(current);
  writeFile(legacy + "/20240101T000000.000-aaaa.conf", "legacy copy");
  writeFile(legacy + "/20240103T000000.000-cccc.conf", "moves");
  writeFile(current + "/20240101T000000.000-aaaa.conf", "current copy");
  writeFile(file, "live");

  // The colliding name stays in the legacy directory, so removing it fails with ENOTEMPTY; this
  // same error then blocks backup, listing and reading.
  std::string expected = "remove " + legacy + ": Directory not empty";
  EXPECT_EQ(MigrateLegacyVersions(file).message(), expected);
  EXPECT_EQ(BackupVersioned(file, 10).error().message(), expected);
  EXPECT_EQ(ListVersions(file).error().message(), expected);
  EXPECT_EQ(ReadVersion(file, "20240101T000000.000-aaaa.conf").error().message(), expected);

  // The non-colliding snapshot was moved, and neither copy of the colliding one was overwritten.
  EXPECT_EQ(namesIn(legacy), std::set<std::string>{"20240101T000000.000-aaaa.conf"});
  EXPECT_EQ(readFile(legacy + "/20240101T000000.000-aaaa.conf"), "legacy copy");
  EXPECT_EQ(readFile(current + "/20240101T000000.000-aaaa.conf"), "current copy");
  EXPECT_EQ(readFile(current + "/20240103T000000.000-cccc.conf"), "moves");
  EXPECT_EQ(readFile(file), "live");
}

TEST_F(FsutilTest, NothingToMigrate) {
  std::string file = path("site.conf");
  EXPECT_TRUE(MigrateLegacyVersions(file).ok());
  // A regular file at the legacy path is left alone and counts as nothing to migrate; no current
  // history directory is created.
  writeFile(legacyVersionsDir(file), "a file, not a history");
  EXPECT_TRUE(MigrateLegacyVersions(file).ok());
  EXPECT_FALSE(fs::exists(VersionsDir(file)));
}

// --- atomicWrite --------------------------------------------------------------

TEST_F(FsutilTest, AtomicWriteCreatesMissingDirectories) {
  fs::create_directories(path("existing"));
  ::chmod(path("existing").c_str(), 0711);
  // With umask 0, the 0750 on created directories comes from atomicWrite itself, while the
  // existing 0711 directory keeps its mode.
  ScopedUmask mask(0);
  ASSERT_TRUE(agent::atomicWrite(path("existing/a/b/file.conf"), "data", 0640).ok());
  EXPECT_EQ(readFile(path("existing/a/b/file.conf")), "data");
  EXPECT_EQ(modeOf(path("existing/a/b/file.conf")), 0640u);
  EXPECT_EQ(modeOf(path("existing/a")), 0750u);
  EXPECT_EQ(modeOf(path("existing/a/b")), 0750u);
  EXPECT_EQ(modeOf(path("existing")), 0711u);

  writeFile(path("plain"), "x");
  // A path component that is a regular file makes directory creation fail with ENOTDIR, reported
  // as a mkdir error naming that component.
  EXPECT_EQ(agent::atomicWrite(path("plain/file.conf"), "data", 0640).message(),
            "mkdir " + path("plain") + ": Not a directory");
}

}  // namespace
}  // namespace vesk::fsutil
