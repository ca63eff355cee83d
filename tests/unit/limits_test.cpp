// The limit state file and the limits include: reading and its failures,
// what each deployment and deletion writes, and the snapshot that puts both
// files back when nginx rejects a change.
#include "agent/limits.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/routes_fixture.h"

namespace vesk::agent {
namespace {

class LimitsTest : public testing_support::RoutesFixture {
 protected:
  std::string statePath() const { return stateDir + "/route-limits.json"; }
  std::string includePath() const { return confDir + "/veskagent-limits.conf"; }

  Error deploy(const std::string& domain, int64_t rate, int64_t burst, int64_t conn) {
    routeRequest req;
    req.Domain = domain;
    req.RateLimitRate = rate;
    req.RateLimitBurst = burst;
    req.ConnLimitMax = conn;
    return server->applyLimitState(req);
  }
};

TEST_F(LimitsTest, Paths) {
  EXPECT_EQ(server->limitsStatePath(), statePath());
  EXPECT_EQ(server->limitsFilePath(), includePath());
  server->setNginxConfDir("");
  EXPECT_EQ(server->limitsFilePath(), "");
}

TEST_F(LimitsTest, ReadStateFile) {
  const std::string path = statePath();
  Result<limitState> missing = readLimitStateFile(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  struct Case {
    std::string content;
    std::string wantError;  // a prefix; "" for success
  };
  const std::vector<Case> cases = {
      {"", "限流状态文件为空: " + path},
      {" \n\t", "限流状态文件为空: " + path},
      {"null", "限流状态文件内容为空对象: " + path},
      {" null\n", "限流状态文件内容为空对象: " + path},
      {"{", "解析限流状态失败: "},
      {"{} {}", "解析限流状态失败: "},
      {"[]", "解析限流状态失败: "},
      {R"({"a.com":5})", "解析限流状态失败: "},
      {R"({"a.com":{"rate":1.5}})", "解析限流状态失败: "},
      {R"({"a.com":{"rate":"1"}})", "解析限流状态失败: "},
      {"{}", ""},
      {R"({"a.com":{"RATE":3,"burst":-2,"extra":"x"},"b.com":null,"c.com":{}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.content + "]");
    writeText(path, c.content);
    Result<limitState> state = readLimitStateFile(path);
    if (c.wantError.empty()) {
      EXPECT_TRUE(state.ok()) << state.error().message();
    } else {
      ASSERT_FALSE(state.ok());
      EXPECT_TRUE(state.error().message().starts_with(c.wantError)) << state.error().message();
      if (c.wantError.ends_with(": ")) {
        EXPECT_GT(state.error().message().size(), c.wantError.size());
      }
    }
  }
  limitState want{{"a.com", {3, -2, 0}}, {"b.com", {}}, {"c.com", {}}};
  EXPECT_EQ(*readLimitStateFile(path), want);
}

TEST_F(LimitsTest, DeploymentsRewriteBothFiles) {
  ASSERT_TRUE(deploy("example.com", 10, 20, 0).ok());
  EXPECT_EQ(readText(statePath()), R"({"example.com":{"rate":10,"burst":20}})");
  EXPECT_EQ(readText(includePath()),
            "# Managed by vesk-agent. Do not edit.\n"
            "limit_req_zone $binary_remote_addr zone=vesk_example_com_req:10m rate=10r/s;\n");
  EXPECT_EQ(statOf(statePath()).st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(includePath()).st_mode & 07777, 0640u);

  // Domains in byte order; per domain the request zone before the
  // connection zone; negative values stored as given, declaring nothing.
  ASSERT_TRUE(deploy("b.example", 5, 0, 2).ok());
  ASSERT_TRUE(deploy("a.example", 0, 0, 7).ok());
  ASSERT_TRUE(deploy("c.example", -1, 3, 4).ok());
  EXPECT_EQ(readText(statePath()),
            R"({"a.example":{"conn":7},"b.example":{"rate":5,"conn":2},)"
            R"("c.example":{"rate":-1,"burst":3,"conn":4},"example.com":{"rate":10,"burst":20}})");
  EXPECT_EQ(readText(includePath()),
            "# Managed by vesk-agent. Do not edit.\n"
            "limit_conn_zone $binary_remote_addr zone=vesk_a_example_conn:10m;\n"
            "limit_req_zone $binary_remote_addr zone=vesk_b_example_req:10m rate=5r/s;\n"
            "limit_conn_zone $binary_remote_addr zone=vesk_b_example_conn:10m;\n"
            "limit_conn_zone $binary_remote_addr zone=vesk_c_example_conn:10m;\n"
            "limit_req_zone $binary_remote_addr zone=vesk_example_com_req:10m rate=10r/s;\n");

  // Deploying without limits forgets the domain; the last one removes the
  // include and leaves "{}".
  for (const char* domain : {"a.example", "b.example", "c.example", "example.com"}) {
    ASSERT_TRUE(deploy(domain, 0, 5, -3).ok());
  }
  EXPECT_EQ(readText(statePath()), "{}");
  EXPECT_FALSE(exists(includePath()));
  // A domain without limits on a fresh host still creates the state file.
  std::filesystem::remove(statePath());
  ASSERT_TRUE(deploy("example.com", 0, 0, 0).ok());
  EXPECT_EQ(readText(statePath()), "{}");
}

TEST_F(LimitsTest, DamagedStateIsNeverOverwritten) {
  writeText(includePath(), "include before\n");
  for (const char* content : {"null", "\n", "{oops"}) {
    writeText(statePath(), content);
    Error e = deploy("example.com", 10, 0, 0);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.message().starts_with("读取限流状态失败，已保留原文件: ")) << e.message();
    EXPECT_EQ(readText(statePath()), content);
    EXPECT_EQ(readText(includePath()), "include before\n");
    Error cleared = server->clearLimitState("example.com");
    EXPECT_EQ(cleared.message(), e.message());
  }
  writeText(statePath(), "null");
  EXPECT_EQ(deploy("example.com", 1, 0, 0).message(),
            "读取限流状态失败，已保留原文件: 限流状态文件内容为空对象: " + statePath());
}

TEST_F(LimitsTest, ClearLimitState) {
  ASSERT_TRUE(deploy("a.com", 1, 0, 0).ok());
  ASSERT_TRUE(deploy("b.com", 0, 0, 2).ok());
  // Without an entry nothing is written: the files keep their times.
  const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(statePath().c_str(), old), 0);
  ASSERT_EQ(::utimes(includePath().c_str(), old), 0);
  ASSERT_TRUE(server->clearLimitState("never.com").ok());
  EXPECT_EQ(statOf(statePath()).st_mtime, 1000000000);
  EXPECT_EQ(statOf(includePath()).st_mtime, 1000000000);

