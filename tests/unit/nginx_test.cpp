// nginx discovery, the probe and its cache, test and reload, the runners and
// the legacy history sweep, against a fake nginx script.
#include "agent/nginx.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/server.h"
#include "unit/fake_nginx.h"

namespace vesk::agent {
namespace {

using testing_support::FakeNginx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Sets PATH for the lifetime of the object and puts the previous value back on destruction, so
// bare names in one test resolve only inside the fake's bin directory.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) : old_(::getenv("PATH") ? ::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A server whose nginx is the fake, with the install paths and /proc of the
// host replaced by places inside the fake's root.
class NginxTest : public ::testing::Test {
 protected:
  // Builds a server around the given binary with /proc and the install paths moved under the fake
  // root; the empty sweep list keeps the server away from host directories.
  std::unique_ptr<Server> makeServer(const std::string& binary) {
    Config cfg;
    cfg.Token = "t";
    cfg.NginxBinary = binary;
    cfg.DataDir = nginx.root + "/data";
    HostPaths paths;
    paths.proc = proc;
    paths.nginxInstallPaths = {nginx.root + "/www/nginx", nginx.root + "/local/nginx",
                               nginx.root + "/sbin/nginx"};
    paths.nginxSweepDirs = {};
    return std::make_unique<Server>(cfg, true, paths);
  }
  // A process entry of the fake /proc.
  void addProcess(const std::string& pid, const std::string& comm, const std::string& exe) {
    FakeNginx::put(proc + "/" + pid + "/comm", comm);
    fs::create_symlink(exe, proc + "/" + pid + "/exe");
  }
  // Counts recorded nginx invocations whose argument string equals args exactly; used to tell a
  // cached probe from a fresh one.
  size_t countCalls(const std::string& args) {
    size_t n = 0;
    for (const std::string& c : nginx.calls()) n += c == args;
    return n;
  }

