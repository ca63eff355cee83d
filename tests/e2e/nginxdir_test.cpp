// Finding the managed nginx directory at start-up, with the real nginx.
//
// nginx is reached through a wrapper first on the agent's PATH that logs
// every call ("nginx -T", "nginx -t", "nginx -s reload") and then runs the
// real /usr/sbin/nginx, so the tests see which candidates were tried.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/strings.h"
#include "e2e/support/box.h"

namespace vesk::e2e {
namespace {

using Calls = std::vector<std::string>;

const std::string kRecord = "/var/lib/vesk-agent/nginx_conf_dir";
const std::string kReloadLog = "/tmp/box/reload-status.log";
const std::string kManagedHeader = "# Managed by vesk-agent. Do not edit.\n";
const std::string kPreloadFailed = "nginx conf dir 预解析失败（路由写入时会重试）: ";

class NginxDirTest : public BoxTest {
 protected:
  // The logging wrapper; `before` runs first (a shell snippet).
  void wrapNginx(const std::string& before = "") {
    fakeTool("nginx", before + "\n/usr/sbin/nginx \"$@\"\nrc=$?\n"
                      "if [ \"$1\" = -s ]; then echo \"reload exit $rc\" >> " + kReloadLog +
                      "; fi\nexit $rc");
  }

  // A small nginx.conf: `top` lines at the top level, `http` lines inside
  // the http block.
  void writeNginxConf(const std::string& top, const std::string& http) {
    writeFile("/etc/nginx/nginx.conf",
              "user www-data;\npid /run/nginx.pid;\nerror_log /var/log/nginx/error.log;\n" + top +
                  "events { worker_connections 64; }\nhttp {\n    access_log off;\n" + http + "}\n");
  }

  // Waits until the background resolution wrote the directory record.
  std::string waitForRecord(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string record = readFile(kRecord);
      if (!record.empty()) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  // Waits for the resolution's failure line and returns its message.
  std::string waitForFailure(Agent& agent, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([\s\S]*)\n)");
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = agent.output();
      size_t at = out.find(kPreloadFailed);
      if (at != std::string::npos && endsWith(out, "\n")) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(out, m, line)) << out;
        return out.substr(at + kPreloadFailed.size(), out.size() - at - kPreloadFailed.size() - 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no failure line: " << agent.output();
    return "";
  }

  static std::vector<std::string> probeFilesUnder(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.path().filename() == "vesk-probe.conf") found.push_back(e.path());
    }
    return found;
  }

  Agent startAgent(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-token", kToken};
    args.insert(args.end(), extra.begin(), extra.end());
    Agent agent = Agent::start(args);
    EXPECT_TRUE(agent.waitReady()) << agent.output();
    return agent;
  }

  static std::string rejectedAll(const std::vector<std::string>& tried, const std::string& reason) {
    return "在 " + std::to_string(tried.size()) +
           " 个被加载目录中均无法放置完整 server 配置（已尝试: " + join(tried, ", ") +
           "）；最后一次失败原因：" + reason +
           "；也可用 VESK_AGENT_NGINX_CONF_DIR 显式指定（Debian/Ubuntu 通常是 /etc/nginx/conf.d 或 "
           "/etc/nginx/sites-enabled）";
  }
};

