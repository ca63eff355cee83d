// Basic-auth credentials: the file's place, content and mode, keeping and
// generating passwords, and sharing the file (and only it) with the group
// of nginx's workers.
#include "agent/basicauth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/apr1.h"
#include "platform/process.h"
#include "unit/routes_fixture.h"

namespace vesk::agent {
namespace {

// One name gives the same user and group, two names give user and group, and three names give
// nothing. Commented-out lines, directives inside blocks such as map, and empty input also give
// nothing. Quotes are stripped and a directive may span lines.
TEST(WorkerUserFromDump, FindsTheTopLevelUserDirective) {
  struct Case {
    const char* dump;
    std::optional<nginxWorkerUser> want;
  };
  const std::vector<Case> cases = {
      {"nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
       "# configuration file /etc/nginx/nginx.conf:\nuser www-data;\nworker_processes auto;\n",
       nginxWorkerUser{"www-data", "www-data"}},
      {"user  nginx  web ;  # the workers\n", nginxWorkerUser{"nginx", "web"}},
      {"worker_processes 1; user \"app\";\n", nginxWorkerUser{"app", "app"}},
      {"user\n  spread\n  over;\n", nginxWorkerUser{"spread", "over"}},
      {"#user commented;\nevents {}\n", std::nullopt},
      {"http {\n  map $a $b {\n    user 1;\n  }\n}\n", std::nullopt},
      {"http {\n  auth_basic_user_file /x;\n}\nuser late;\n", nginxWorkerUser{"late", "late"}},
      // Each dumped file starts at the top level, whatever the last one did.
      {"# configuration file /a.conf:\nhttp {\n# configuration file /b.conf:\nuser b;\n",
       nginxWorkerUser{"b", "b"}},
      {"user a b c;\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<nginxWorkerUser> got = workerUserFromDump(c.dump);
    // Presence is checked first, so c.want is only dereferenced below when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.dump;
    if (got) {
      EXPECT_EQ(got->user, c.want->user) << c.dump;
      EXPECT_EQ(got->group, c.want->group) << c.dump;
    }
  }
}

TEST(NginxWorkerGroup, DirectiveGroupElseDistributionDefault) {
  // The expected fallback tries www-data, then nginx. On a machine with neither it is nullopt, and
  // the unknown-user and empty cases then expect nullopt too.
  std::optional<gid_t> fallback = lookupGroupId("www-data");
  if (!fallback) fallback = lookupGroupId("nginx");
  // A group named in the directive wins, and a user without a group implies the group of the same
  // name. root resolves to gid 0 either way.
  EXPECT_EQ(nginxWorkerGroup("user root;\n"), std::optional<gid_t>(0));
  EXPECT_EQ(nginxWorkerGroup("user nobody root;\n"), std::optional<gid_t>(0));
  EXPECT_EQ(nginxWorkerGroup("user vesk-no-such-user;\n"), fallback);
  EXPECT_EQ(nginxWorkerGroup(""), fallback);
  EXPECT_EQ(lookupGroupId("vesk-no-such-group"), std::nullopt);
}

class BasicAuthTest : public testing_support::RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    // A group other than the agent's own, so that a change is visible.
    std::optional<gid_t> group = lookupGroupId("nogroup");
    if (!group) group = lookupGroupId("nobody");
    if (::geteuid() != 0 || !group) GTEST_SKIP() << "needs root and a nogroup/nobody group";
    workerGid = *group;
    // Names whichever group was found; the optional comparison is true when nogroup exists.
    nginxDump = "# configuration file /etc/nginx/nginx.conf:\nuser nobody " +
                std::string(group == lookupGroupId("nogroup") ? "nogroup" : "nobody") + ";\n";
  }
  std::string authFile() const { return stateDir + "/basicauth/example.com.htpasswd"; }