  FakeNginx nginx;
  // Declared after nginx because members initialise in declaration order and this reads
  // nginx.root.
  std::string proc = nginx.root + "/proc";
  void SetUp() override { fs::create_directories(proc); }
};

TEST_F(NginxTest, VersionWithAndWithoutPrefix) {
  struct Case {
    std::string printed, want;
  };
  // The version comes from the line carrying the "nginx version:" prefix, trimmed; without that
  // prefix the trimmed output is used, and no output gives an empty string.
  for (const Case& c : std::vector<Case>{{"nginx version: nginx/1.24.0\n", "nginx/1.24.0"},
                                         {"  built by gcc\nnginx version:  openresty/1.21 \n",
                                          "openresty/1.21"},
                                         {"  tengine 2.3\n", "tengine 2.3"},
                                         {"", ""}}) {
    nginx.setState("version", c.printed);
    EXPECT_EQ(nginxVersion(nginx.bin), c.want) << c.printed;
  }
  EXPECT_EQ(nginxVersion(nginx.root + "/no-such-nginx"), "");
}

// runCommand reports binary, exit status and trimmed output and keeps the exit code, while
// execCommandOutput returns the raw output even when the exit is non-zero.
TEST_F(NginxTest, RunCommandKeepsExitStatusAndTrimmedOutput) {
  nginx.setState("broken", "  nginx: [emerg] bad thing\n\n");
  Error e = runCommand(nginx.bin, {"-t"});
  EXPECT_EQ(e.message(), nginx.bin + ": exit status 1: nginx: [emerg] bad thing");
  EXPECT_EQ(e.exitCode(), std::optional<int>(1));
  EXPECT_TRUE(runCommand(nginx.bin, {"-s", "reload"}).ok());
  EXPECT_EQ(execCommandOutput(nginx.bin, {"-t"}), "  nginx: [emerg] bad thing\n\n");
  EXPECT_EQ(execCommandOutput(nginx.root + "/missing", {"-v"}), "");
  // A program not found on PATH fails before running, so nothing follows the last colon.
  EXPECT_EQ(runCommand("vesk-no-such-program", {}).message(),
            "vesk-no-such-program: exec: \"vesk-no-such-program\": executable file not found in "
            "$PATH: ");
}

TEST_F(NginxTest, NginxPathSearchOrder) {
  ScopedPath path(nginx.root + "/bin");
  // A bare configured name found on the search path stays the bare name.
  EXPECT_EQ(makeServer(" nginx ")->nginxPath(), "nginx");
  EXPECT_EQ(makeServer(nginx.bin)->nginxPath(), nginx.bin);

  // Not usable as configured: the install paths in their order.
  auto server = makeServer("vesk-missing-nginx");
  EXPECT_EQ(server->nginxPath(), "");
  // Each lookup is fresh, so files created after the server was built are seen, and install paths
  // win in list order: local beats sbin once both exist.
  FakeNginx::put(nginx.root + "/sbin/nginx", "");
  EXPECT_EQ(server->nginxPath(), nginx.root + "/sbin/nginx");
  FakeNginx::put(nginx.root + "/local/nginx", "");
  EXPECT_EQ(server->nginxPath(), nginx.root + "/local/nginx");
  EXPECT_EQ(makeServer(nginx.root + "/absent/nginx")->nginxPath(), nginx.root + "/local/nginx");
}

TEST_F(NginxTest, RunningProcessFromProc) {
  EXPECT_FALSE(nginxRunning(proc));
  EXPECT_EQ(runningNginxExecutable(proc), "");
  addProcess("10", "nginx-helper\n", "/usr/bin/nginx-helper");
  // Process 11 makes nginx count as running through comm, yet its exe link is not accepted, so no
  // executable is reported; nginx-helper does not match comm at all.
  addProcess("11", "nginx\n", "/usr/bin/openresty-launcher");  // exe does not name nginx
  addProcess("7", "bash\n", "/bin/bash");
  EXPECT_TRUE(nginxRunning(proc));
  EXPECT_EQ(runningNginxExecutable(proc), "");
  addProcess("12", "nginx\n", "/opt/custom/sbin/nginx");
  addProcess("9", "nginx\n", "/opt/Other/NGINX");  // "9" sorts after "12" as text
  EXPECT_EQ(runningNginxExecutable(proc), "/opt/custom/sbin/nginx");

  auto server = makeServer("vesk-missing-nginx");
  // With no install path present the server falls back to the running process's executable.
  EXPECT_EQ(server->nginxPath(), "/opt/custom/sbin/nginx");
  EXPECT_EQ(nginxBinaryPath("vesk-missing-nginx", proc), "/opt/custom/sbin/nginx");
  // nginxBinaryPath never looks at the install paths.
  FakeNginx::put(nginx.root + "/sbin/nginx", "");
  // Once an install path exists the server prefers it over the running process.
  EXPECT_EQ(server->nginxPath(), nginx.root + "/sbin/nginx");
  // An empty configured binary goes straight to /proc; a usable one is returned as given.
  EXPECT_EQ(nginxBinaryPath("", proc), "/opt/custom/sbin/nginx");
  EXPECT_EQ(nginxBinaryPath(nginx.bin, proc), nginx.bin);

  // A comm entry that is not a number does not count as running.
  fs::remove_all(proc);
  addProcess("self", "nginx\n", "/usr/sbin/nginx");
  EXPECT_FALSE(nginxRunning(proc));
  // A missing /proc directory is not an error: nothing runs and no executable is found.
  EXPECT_FALSE(nginxRunning(nginx.root + "/no-proc"));
  EXPECT_EQ(runningNginxExecutable(nginx.root + "/no-proc"), "");
}

TEST_F(NginxTest, ProbeIsCachedForThirtySeconds) {
  nginx.setState("version", "nginx version: nginx/1.24.0\n");
  addProcess("42", "nginx\n", "/usr/sbin/nginx");
  auto server = makeServer(nginx.bin);

  // A first probe runs nginx -v for the version, then nginx -t, and the JSON form leaves out the
  // empty error.
  nginxProbe first = server->probeNginx();
  EXPECT_TRUE(first.OK);
  EXPECT_FALSE(first.Missing);
  EXPECT_TRUE(first.Running);
  EXPECT_EQ(first.Path, nginx.bin);
  EXPECT_EQ(first.Version, "nginx/1.24.0");
  EXPECT_EQ(first.Error, "");
  EXPECT_EQ(encodeJSON(nginxProbeJSON(first)),
            "{\"ok\":true,\"missing\":false,\"running\":true,\"path\":\"" + nginx.bin +
                "\",\"version\":\"nginx/1.24.0\"}\n");
  EXPECT_THAT(nginx.calls(), ElementsAre("-v", "-t"));

  // Within 30 seconds the cached probe is served, even after nginx changed.
  nginx.setState("broken", "nginx: [emerg] now broken\n");
  EXPECT_TRUE(server->probeNginx().OK);
  EXPECT_EQ(countCalls("-t"), 1u);

  // A cache taken 31 seconds ago has expired.
  {
    // The cached time is shared with probeNginx, so it is moved back under the same mutex; 31
    // seconds puts it just past the 30-second window.
    std::lock_guard lock(server->nginxStatusMu);
    *server->nginxStatusAt -= std::chrono::seconds(31);
  }
  EXPECT_FALSE(server->probeNginx().OK);
  EXPECT_EQ(countCalls("-t"), 2u);

  // Invalidation forces the next probe to run nginx again.
  nginx.clearCalls();
  // Removing the broken marker makes the fake's test pass again; only invalidation lets the server
  // notice before the cache expires.
  std::filesystem::remove(nginx.state + "/broken");
  server->invalidateNginxProbe();
  EXPECT_TRUE(server->probeNginx().OK);
  EXPECT_TRUE(server->probeNginx().OK);
  // Two probes after invalidation run the test once, since the second is served from the refreshed
  // cache.
  EXPECT_EQ(countCalls("-t"), 1u);
}

TEST_F(NginxTest, FailedProbesHaveTheirShapeAndAreCached) {
  nginx.setState("version", "nginx version: nginx/1.22.1\n");
  nginx.setState("broken", "nginx: [emerg] unknown directive \"x\" in /etc/nginx/a.conf:1\n"
                           "nginx: configuration file /etc/nginx/nginx.conf test failed\n\n");
  auto server = makeServer(nginx.bin);
  nginxProbe invalid = server->probeNginx();
  EXPECT_FALSE(invalid.OK);
  EXPECT_FALSE(invalid.Missing);
  // No /proc entry was added here, so the probe reports nginx as not running.
  EXPECT_FALSE(invalid.Running);
  EXPECT_EQ(invalid.Path, nginx.bin);
  EXPECT_EQ(invalid.Version, "nginx/1.22.1");
  // nginx's own output, not the exit status.
  EXPECT_EQ(invalid.Error,
            "nginx: [emerg] unknown directive \"x\" in /etc/nginx/a.conf:1\n"
            "nginx: configuration file /etc/nginx/nginx.conf test failed");
  // A failed probe is cached like a good one: this call runs no second test.
  server->probeNginx();
  EXPECT_EQ(countCalls("-t"), 1u);

  auto missing = makeServer(nginx.root + "/absent");
  nginxProbe none = missing->probeNginx();
  // A missing binary yields only the flags and the not-found text; path and version are left out
  // of the JSON.
  EXPECT_EQ(encodeJSON(nginxProbeJSON(none)),
            "{\"ok\":false,\"missing\":true,\"running\":false,\"error\":\"" +
                std::string(kNginxNotFoundProbe) + "\"}\n");
  // Cached as well: an nginx installed meanwhile shows after 30 s or an
  // invalidation.
  FakeNginx::put(nginx.root + "/www/nginx", "");
  EXPECT_TRUE(missing->probeNginx().Missing);
  missing->invalidateNginxProbe();
  EXPECT_FALSE(missing->probeNginx().Missing);
}

TEST_F(NginxTest, ValidateReloadAndTheirReplacements) {
  auto server = makeServer(nginx.bin);
  EXPECT_TRUE(server->validateNginx().ok());
  EXPECT_TRUE(server->reloadNginx().ok());
  EXPECT_THAT(nginx.calls(), ElementsAre("-t", "-s reload"));
  nginx.setState("reload_fail", "");
  // A failing reload carries the binary, the exit status and nginx's output in its message.
  EXPECT_EQ(server->reloadNginx().message(),
            nginx.bin + ": exit status 1: nginx: [error] invalid PID number \"\"");

  nginx.clearCalls();
  int validations = 0, reloads = 0;
  // The hooks stand in for the nginx runs of validateRouteConfig and reloadRouteConfig, so no
  // nginx call is recorded while they are set.
  server->validateNginxFn = [&] {
    ++validations;
    return Error::msg("replaced test");
  };
  server->reloadNginxFn = [&] {
    ++reloads;
    return Error();
  };
  EXPECT_EQ(server->validateRouteConfig().message(), "replaced test");
  EXPECT_TRUE(server->reloadRouteConfig().ok());
  EXPECT_EQ(validations, 1);
  EXPECT_EQ(reloads, 1);
  EXPECT_THAT(nginx.calls(), IsEmpty());
  server->validateNginxFn = nullptr;
  server->reloadNginxFn = nullptr;
  EXPECT_TRUE(server->validateRouteConfig().ok());
  // Back on the real binary the reload fails because the reload_fail marker is still set.
  EXPECT_FALSE(server->reloadRouteConfig().ok());
  EXPECT_THAT(nginx.calls(), ElementsAre("-t", "-s reload"));

  auto missing = makeServer(nginx.root + "/absent");
  // Without a binary both operations fail with the same not-found message.
  EXPECT_EQ(missing->reloadNginx().message(), kNginxNotFoundReload);
  EXPECT_EQ(missing->validateNginx().message(), kNginxNotFoundReload);
}

TEST_F(NginxTest, LegacySweepMergesOldHistoryAndLeavesTheRestAlone) {
  std::string dir = nginx.root + "/managed";
  FakeNginx::put(dir + "/vesk-a.com.conf", "server {}\n");
  FakeNginx::put(dir + "/vesk-a.com.conf.versions/20240101T000000.000-aaaa.conf", "old a\n");
  FakeNginx::put(dir + "/vesk-b.com.conf.versions/20240101T000000.000-bbbb.conf", "old b\n");
  FakeNginx::put(dir + "/.vesk-b.com.conf.versions/20240202T000000.000-cccc.conf", "newer b\n");
  FakeNginx::put(dir + "/.vesk-c.com.conf.versions/20240303T000000.000-dddd.conf", "c\n");
  FakeNginx::put(dir + "/notes.versions", "a plain file\n");

  auto server = makeServer(nginx.bin);
  // The padded directory is trimmed before use.
  server->setNginxConfDir(" " + dir + " ");
  // The sweep runs before the test.
  EXPECT_TRUE(server->validateNginx().ok());
  EXPECT_THAT(nginx.calls(), ElementsAre("-t"));
  // The checks run twice, the second time after an explicit sweep, showing that a repeated sweep
  // changes nothing.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(fs::exists(dir + "/vesk-a.com.conf.versions"));
    // A legacy visible history directory moves under the dot-prefixed name, and where that already
    // exists, as for b, the files of both are merged.
    EXPECT_EQ(FakeNginx::read(dir + "/.vesk-a.com.conf.versions/20240101T000000.000-aaaa.conf"),
              "old a\n");
    EXPECT_FALSE(fs::exists(dir + "/vesk-b.com.conf.versions"));
    EXPECT_EQ(FakeNginx::read(dir + "/.vesk-b.com.conf.versions/20240101T000000.000-bbbb.conf"),
              "old b\n");
    EXPECT_EQ(FakeNginx::read(dir + "/.vesk-b.com.conf.versions/20240202T000000.000-cccc.conf"),
              "newer b\n");
    // Hidden directories are the current layout and are never moved.
    EXPECT_EQ(FakeNginx::read(dir + "/.vesk-c.com.conf.versions/20240303T000000.000-dddd.conf"),
              "c\n");
    // The hidden directory is not given a second dot.
    EXPECT_FALSE(fs::exists(dir + "/..vesk-c.com.conf.versions"));
    // Only directories are swept; a plain file ending in .versions stays.
    EXPECT_TRUE(fs::is_regular_file(dir + "/notes.versions"));
    migrateLegacyVersionDirs(dir);
  }
  // A blank or missing directory is a silent no-op.
  migrateLegacyVersionDirs("   ");
  migrateLegacyVersionDirs(nginx.root + "/no-such-dir");
}

}  // namespace
}  // namespace vesk::agent
