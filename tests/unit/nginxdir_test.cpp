// The managed nginx directory: detection against a fake nginx, its
// clean-ups, the directory record, and the helpers it relies on.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/nginx.h"
#include "agent/server.h"
#include "fsutil/fsutil.h"
#include "unit/fake_nginx.h"

namespace vesk::agent {
namespace {

using testing_support::FakeNginx;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

const std::string kManagedHeader = "# Managed by vesk-agent. Do not edit.\n";

std::vector<std::string> probeFilesUnder(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == kProbeFileName) found.push_back(e.path());
  }
  return found;
}

std::string rejectedAll(const std::vector<std::string>& tried, const std::string& lastReason) {
  return "在 " + std::to_string(tried.size()) + " 个被加载目录中均无法放置完整 server 配置（已尝试: " +
         join(tried, ", ") + "）；最后一次失败原因：" + lastReason +
         "；也可用 VESK_AGENT_NGINX_CONF_DIR 显式指定（Debian/Ubuntu 通常是 /etc/nginx/conf.d 或 "
         "/etc/nginx/sites-enabled）";
}

TEST(TailTextTest, TrimsAndKeepsTheLastBytes) {
  EXPECT_EQ(tailText("  short output \n", 300), "short output");
  EXPECT_EQ(tailText(std::string(300, 'x'), 300), std::string(300, 'x'));
  std::string long5000 = std::string(4700, 'a') + std::string(300, 'z');
  EXPECT_EQ(tailText("\n" + long5000 + "\n", 300), "…（已截断）" + std::string(300, 'z'));
  // Bytes are counted: the cut may fall inside a character.
  EXPECT_EQ(tailText("一二", 4), "…（已截断）" + std::string("\x80\xE4\xBA\x8C"));
}

class NginxDirTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> makeServer(const std::string& confDir = "") {
    Config cfg;
    cfg.Token = "t";
    cfg.NginxBinary = nginx.bin;
    cfg.NginxConfDir = confDir;
    cfg.DataDir = nginx.root + "/data";
    fs::create_directories(cfg.DataDir);
    HostPaths paths;
    paths.proc = nginx.root + "/proc";
    paths.nginxInstallPaths = {};
    paths.nginxSweepDirs = {};
    return std::make_unique<Server>(cfg, true, paths);
  }
  // A directory whose *.conf files the fake loads inside `http` ("http") or
  // at the top level ("top"), with the given files.
  void loadedDir(const std::string& kind, const std::string& dir,
                 const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(dir);
    for (const auto& [name, content] : files) FakeNginx::put(dir + "/" + name, content);
    std::string list = FakeNginx::read(nginx.state + "/" + kind);
    nginx.setState(kind, list + dir + "\n");
  }

  FakeNginx nginx;
  std::string etc = nginx.etc;
};

TEST_F(NginxDirTest, CleanupDeletesOnlyManagedConfNamedInTheOutput) {
  std::string d = nginx.root + "/conf";
  FakeNginx::put(d + "/vesk-a.com.conf", kManagedHeader + "server {\n");
  FakeNginx::put(d + "/vesk-b.com.conf", "server {\n");  // not ours
  FakeNginx::put(d + "/vesk-c.com.conf", kManagedHeader);
  FakeNginx::put(d + "/vesk-d.com.conf", "# Managed by vesk-agent.\n");
  FakeNginx::put(d + "/vesk-e.com.conf.bak", kManagedHeader);
  FakeNginx::put(d + "/x vesk-f.com.conf", kManagedHeader);
  cleanupLegacyVeskConf(
      "nginx: [emerg] unknown directive \"oops\" in " + d + "/vesk-a.com.conf:3\n"
      "nginx: [emerg] unknown directive \"oops\" in " + d + "/vesk-b.com.conf:1\n"
      "nginx: [emerg] open() \"" + d + "/vesk-c.com.conf\" failed (2: No such file)\n" +
      d + "/vesk-d.com.conf\n"
      "nginx: [emerg] bad in " + d + "/vesk-e.com.conf.bak:2\n"
      "nginx: [emerg] bad in " + d + "/x vesk-f.com.conf:2\n"
      "nginx: [emerg] bad in " + d + "/vesk-missing.conf:2\n"
      "nothing here\n");
  EXPECT_FALSE(fs::exists(d + "/vesk-a.com.conf"));
  EXPECT_TRUE(fs::exists(d + "/vesk-b.com.conf"));
  EXPECT_TRUE(fs::exists(d + "/vesk-c.com.conf"));  // quoted: not taken
  EXPECT_FALSE(fs::exists(d + "/vesk-d.com.conf"));
  EXPECT_TRUE(fs::exists(d + "/vesk-e.com.conf.bak"));
  EXPECT_TRUE(fs::exists(d + "/x vesk-f.com.conf"));  // the token starts after the blank
}