  ASSERT_TRUE(server->clearLimitState("a.com").ok());
  EXPECT_EQ(readText(statePath()), R"({"b.com":{"conn":2}})");
  ASSERT_TRUE(server->clearLimitState("b.com").ok());
  EXPECT_EQ(readText(statePath()), "{}");
  EXPECT_FALSE(exists(includePath()));

  // A hand-written entry without limits declares nothing but stays.
  writeText(statePath(), R"({"z.com":{"rate":0,"conn":0},"y.com":{"conn":1}})");
  ASSERT_TRUE(server->clearLimitState("y.com").ok());
  EXPECT_EQ(readText(statePath()), R"({"z.com":{}})");
  EXPECT_EQ(readText(includePath()), "# Managed by vesk-agent. Do not edit.\n");
}

TEST_F(LimitsTest, UnknownManagedDirectoryWritesOnlyTheState) {
  server->setNginxConfDir("");
  ASSERT_TRUE(deploy("a.com", 1, 0, 0).ok());
  EXPECT_EQ(readText(statePath()), R"({"a.com":{"rate":1}})");
  EXPECT_FALSE(exists(includePath()));
  Result<limitFilesSnapshot> snapshot = server->snapshotLimitFiles();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->include.path, "");
}

TEST_F(LimitsTest, SnapshotRestoresBothFilesExactly) {
  // Before: one limited domain. The rejected change removes its limits.
  ASSERT_TRUE(deploy("a.com", 3, 1, 0).ok());
  const auto stateBefore = readText(statePath());
  const auto includeBefore = readText(includePath());
  Result<limitFilesSnapshot> snapshot = server->snapshotLimitFiles();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  ASSERT_TRUE(deploy("a.com", 0, 0, 0).ok());
  ASSERT_FALSE(exists(includePath()));
  ASSERT_TRUE(server->restoreLimitFiles(*snapshot).ok());
  EXPECT_EQ(readText(statePath()), stateBefore);
  EXPECT_EQ(readText(includePath()), includeBefore);
  EXPECT_EQ(statOf(includePath()).st_mode & 07777, 0640u);

  // Before: neither file existed. Restoring removes what the change made.
  std::filesystem::remove(statePath());
  std::filesystem::remove(includePath());
  snapshot = server->snapshotLimitFiles();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_FALSE(snapshot->state.content.has_value());
  EXPECT_FALSE(snapshot->include.content.has_value());
  ASSERT_TRUE(deploy("b.com", 5, 0, 5).ok());
  ASSERT_TRUE(server->restoreLimitFiles(*snapshot).ok());
  EXPECT_FALSE(exists(statePath()));
  EXPECT_FALSE(exists(includePath()));

  // A damaged state file is kept by the snapshot byte for byte too.
  writeText(statePath(), "null");
  snapshot = server->snapshotLimitFiles();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->state.content, "null");
}

TEST_F(LimitsTest, UnreadableStateFailsTheSnapshotLikeTheChange) {
  std::filesystem::create_directories(statePath());  // a directory cannot be read as a file
  Result<limitFilesSnapshot> snapshot = server->snapshotLimitFiles();
  ASSERT_FALSE(snapshot.ok());
  EXPECT_TRUE(snapshot.error().message().starts_with("读取限流状态失败，已保留原文件: "))
      << snapshot.error().message();
}

}  // namespace
}  // namespace vesk::agent