TEST_F(NginxDirTest, DebianLayoutChoosesSitesEnabled) {
  startNginx();
  wrapNginx();
  Agent agent = startAgent();

  EXPECT_EQ(waitForRecord(), "/etc/nginx/sites-enabled");  // no trailing newline
  struct stat st {};
  ASSERT_EQ(::stat(kRecord.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Debian's nginx.conf and fastcgi.conf mention server_name, so /etc/nginx
  // counts as holding a site and is tried first (its files are not matched
  // by any include); sites-enabled ("default" is no .conf file) comes next.
  EXPECT_EQ(toolCalls("nginx"), (Calls{"nginx -T",                            // the dump
                                              "nginx -t", "nginx -T",                // /etc/nginx
                                              "nginx -t", "nginx -T", "nginx -s reload"}));
  EXPECT_EQ(readFile(kReloadLog), "reload exit 0\n");
  EXPECT_TRUE(nginxRunning());
  EXPECT_EQ(probeFilesUnder("/etc/nginx"), Calls{});
  EXPECT_EQ(agent.get("/api/v1/ping").status, 200);
  EXPECT_EQ(agent.output(), "");
}

TEST_F(NginxDirTest, DebianLayoutWhenSitesEnabledCannotTakeTheProbe) {
  ASSERT_EQ(run({"mount", "--bind", "/etc/nginx/sites-enabled", "/etc/nginx/sites-enabled"}), 0);
  ASSERT_EQ(run({"mount", "-o", "remount,bind,ro", "/etc/nginx/sites-enabled"}), 0);
  wrapNginx();
  Agent agent = startAgent();
  std::string message = waitForFailure(agent);
  ::umount2("/etc/nginx/sites-enabled", MNT_DETACH);

  // The probe's temporary file has a random name.
  std::string expected = rejectedAll({"/etc/nginx", "/etc/nginx/sites-enabled"},
                                     "/etc/nginx/sites-enabled: open "
                                     "/etc/nginx/sites-enabled/vesk-probe.conf.tmp-RANDOM: "
                                     "Read-only file system");
  std::string head = expected.substr(0, expected.find("RANDOM"));
  std::string tail = expected.substr(expected.find("RANDOM") + 6);
  EXPECT_TRUE(startsWith(message, head) && endsWith(message, tail)) << message;
  // The read-only directory never reached a test; nothing was reloaded.
  EXPECT_EQ(toolCalls("nginx"), (Calls{"nginx -T", "nginx -t", "nginx -T"}));
  EXPECT_EQ(probeFilesUnder("/etc/nginx"), Calls{});
  EXPECT_FALSE(exists(kRecord));
  EXPECT_EQ(agent.get("/api/v1/ping").status, 200);
}

TEST_F(NginxDirTest, ThreeLoadedDirectories) {
  writeNginxConf("include /etc/nginx/global/*.conf;\n", "    include /etc/nginx/vhosts/*.conf;\n");
  writeFile("/etc/nginx/global/env.conf", "env VESK_E2E;\n");
  writeFile("/etc/nginx/vhosts/upstreams.conf", "upstream backend { server 127.0.0.1:9; }\n");
  // The main file's directory holds no other file that mentions server_name.
  run({"rm", "/etc/nginx/fastcgi.conf"});
  startNginx();
  wrapNginx();

  // No site file: byte order. /etc/nginx holds only the main file (not
  // included), /etc/nginx/global is included where server is not allowed,
  // /etc/nginx/vhosts is included inside http.
  {
    Agent agent = startAgent();
    EXPECT_EQ(waitForRecord(), "/etc/nginx/vhosts");
    EXPECT_EQ(toolCalls("nginx"),
                (Calls{"nginx -T",                                      // the dump
                            "nginx -t", "nginx -T",                          // /etc/nginx
                            "nginx -t", "nginx -t",                          // global
                            "nginx -t", "nginx -T", "nginx -s reload"}));     // vhosts
    EXPECT_EQ(probeFilesUnder("/etc/nginx"), Calls{});
    EXPECT_EQ(agent.output(), "");
  }

  // With a site file there, that directory is tried first and taken at once.
  run({"rm", "-f", kRecord, kReloadLog});
  writeFile(kCallLog, "");
  writeFile("/etc/nginx/vhosts/shop.conf",
            "server {\n    listen 127.0.0.1:8081;\n    server_name shop.test;\n}\n");
  Agent agent = startAgent();
  EXPECT_EQ(waitForRecord(), "/etc/nginx/vhosts");
  EXPECT_EQ(toolCalls("nginx"), (Calls{"nginx -T", "nginx -t", "nginx -T", "nginx -s reload"}));
  EXPECT_EQ(readFile(kReloadLog), "reload exit 0\n");
  EXPECT_EQ(probeFilesUnder("/etc/nginx"), Calls{});
}

TEST_F(NginxDirTest, EveryCandidateRejected) {
  // The main file's directory (a site there by Debian's fastcgi.conf), one
  // included at the top level, one whose only file is included by its exact
  // name, so the probe beside it is never loaded.
  writeNginxConf("include /etc/nginx/global/*.conf;\n", "    include /etc/nginx/single/pool.conf;\n");
  writeFile("/etc/nginx/global/env.conf", "env VESK_E2E;\n");
  writeFile("/etc/nginx/single/pool.conf", "upstream pool { server 127.0.0.1:9; }\n");
  wrapNginx();
  Agent agent = startAgent();
  EXPECT_EQ(waitForFailure(agent),
            rejectedAll({"/etc/nginx", "/etc/nginx/global", "/etc/nginx/single"},
                        "/etc/nginx/single: 目录未被 include 加载（nginx -T 输出中无探针文件）"));
  EXPECT_EQ(toolCalls("nginx"), (Calls{"nginx -T",              // the dump
                                       "nginx -t", "nginx -T",  // /etc/nginx: not included
                                       "nginx -t", "nginx -t",  // global: probe breaks the test
                                       "nginx -t", "nginx -T"}));  // single: not included
  EXPECT_EQ(probeFilesUnder("/etc/nginx"), Calls{});
  EXPECT_FALSE(exists(kRecord));
  EXPECT_EQ(agent.get("/api/v1/ping").status, 200);
}

TEST_F(NginxDirTest, LegacyHistoryDirectoriesAreMovedOutOfTheGlobs) {
  // One old-style history directory in a directory that is swept before the
  // dump, one in a directory that only nginx's complaint reveals.
  writeNginxConf("", "    include /etc/nginx/sites-enabled/*;\n    include /etc/nginx/vhosts/*;\n");
  for (const std::string dir : {"/etc/nginx/sites-enabled", "/etc/nginx/vhosts"}) {
    std::string name = dir == "/etc/nginx/vhosts" ? "vesk-a.test.conf" : "vesk-b.test.conf";
    writeFile(dir + "/" + name, kManagedHeader + "server {\n    listen 127.0.0.1:8081;\n"
                                                  "    server_name " + name + ";\n}\n");
    writeFile(dir + "/" + name + ".versions/20240101T000000.000-abcd.conf", "old " + name);
  }
  wrapNginx();
  Agent agent = startAgent();

  // Both hold a site: byte order among them.
  EXPECT_EQ(waitForRecord(), "/etc/nginx/sites-enabled");
  std::vector<std::string> calls = toolCalls("nginx");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "nginx -T");  // failed on vhosts' history directory
  EXPECT_EQ(calls[1], "nginx -T");
  for (const std::string path : {"/etc/nginx/sites-enabled/vesk-b.test.conf",
                                 "/etc/nginx/vhosts/vesk-a.test.conf"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(exists(path + ".versions"));
    std::string hidden = path.substr(0, path.rfind('/') + 1) + "." + path.substr(path.rfind('/') + 1) +
                         ".versions/20240101T000000.000-abcd.conf";
    EXPECT_EQ(readFile(hidden), "old " + path.substr(path.rfind('/') + 1));
  }
  std::string out;
  EXPECT_EQ(run({"nginx", "-t"}, &out), 0) << out;
}

TEST_F(NginxDirTest, BrokenConfigurationNamingManagedFiles) {
  // conf.d is loaded too (one file without a site). Candidates: /etc/nginx
  // (Debian's fastcgi.conf mentions server_name), conf.d, sites-enabled.
  writeFile("/etc/nginx/conf.d/tuning.conf", "client_max_body_size 1m;\n");
  // A broken site file lands in conf.d while detection runs (between the
  // dump and the first test), as when another writer changes nginx files.
  auto plantOnFirstTest = [](const std::string& name) {
    return "if [ \"$1\" = -t ] && [ ! -e /tmp/box/planted ]; then touch /tmp/box/planted; "
           "cp /tmp/box/" + name + " /etc/nginx/conf.d/" + name + "; fi";
  };

  // The agent's own file is deleted; the next loaded directory is proven.
  writeFile("/tmp/box/vesk-stray.test.conf", kManagedHeader + "oops;\n");
  wrapNginx(plantOnFirstTest("vesk-stray.test.conf"));
  {
    Agent agent = startAgent();
    EXPECT_EQ(waitForRecord(), "/etc/nginx/conf.d");
    EXPECT_TRUE(exists("/tmp/box/planted"));
    EXPECT_FALSE(exists("/etc/nginx/conf.d/vesk-stray.test.conf"));
    EXPECT_EQ(toolCalls("nginx"), (Calls{"nginx -T",                                // the dump
                                         "nginx -t", "nginx -t",                    // /etc/nginx: broken
                                         "nginx -t", "nginx -T", "nginx -s reload"}));  // conf.d
    EXPECT_EQ(probeFilesUnder("/etc/nginx"), Calls{});
  }

  // A file of the same kind of name without the managed header stays, and
  // every candidate fails on it.
  run({"rm", "-f", kRecord, "/tmp/box/planted"});
  writeFile(kCallLog, "");
  writeFile("/tmp/box/vesk-foreign.test.conf", "oops;\n");
  wrapNginx(plantOnFirstTest("vesk-foreign.test.conf"));
  Agent agent = startAgent();
  // nginx's own lines follow the reason (the first one starts with nginx's
  // log prefix: date, time, pid).
  std::string message = waitForFailure(agent);
  std::string expected = rejectedAll({"/etc/nginx", "/etc/nginx/conf.d", "/etc/nginx/sites-enabled"},
                                     "/etc/nginx/sites-enabled: nginx -t 失败：NGINX");
  std::string head = expected.substr(0, expected.find("NGINX"));
  std::string tail =
      "unknown directive \"oops\" in /etc/nginx/conf.d/vesk-foreign.test.conf:1\n"
      "nginx: configuration file /etc/nginx/nginx.conf test failed" +
      expected.substr(expected.find("NGINX") + 5);
  EXPECT_TRUE(startsWith(message, head) && endsWith(message, tail)) << message;
  EXPECT_LT(message.size(), head.size() + tail.size() + 60) << message;
  EXPECT_TRUE(exists("/etc/nginx/conf.d/vesk-foreign.test.conf"));
  EXPECT_EQ(probeFilesUnder("/etc/nginx"), Calls{});
  EXPECT_FALSE(exists(kRecord));
}

TEST_F(NginxDirTest, NginxAbsentIsLoggedAndServingGoesOn) {
  hideNginx();
  Agent agent = startAgent();
  EXPECT_EQ(waitForFailure(agent),
            "未找到可用的 nginx 可执行文件；请先在 VPS 安装 Nginx（apt install nginx / yum install "
            "nginx），或用 VESK_AGENT_NGINX_BIN 显式指定路径");
  EXPECT_EQ(agent.get("/api/v1/ping").status, 200);
  EXPECT_FALSE(exists(kRecord));
  EXPECT_EQ(probeFilesUnder("/etc/nginx"), Calls{});
}

TEST_F(NginxDirTest, ConfiguredDirectoryIsTrusted) {
  startNginx();
  wrapNginx();
  Agent agent = startAgent({"-nginx-conf-dir", "/etc/nginx/conf.d"});
  EXPECT_EQ(agent.get("/api/v1/ping").status, 200);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(toolCalls("nginx"), Calls{});
  EXPECT_FALSE(exists(kRecord));
  EXPECT_EQ(probeFilesUnder("/etc/nginx"), Calls{});
  EXPECT_EQ(agent.output(), "");
}

}  // namespace
}  // namespace vesk::e2e