TEST_F(NginxDirTest, VersionDirsNamedByNginxMoveToTheHiddenLayout) {
  std::string d = nginx.root + "/sites";
  struct Case {
    std::string file;
    std::string line;  // nginx's complaint naming FILE.versions
  };
  std::vector<Case> cases = {
      {d + "/vesk-a.com.conf", "nginx: [crit] pread() \"" + d + "/vesk-a.com.conf.versions\" failed"},
      {d + "/with blank/vesk-b.com.conf",
       "x 'y\" pread() \"" + d + "/with blank/vesk-b.com.conf.versions\" failed"},
      {d + "/vesk-c.com.conf", "open " + d + "/vesk-c.com.conf.versions: Is a directory"},
      {d + "/vesk-d.com.conf", "include '" + d + "/vesk-d.com.conf.versions/x' failed"},
      {d + "/vesk-e.com.conf", d + "/vesk-e.com.conf.versions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakeNginx::put(c.file + ".versions/20240101T000000.000-abcd.conf", "old\n");
    EXPECT_TRUE(migrateVersionDirsFromNginxOutput("nginx: the configuration\n" + c.line + "\n"));
    EXPECT_FALSE(fs::exists(c.file + ".versions"));
    EXPECT_EQ(FakeNginx::read(fsutil::VersionsDir(c.file) + "/20240101T000000.000-abcd.conf"),
              "old\n");
  }
  // Relative or empty paths are not touched; lines without ".versions" are
  // skipped. An absolute path with nothing left to move still counts.
  EXPECT_FALSE(migrateVersionDirsFromNginxOutput("pread() \"sites/vesk-x.conf.versions\" failed\n"
                                                 "pread() \".versions\"\nall fine\n"));
  EXPECT_TRUE(migrateVersionDirsFromNginxOutput("\"" + d + "/gone.conf.versions\""));
}

TEST_F(NginxDirTest, DirHasVhostConf) {
  std::string d = nginx.root + "/vhosts";
  fs::create_directories(d);
  EXPECT_FALSE(dirHasVhostConf(d));
  EXPECT_FALSE(dirHasVhostConf(nginx.root + "/missing"));
  FakeNginx::put(d + "/default", "server { server_name _; }\n");  // not .conf
  FakeNginx::put(d + "/upstreams.conf", "upstream u { server 127.0.0.1:1; }\n");
  fs::create_directories(d + "/dir.conf");
  FakeNginx::put(d + "/dir.conf/x.conf", "server_name x;\n");
  EXPECT_FALSE(dirHasVhostConf(d));
  // A link counts as a file and is followed; comments count too.
  FakeNginx::put(nginx.root + "/elsewhere/site", "# server_name in a comment\n");
  fs::create_symlink(nginx.root + "/elsewhere/site", d + "/linked.conf");
  EXPECT_TRUE(dirHasVhostConf(d));
}

TEST_F(NginxDirTest, ProbeFileContent) {
  EXPECT_EQ(probeFileContent(),
            "# Managed by vesk-agent. Do not edit.\n"
            "server {\n"
            "    listen 127.0.0.1:1;\n"
            "    server_name vesk-probe.invalid;\n"
            "}\n");
}

TEST_F(NginxDirTest, TriesCandidatesInOrderUntilTheProbeIsLoaded) {
  loadedDir("top", etc + "/a-top", {{"env.conf", "env A;\n"}});
  loadedDir("http", etc + "/b-http", {{"zones.conf", "map $a $b {}\n"}});
  auto server = makeServer();

  // No site file anywhere: byte order. The main file's directory is not
  // matched by any include, the top-level one rejects a server block, and
  // the first directory included inside http wins.
  Result<std::string> dir = server->detectNginxConfDir(nginx.bin);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, etc + "/b-http");
  EXPECT_THAT(nginx.calls(), ElementsAre("-T",                // the dump
                                         "-t", "-T",          // etc: not included
                                         "-t", "-t",          // a-top: probe breaks the test
                                         "-t", "-T", "-s reload"));  // b-http
  EXPECT_THAT(probeFilesUnder(nginx.root), IsEmpty());
  EXPECT_EQ(server->nginxConfDir(), "");  // detection alone stores nothing

  // A directory already holding a site is tried first and taken at once.
  loadedDir("http", etc + "/c-sites", {{"shop.conf", "server { server_name shop; }\n"}});
  nginx.clearCalls();
  dir = server->detectNginxConfDir(nginx.bin);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, etc + "/c-sites");
  EXPECT_THAT(nginx.calls(), ElementsAre("-T", "-t", "-T", "-s reload"));
  EXPECT_THAT(probeFilesUnder(nginx.root), IsEmpty());
}

