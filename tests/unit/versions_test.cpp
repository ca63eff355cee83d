// A route's versions over the handlers: listing, reading and rolling back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/json.h"
#include "agent/routes.h"
#include "unit/route_handlers_fixture.h"

namespace vesk::agent {
namespace {

using ::testing::MatchesRegex;

// Tests the route version handlers by deploying a.com repeatedly through the fixture's put, then
// calling the Server's list, read and rollback methods directly with query parameters. Each deploy
// after the first keeps the replaced file as a snapshot, so n deploys leave n-1 snapshots. The
// fixture's reloads counter, rejectWith and reloadFailure carry over between calls, so each test
// sets them before the step they govern and the order of steps matters.
class VersionsTest : public testing_support::RouteHandlersFixture {
 protected:
  // Deploys a.com with each upstream in turn; returns the file contents.
  std::vector<std::string> deployVersions(const std::vector<std::string>& upstreams) {
    // Captured after each put, so entry i is the route file as deployed with upstreams[i]; a
    // missing file reads as an empty string.
    std::vector<std::string> contents;
    for (const std::string& upstream : upstreams) {
      EXPECT_EQ(put(R"({"domain":"a.com","upstream":")" + upstream + "\"}").status, 200);
      contents.push_back(readText(routeFile("a.com")).value_or(""));
    }
    return contents;
  }
  platform::HttpResponse list(const std::string& domain) {
    return call(&Server::routeVersions, "GET", "", {{"domain", domain}});
  }
  platform::HttpResponse read(const std::string& domain, const std::string& name) {
    return call(&Server::routeVersion, "GET", "", {{"domain", domain}, {"name", name}});
  }
  platform::HttpResponse rollback(const std::string& domain, const std::string& name) {
    return call(&Server::rollbackRoute, "POST", "", {{"domain", domain}, {"name", name}});
  }
};

TEST_F(VersionsTest, ListNewestFirst) {
  std::vector<std::string> contents = deployVersions({"x:1"});
  // Padding and upper case are accepted; the reply names the domain as "a.com".
  platform::HttpResponse w = list(" A.COM ");
  EXPECT_EQ(w.status, 200);
  // A single deploy has no snapshot yet, and versions is encoded as an empty array rather than
  // being left out.
  EXPECT_EQ(w.body, encodeJSON(Json{{"content", contents[0]}, {"domain", "a.com"}, {"versions", Json::array()}}));

  // Deploying x:2 keeps the x:1 file as a snapshot, and deploying x:3 keeps the x:2 file, so
  // contents[0] is now the x:2 file and contents[1] is the live file.
  contents = deployVersions({"x:2", "x:3"});
  w = list("a.com");
  Json reply = Json::parse(w.body);
  EXPECT_EQ(reply["content"], contents[1]);
  ASSERT_EQ(reply["versions"].size(), 2u);
  std::vector<std::string> names = snapshots("a.com");
  // snapshots lists oldest first while the reply lists newest first, so the two orders are
  // reversed.
  EXPECT_EQ(reply["versions"][0]["name"], names[1]);
  EXPECT_EQ(reply["versions"][1]["name"], names[0]);
  EXPECT_EQ(reply["versions"][0]["size"], contents[0].size());
  EXPECT_THAT(reply["versions"][0]["created_at"].get<std::string>(),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})?Z)"));
  // Entries keep their field order.
  EXPECT_THAT(w.body, ::testing::ContainsRegex(R"("versions":\[\{"name":"[^"]+","size":[0-9]+,"created_at":")"));
}

