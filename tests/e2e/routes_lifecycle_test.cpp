// The life of a route with the real nginx: a rejected deployment, the
// listing, versions and rollback, deletion, and stray copies.
#include <regex>

#include "base/strings.h"
#include "e2e/support/box.h"
#include "e2e/support/sites.h"

namespace vesk::e2e {
namespace {

using nlohmann::json;

class RouteLifecycleTest : public SiteTest {
 protected:
  std::string errorOf(const HttpResult& r) { return parseJson(r.body).value("error", ""); }
};

TEST_F(RouteLifecycleTest, RejectedDeploymentKeepsThePreviousSite) {
  // The working site has a rate limit; the rejected request drops it. The
  // limits must come back with the site file, or the restored file would
  // name a zone that nothing declares.
  HttpResult put = deploy(
      {{"domain", "keep.test"}, {"upstream", kUpstream}, {"rate_limit_rate", 50}, {"rate_limit_burst", 20}});
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string working = readFile(routeFile("keep.test"));
  const std::string limits = readFile(std::string(kConfD) + "/veskagent-limits.conf");
  const std::string limitState = readFile("/var/lib/vesk-agent/route-limits.json");
  EXPECT_TRUE(contains(limitState, "\"keep.test\"")) << limitState;
  ASSERT_TRUE(fromUpstream(visitExpecting("keep.test", 200)));

  writeFile(kCallLog, "");
  put = deploy({{"domain", "keep.test"},
                {"upstream", kUpstream},
                {"tls", true},
                {"cert_dir", "/etc/nginx/no-such-certs"}});
  EXPECT_EQ(put.status, 502);
  EXPECT_TRUE(startsWith(errorOf(put), "nginx config rejected: ")) << put.body;
  EXPECT_TRUE(contains(errorOf(put), "/etc/nginx/no-such-certs/fullchain.pem")) << put.body;
  EXPECT_EQ(readFile(routeFile("keep.test")), working);
  std::vector<std::string> history = snapshots("keep.test");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(readFile(historyDir("keep.test") + "/" + history[0]), working);
  EXPECT_EQ(reloadCount(), 0u);
  EXPECT_EQ(readFile(std::string(kConfD) + "/veskagent-limits.conf"), limits);
  EXPECT_EQ(readFile("/var/lib/vesk-agent/route-limits.json"), limitState);
  std::string out;
  EXPECT_TRUE(nginxAccepts(&out)) << out;
  EXPECT_TRUE(fromUpstream(visit("keep.test")));

  // A new domain that nginx rejects leaves no route file, and a generated
  // password that nobody saw is not kept.
  put = deploy({{"domain", "new.test"},
                {"upstream", kUpstream},
                {"tls", true},
                {"cert_dir", "/etc/nginx/no-such-certs"},
                {"basic_auth_user", "admin"}});
  EXPECT_EQ(put.status, 502);
  EXPECT_TRUE(startsWith(errorOf(put), "nginx config rejected: ")) << put.body;
  EXPECT_FALSE(exists(routeFile("new.test")));
  EXPECT_FALSE(exists("/var/lib/vesk-agent/basicauth/new.test.htpasswd"));
  EXPECT_TRUE(nginxAccepts(&out)) << out;
  EXPECT_EQ(reloadCount(), 0u);

  // The listing: nginx loads the route file.
  HttpResult list = agent.get("/api/v1/routes");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[{\"domain\":\"keep.test\",\"file_exists\":true,\"syntax_ok\":true,\"loaded\":true}]\n");

  // A reload that fails (nginx is not running) fails the first deployment
  // too: the password it generated is not kept.
  stopNginx();
  put = deploy({{"domain", "reload.test"}, {"upstream", kUpstream}, {"basic_auth_user", "admin"}});
  EXPECT_EQ(put.status, 502) << put.body;
  EXPECT_EQ(parseJson(put.body).count("basic_auth_password"), 0u) << put.body;
  EXPECT_FALSE(exists("/var/lib/vesk-agent/basicauth/reload.test.htpasswd"));
  run({"rm", "-f", routeFile("reload.test")});

  // A configuration that nginx rejects: nothing counts as loaded.
  writeFile(std::string(kConfD) + "/broken.conf", "oops;\n");
  list = agent.get("/api/v1/routes");
  EXPECT_EQ(list.body, "[{\"domain\":\"keep.test\",\"file_exists\":true,\"syntax_ok\":false,\"loaded\":false}]\n");
}

TEST_F(RouteLifecycleTest, VersionsAndRollback) {
  // Three versions that a visitor can tell apart by the upstream path.
  const std::string certs = "/etc/ssl/vesk-e2e/ver.test";
  makeCertificate("ver.test", certs);
  json v1 = {{"domain", "ver.test"}, {"upstream", "127.0.0.1:8081/one/"}};
  json v2 = {{"domain", "ver.test"}, {"upstream", "127.0.0.1:8081/two/"}, {"tls", true}, {"cert_dir", certs}};
  json v3 = {{"domain", "ver.test"}, {"upstream", "127.0.0.1:8081/three/"}};
  std::vector<std::string> contents;
  for (const json& v : {v1, v2, v3}) {
    HttpResult put = deploy(v);
    ASSERT_EQ(put.status, 200) << put.body;
    contents.push_back(readFile(routeFile("ver.test")));
  }
  // The visitor sees the version in force (once nginx has loaded it).
  auto served = [](const std::string& prefix) {
    return visitUntil("ver.test", [&](const HttpResult& r) { return startsWith(r.body, prefix); },
                      {.path = "/x"})
        .body;
  };
  EXPECT_EQ(served("upstream path=/three/").substr(0, 22), "upstream path=/three/x");

  // The list: current content, snapshots newest first.
  HttpResult listed = agent.get("/api/v1/routes/%20VER.test/versions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  json versions = parseJson(listed.body);
  EXPECT_EQ(versions["domain"], "ver.test");
  EXPECT_EQ(versions["content"], contents[2]);
  ASSERT_EQ(versions["versions"].size(), 2u) << listed.body;
  std::regex createdAt(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");
  std::vector<std::string> names;
  for (size_t i = 0; i < 2; ++i) {
    const json& entry = versions["versions"][i];
    names.push_back(entry.value("name", ""));
    EXPECT_EQ(entry.value("size", int64_t{-1}), static_cast<int64_t>(contents[1 - i].size()));
    EXPECT_TRUE(std::regex_match(entry.value("created_at", ""), createdAt)) << entry.dump();
  }
  // Entries keep their field order.
  EXPECT_TRUE(std::regex_search(
      listed.body, std::regex(R"re("versions":\[\{"name":"[^"]+","size":\d+,"created_at":"[^"]+"\},\{)re")))
      << listed.body;

  // Reading one.
  HttpResult one = agent.get("/api/v1/routes/ver.test/versions/" + names[1]);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, json({{"content", contents[0]}, {"domain", "ver.test"}, {"name", names[1]}}).dump() + "\n");
  HttpResult missing = agent.get("/api/v1/routes/ver.test/versions/20000101T000000.000-zzzz.conf");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), "版本不存在");
  HttpResult slash = agent.get("/api/v1/routes/ver.test/versions/..%2Fvesk-ver.test.conf");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(errorOf(slash), "版本名无效");

  // Rolling back to the first version: the visitor sees it, and the
  // replaced content becomes the newest snapshot.
  writeFile(kCallLog, "");
  HttpResult rollback = agent.send("POST", "/api/v1/routes/ver.test/versions/" + names[1] + "/rollback", "");
  EXPECT_EQ(rollback.status, 200);
  EXPECT_EQ(rollback.body, "{\"domain\":\"ver.test\",\"name\":\"" + names[1] + "\",\"ok\":true}\n");
  EXPECT_EQ(readFile(routeFile("ver.test")), contents[0]);
  EXPECT_EQ(reloadCount(), 1u);
  EXPECT_EQ(served("upstream path=/one/").substr(0, 20), "upstream path=/one/x");
  std::vector<std::string> history = snapshots("ver.test");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(readFile(historyDir("ver.test") + "/" + history.back()), contents[2]);

  // A snapshot that nginx now rejects (its certificate is gone): the
  // current file stays, nothing is reloaded.
  run({"rm", "-rf", certs});
  writeFile(kCallLog, "");
  rollback = agent.send("POST", "/api/v1/routes/ver.test/versions/" + names[0] + "/rollback", "");
  EXPECT_EQ(rollback.status, 502);
  EXPECT_TRUE(startsWith(errorOf(rollback), "nginx config rejected: ")) << rollback.body;
  EXPECT_EQ(readFile(routeFile("ver.test")), contents[0]);
  EXPECT_EQ(reloadCount(), 0u);
  std::string out;
  EXPECT_TRUE(nginxAccepts(&out)) << out;

  // The file itself.
  HttpResult conf = agent.get("/api/v1/routes/VER.TEST/conf");
  EXPECT_EQ(conf.body, json({{"content", contents[0]}, {"domain", "ver.test"}}).dump() + "\n");

  // Deletion takes the file and its history; the site is gone for visitors.
  HttpResult deleted = agent.send("DELETE", "/api/v1/routes/ver.test", "");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"domain\":\"ver.test\",\"ok\":true}\n");
  EXPECT_FALSE(exists(routeFile("ver.test")));
  EXPECT_FALSE(exists(historyDir("ver.test")));
  HttpResult gone = visitUntil("ver.test", [](const HttpResult& r) { return r.status != 0 && !fromUpstream(r); });
  EXPECT_FALSE(fromUpstream(gone)) << gone.body;
  EXPECT_EQ(agent.get("/api/v1/routes/ver.test/versions").status, 404);
  EXPECT_EQ(errorOf(agent.get("/api/v1/routes/ver.test/versions")), "该域名尚未部署反代");
  EXPECT_EQ(errorOf(agent.get("/api/v1/routes/ver.test/versions/" + names[0])), "版本不存在");
  EXPECT_EQ(errorOf(agent.get("/api/v1/routes/ver.test/conf")), "该域名尚未部署反代");
  EXPECT_EQ(agent.get("/api/v1/routes").body, "[]\n");