TEST_F(NginxDirTest, EveryRejectionReason) {
  auto server = makeServer();
  // Only the main file's directory.
  Result<std::string> dir = server->detectNginxConfDir(nginx.bin);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(),
            rejectedAll({etc}, etc + ": 目录未被 include 加载（nginx -T 输出中无探针文件）"));

  // A directory included at the top level.
  loadedDir("top", etc + "/a-top", {{"env.conf", "env A;\n"}});
  dir = server->detectNginxConfDir(nginx.bin);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(),
            rejectedAll({etc, etc + "/a-top"}, etc + "/a-top: 探针写入后 nginx -t 未通过"));

  // A directory that cannot be created: its parent is a file.
  FakeNginx::put(nginx.root + "/plain", "");
  nginx.setState("dumped", nginx.root + "/plain/sub/x.conf\n");
  dir = server->detectNginxConfDir(nginx.bin);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(),
            rejectedAll({etc, etc + "/a-top", nginx.root + "/plain/sub"},
                        nginx.root + "/plain/sub: mkdir " + nginx.root + "/plain: Not a directory"));

  // Broken without the probe too, by a file that is not the agent's: it
  // stays, and the reason shows the end of nginx's long output.
  fs::remove(nginx.state + "/dumped");
  loadedDir("http", etc + "/b-http", {{"vesk-foreign.com.conf", "oops;\n"}});
  nginx.setState("t_breakers", etc + "/b-http/vesk-foreign.com.conf\n");
  nginx.setState("t_noise", std::string(5000, 'n') + "\n");
  dir = server->detectNginxConfDir(nginx.bin);
  ASSERT_FALSE(dir.ok());
  std::string output = std::string(5000, 'n') + "\nnginx: [emerg] unknown directive \"oops\" in " +
                       etc + "/b-http/vesk-foreign.com.conf:1\nnginx: configuration file " + etc +
                       "/nginx.conf test failed";
  EXPECT_EQ(dir.error().message(),
            rejectedAll({etc, etc + "/a-top", etc + "/b-http"},
                        etc + "/b-http: nginx -t 失败：" + tailText(output, 300)));
  EXPECT_TRUE(fs::exists(etc + "/b-http/vesk-foreign.com.conf"));
  EXPECT_THAT(probeFilesUnder(nginx.root), IsEmpty());
}

TEST_F(NginxDirTest, FailuresBeforeAnyCandidate) {
  auto server = makeServer();
  fs::create_directories(nginx.root + "/proc");
  EXPECT_EQ(server->detectNginxConfDir(nginx.root + "/absent").error().message(),
            kNginxNotFoundDetect);
  nginx.setState("broken", "nginx: [emerg] bad\n");
  EXPECT_EQ(server->detectNginxConfDir(nginx.bin).error().message(),
            "nginx -T 执行失败: exit status 1");
  fs::remove(nginx.state + "/broken");
  nginx.setState("nomain", "");
  EXPECT_EQ(server->detectNginxConfDir(nginx.bin).error().message(),
            "nginx -T 输出中未发现任何被加载的 .conf 目录");
}