TEST_F(VersionsTest, Refusals) {
  deployVersions({"x:1", "x:2"});
  // The oldest a.com snapshot name is reused under b.com to make history with no route file.
  const std::string name = snapshots("a.com").at(0);
  // Snapshots without a route file: the route is not deployed.
  writeText(historyDir("b.com") + "/" + name, "old\n");

  struct Case {
    std::string handler;
    std::string domain, name;
    int status;
    std::string message;
  };
  // Domain checks come first with 400; a name with a slash or dots, or an empty name, gets the
  // bad-name 404; a well-formed but absent name gets the not-found 404.
  const std::vector<Case> cases = {
      {"list", "a..com", "", 400, "invalid domain"},
      {"read", "", name, 400, "invalid domain"},
      {"rollback", "a/b.com", name, 400, "invalid domain"},
      {"list", "b.com", "", 404, "该域名尚未部署反代"},
      {"list", "c.com", "", 404, "该域名尚未部署反代"},
      {"read", "a.com", "../vesk-a.com.conf", 404, "版本名无效"},
      {"read", "a.com", "", 404, "版本名无效"},
      {"read", "a.com", "..", 404, "版本名无效"},
      {"rollback", "a.com", "a/", 404, "版本名无效"},
      {"read", "a.com", "20000101T000000.000-abcd.conf", 404, "版本不存在"},
      {"rollback", "a.com", "20000101T000000.000-abcd.conf", 404, "版本不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler + " " + c.domain + " " + c.name);
    platform::HttpResponse w = c.handler == "list" ? list(c.domain)
                               : c.handler == "read" ? read(c.domain, c.name)
                                                     : rollback(c.domain, c.name);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, errorReply(c.message));
  }

  // Snapshots of a removed route file can still be read.
  EXPECT_EQ(read("b.com", name).body, encodeJSON(Json{{"content", "old\n"}, {"domain", "b.com"}, {"name", name}}));

  // Deleting the route takes its history.
  ASSERT_EQ(call(&Server::deleteRoute, "DELETE", "", {{"domain", "a.com"}}).status, 200);
  // The name is still well formed, so the not-found message shows the history went with the route.
  EXPECT_EQ(read("a.com", name).body, errorReply("版本不存在"));

  // While the managed directory is unknown nothing exists, and names are
  // still checked first.
  server = makeHandlerServer("", nginx.bin);
  EXPECT_EQ(list("a.com").body, errorReply("该域名尚未部署反代"));
  EXPECT_EQ(read("a.com", name).body, errorReply("版本不存在"));
  // The name check still runs before the existence check.
  EXPECT_EQ(rollback("a.com", "x/y").body, errorReply("版本名无效"));
}

TEST_F(VersionsTest, ReadAndRollBack) {
  std::vector<std::string> contents = deployVersions({"x:1", "x:2", "x:3"});
  std::vector<std::string> names = snapshots("a.com");  // oldest first
  ASSERT_EQ(names.size(), 2u);

  platform::HttpResponse w = read("a.com", names[0]);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, encodeJSON(Json{{"content", contents[0]}, {"domain", "a.com"}, {"name", names[0]}}));

  // Reset so the check below counts only this rollback's reload.
  reloads = 0;
  w = rollback("A.com", names[0]);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"domain\":\"a.com\",\"name\":\"" + names[0] + "\",\"ok\":true}\n");
  EXPECT_EQ(readText(routeFile("a.com")), contents[0]);
  EXPECT_EQ(reloads, 1);
  std::vector<std::string> after = snapshots("a.com");
  ASSERT_EQ(after.size(), 3u);
  // Rolling back snapshots the replaced x:3 file, giving three entries.
  EXPECT_EQ(readText(historyDir("a.com") + "/" + after.back()), contents[2]);

  // The same content deployed again becomes the newest snapshot as well;
  // a rollback from a file that equals its newest snapshot adds none.
  deployVersions({"x:1"});
  ASSERT_EQ(snapshots("a.com").size(), 4u);
  w = rollback("a.com", names[1]);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(readText(routeFile("a.com")), contents[1]);
  EXPECT_EQ(snapshots("a.com").size(), 4u);

  // A snapshot that nginx now rejects leaves the current file in place.
  rejectWith = "nginx: [emerg] cannot load certificate";
  reloads = 0;
  w = rollback("a.com", names[0]);
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, errorReply("nginx config rejected: nginx: [emerg] cannot load certificate"));
  EXPECT_EQ(readText(routeFile("a.com")), contents[1]);
  EXPECT_EQ(reloads, 0);

  // A failed reload: the file holds the snapshot nginx accepted.
  rejectWith.clear();
  // Here the check passes and the file is written before the reload fails, so the x:1 snapshot
  // stays in place.
  reloadFailure = "nginx: [error] invalid PID number";
  w = rollback("a.com", names[0]);
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, errorReply("nginx: [error] invalid PID number"));
  EXPECT_EQ(readText(routeFile("a.com")), contents[0]);
}

// Entries keep their input order, not sorted by name or time, and an empty input still encodes as
// "[]". The time with 42 ms prints with a three-digit fraction, and the whole second prints with
// none.
TEST(MapRouteVersionsTest, KeepsOrderAndIsNeverNull) {
  EXPECT_EQ(encodeJSON(routeVersionsJSON(mapRouteVersions({}))), "[]\n");
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709648103)) +
           std::chrono::milliseconds(42);
  std::vector<fsutil::VersionEntry> entries = {{"b.conf", 7, t}, {"a.conf", 0, t - std::chrono::milliseconds(42)}};
  EXPECT_EQ(encodeJSON(routeVersionsJSON(mapRouteVersions(entries))),
            "[{\"name\":\"b.conf\",\"size\":7,\"created_at\":\"2024-03-05T14:15:03.042Z\"},"
            "{\"name\":\"a.conf\",\"size\":0,\"created_at\":\"2024-03-05T14:15:03Z\"}]\n");
}

}  // namespace
}  // namespace vesk::agent