  // Deleting what was never deployed still succeeds.
  EXPECT_EQ(agent.send("DELETE", "/api/v1/routes/never.test", "").body,
            "{\"domain\":\"never.test\",\"ok\":true}\n");
}

TEST_F(RouteLifecycleTest, StrayManagedCopyInAnotherLoadedDirectoryIsRemoved) {
  // Copies of the route that nginx loads from sites-enabled: the agent's
  // own goes at the next deployment, a foreign one and another domain's
  // stay.
  auto site = [](const std::string& header, const std::string& domain) {
    return header + "server {\n    listen 8089;\n    server_name " + domain + ";\n    return 204;\n}\n";
  };
  const std::string stray = "/etc/nginx/sites-enabled/vesk-stray.test.conf";
  const std::string other = "/etc/nginx/sites-enabled/vesk-other.test.conf";
  writeFile(stray, site(kManagedHeader, "stray.test"));
  writeFile(other, site(kManagedHeader, "other.test"));
  std::string out;
  ASSERT_TRUE(nginxAccepts(&out)) << out;

  HttpResult put = deploy({{"domain", "stray.test"}, {"upstream", kUpstream}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_FALSE(exists(stray));
  EXPECT_TRUE(exists(other));
  EXPECT_TRUE(exists(routeFile("stray.test")));
  EXPECT_TRUE(fromUpstream(visitExpecting("stray.test", 200)));

  writeFile(stray, site("# hand-written\n", "stray.test"));
  put = deploy({{"domain", "stray.test"}, {"upstream", kUpstream}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(readFile(stray), site("# hand-written\n", "stray.test"));
}

}  // namespace
}  // namespace vesk::e2e