  gid_t workerGid = 0;
};

TEST_F(BasicAuthTest, WriteSecretSharesOnlyTheCredentialsWithNginx) {
  // Unrelated things already in the state directory.
  ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
  // Pre-existing files with tight modes must come out of the call with their group and mode
  // untouched.
  writeText(stateDir + "/route-limits.json", "{}");
  ASSERT_EQ(::chmod((stateDir + "/route-limits.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((stateDir + "/geo").c_str(), 0700), 0);
  writeText(stateDir + "/basicauth/other.com.htpasswd", "x:y\n");
  ASSERT_EQ(::chmod((stateDir + "/basicauth/other.com.htpasswd").c_str(), 0600), 0);

  EXPECT_EQ(server->basicAuthFilePath("example.com"), authFile());
  ASSERT_TRUE(server->writeBasicAuthSecret("example.com", "admin", "s3cret pw").ok());

  std::string content = readText(authFile()).value_or("");
  // "admin:" (6) plus a 37-character apr1 hash plus the newline.
  ASSERT_EQ(content.size(), std::string("admin:").size() + 37 + 1) << content;
  EXPECT_TRUE(content.starts_with("admin:$apr1$"));
  EXPECT_TRUE(content.ends_with("\n"));
  struct stat file = statOf(authFile());
  // 0640 gives the workers' group read access and nothing more.
  EXPECT_EQ(file.st_mode & 07777, 0640u);
  EXPECT_EQ(file.st_gid, workerGid);
  EXPECT_EQ(statOf(stateDir + "/basicauth").st_gid, workerGid);
  EXPECT_EQ(statOf(stateDir).st_gid, workerGid);
  // The existing parent gains the search bit only, nothing else.
  EXPECT_EQ(statOf(stateDir).st_mode & 07777, 0710u);
  for (const char* other : {"/route-limits.json", "/geo", "/basicauth/other.com.htpasswd"}) {
    struct stat st = statOf(stateDir + other);
    // Only the credentials file and its parent directories take the workers' group.
    EXPECT_EQ(st.st_gid, ::getegid()) << other;
  }
  EXPECT_EQ(statOf(stateDir + "/route-limits.json").st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(stateDir + "/geo").st_mode & 07777, 0700u);
  // No staging file is left beside the credentials.
  EXPECT_FALSE(exists(stateDir + "/basicauth/.example.com.htpasswd.new"));

  // Apache's own verifier accepts the file.
  if (platform::lookPath("htpasswd").empty()) GTEST_SKIP() << "htpasswd not installed";
  // runProgram's error is ok only when htpasswd accepts the password.
  EXPECT_TRUE(platform::runProgram({"htpasswd", "-vb", authFile(), "admin", "s3cret pw"}).error.ok());
  EXPECT_FALSE(platform::runProgram({"htpasswd", "-vb", authFile(), "admin", "wrong"}).error.ok());
}

TEST_F(BasicAuthTest, CreatedDirectoriesGetExactModes) {
  ASSERT_TRUE(server->writeBasicAuthSecret("example.com", "admin", "pw").ok());
  // Directories the call creates itself get 0750 rather than 0710.
  EXPECT_EQ(statOf(stateDir).st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(stateDir + "/basicauth").st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(stateDir + "/basicauth").st_gid, workerGid);
}

TEST_F(BasicAuthTest, EnsureGeneratesOnlyWhenNoUsableFile) {
  // Missing: a generated password that the written hash accepts.
  Result<std::string> generated = server->ensureBasicAuthSecret("example.com", "admin");
  ASSERT_TRUE(generated.ok()) << generated.error().message();
  // A generated password is 16 lowercase hex characters.
  ASSERT_EQ(generated->size(), 16u);
  EXPECT_EQ(generated->find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string content = readText(authFile()).value_or("");
  ASSERT_TRUE(content.starts_with("admin:$apr1$")) << content;
  // The salt starts at offset 12, after "admin:" (6) and "$apr1$" (6), and is 8 long. Re-hashing
  // with it must reproduce the file exactly.
  EXPECT_EQ("admin:" + apr1CryptWithSalt(*generated, content.substr(12, 8)) + "\n", content);
  EXPECT_EQ(statOf(authFile()).st_gid, workerGid);

  // Present with anything at all: kept byte for byte, nothing generated.
  // A file left without the workers' group gets it.
  writeText(authFile(), "someone else:not even a hash");
  // uid -1 keeps the owner; only the group drops to 0, so the next call must restore it.
  ASSERT_EQ(::chown(authFile().c_str(), static_cast<uid_t>(-1), 0), 0);
  Result<std::string> kept = server->ensureBasicAuthSecret("example.com", "other");
  ASSERT_TRUE(kept.ok());
  // An empty string means an existing file was kept, not that a password was generated.
  EXPECT_EQ(*kept, "");
  EXPECT_EQ(readText(authFile()), "someone else:not even a hash");
  EXPECT_EQ(statOf(authFile()).st_gid, workerGid);

  // Present but empty: generated again.
  writeText(authFile(), "");
  Result<std::string> again = server->ensureBasicAuthSecret("example.com", "admin");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 16u);
  EXPECT_NE(*again, *generated);
  EXPECT_TRUE(readText(authFile()).value_or("").starts_with("admin:$apr1$"));
}

TEST_F(BasicAuthTest, UnwritableDirectoryIsAnError) {
  writeText(root + "/file", "x");
  // The state directory would sit under a regular file, so directory creation fails. Both calls
  // must report an error.
  auto blocked = makeServer(root + "/file/state", confDir);
  EXPECT_FALSE(blocked->writeBasicAuthSecret("example.com", "a", "b").ok());
  Result<std::string> generated = blocked->ensureBasicAuthSecret("example.com", "a");
  EXPECT_FALSE(generated.ok());
}

class BasicAuthDefaultGroupTest : public testing_support::RoutesFixture {};

TEST_F(BasicAuthDefaultGroupTest, NoDirectiveMeansTheDistributionsWorkerGroup) {
  std::optional<gid_t> fallback = lookupGroupId("www-data");
  if (!fallback) fallback = lookupGroupId("nginx");
  if (!fallback || ::geteuid() != 0) GTEST_SKIP() << "needs root and www-data or nginx";
  // With no user directive the group falls back to the distribution's worker group, www-data first
  // and then nginx.
  nginxDump = "";  // nginx missing, or its dump names no user
  ASSERT_TRUE(server->writeBasicAuthSecret("example.com", "u", "p").ok());
  EXPECT_EQ(statOf(stateDir + "/basicauth/example.com.htpasswd").st_gid, *fallback);
}

}  // namespace
}  // namespace vesk::agent