TEST_F(NginxDirTest, StrayManagedFileNamedByTheTestIsDeleted) {
  loadedDir("http", etc + "/b-sites", {{"shop.conf", "server { server_name shop; }\n"}});
  loadedDir("http", etc + "/c-other",
            {{"vesk-stray.com.conf", kManagedHeader + "oops;\n"}, {"vesk-kept.com.conf", "# mine\n"}});
  // The stray file breaks the test (not the dump, as when it arrives while
  // detection runs).
  nginx.setState("t_breakers", etc + "/c-other/vesk-stray.com.conf\n");
  auto server = makeServer();
  Result<std::string> dir = server->detectNginxConfDir(nginx.bin);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, etc + "/c-other");  // b-sites was rejected while the stray file was there
  EXPECT_FALSE(fs::exists(etc + "/c-other/vesk-stray.com.conf"));
  EXPECT_TRUE(fs::exists(etc + "/c-other/vesk-kept.com.conf"));
}

TEST_F(NginxDirTest, HistoryDirectoryThatBreaksTheDumpIsMoved) {
  loadedDir("http", etc + "/sites", {{"vesk-a.com.conf", "server { server_name a; }\n"}});
  FakeNginx::put(etc + "/sites/vesk-a.com.conf.versions/20240101T000000.000-abcd.conf", "old\n");
  nginx.setState("dir_breakers", etc + "/sites/vesk-a.com.conf.versions\n");
  auto server = makeServer();
  Result<std::string> dir = server->detectNginxConfDir(nginx.bin);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, etc + "/sites");
  EXPECT_THAT(nginx.calls(), ElementsAre("-T", "-T", "-t", "-T", "-s reload"));
  EXPECT_FALSE(fs::exists(etc + "/sites/vesk-a.com.conf.versions"));
  EXPECT_EQ(FakeNginx::read(etc + "/sites/.vesk-a.com.conf.versions/20240101T000000.000-abcd.conf"),
            "old\n");
}

TEST_F(NginxDirTest, DetectionsNeverOverlap) {
  loadedDir("http", etc + "/sites", {{"shop.conf", "server { server_name shop; }\n"}});
  nginx.setState("slow", "");
  auto server = makeServer();
  std::vector<std::thread> detections;
  for (int i = 0; i < 3; ++i) {
    detections.emplace_back([&] { EXPECT_TRUE(server->detectNginxConfDir(nginx.bin).ok()); });
  }
  for (auto& t : detections) t.join();
  std::vector<std::string> one = {"-T", "-t", "-T", "-s reload"};
  std::vector<std::string> three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
  EXPECT_THAT(nginx.calls(), ElementsAreArray(three));
}

TEST_F(NginxDirTest, ResolveStoresCreatesAndRecords) {
  loadedDir("http", etc + "/sites", {{"shop.conf", "server { server_name shop; }\n"}});
  auto server = makeServer();
  FakeNginx::put(nginx.root + "/data/nginx_conf_dir", "old record, much longer than the new one\n",
                 0600);
  mode_t previous = ::umask(077);
  Result<std::string> dir = server->resolveNginxConfDir();
  ::umask(previous);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, etc + "/sites");
  EXPECT_EQ(server->nginxConfDir(), etc + "/sites");
  EXPECT_EQ(FakeNginx::read(nginx.root + "/data/nginx_conf_dir"), etc + "/sites");
  struct stat st {};
  ASSERT_EQ(::stat((nginx.root + "/data/nginx_conf_dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Once known, the directory is used as it is.
  nginx.clearCalls();
  EXPECT_EQ(*server->resolveNginxConfDir(), etc + "/sites");
  EXPECT_THAT(nginx.calls(), IsEmpty());
}

TEST_F(NginxDirTest, ConfiguredDirectoryIsNeverProven) {
  loadedDir("http", etc + "/sites", {{"shop.conf", "server { server_name shop; }\n"}});
  auto server = makeServer("  " + nginx.root + "/managed ");
  server->preloadNginxConfDir();
  server.reset();  // joins the background resolution
  EXPECT_THAT(nginx.calls(), IsEmpty());
  EXPECT_FALSE(fs::exists(nginx.root + "/data/nginx_conf_dir"));
  EXPECT_THAT(probeFilesUnder(nginx.root), IsEmpty());

  // Without one, the background resolution has finished by destruction.
  server = makeServer();
  server->preloadNginxConfDir();
  server.reset();
  EXPECT_EQ(FakeNginx::read(nginx.root + "/data/nginx_conf_dir"), etc + "/sites");
}

}  // namespace
}  // namespace vesk::agent
