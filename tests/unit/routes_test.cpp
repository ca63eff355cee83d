// Deploying, listing, reading and deleting routes through the handlers, with
// a counted fake for nginx's test and reload; the local vhost probe against
// a one-connection HTTP server.
#include "agent/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "unit/route_handlers_fixture.h"

namespace vesk::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class RouteHandlersTest : public testing_support::RouteHandlersFixture {};

TEST_F(RouteHandlersTest, DeployNormalisesTheDomainAndReadsBack) {
  platform::HttpResponse w = put(R"({"domain":"  Example.COM ","upstream":"127.0.0.1:8080"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"domain\":\"example.com\",\"ok\":true,\"websocket\":false}\n");
  const std::string file = routeFile("example.com");
  std::optional<std::string> content = readText(file);
  ASSERT_TRUE(content);
  EXPECT_THAT(*content, StartsWith("# Managed by vesk-agent. Do not edit.\nserver {\n"));
  EXPECT_THAT(*content, HasSubstr("    server_name example.com;\n"));
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(validations, 1);
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(readText(limitsState()), "{}");
  EXPECT_TRUE(snapshots("example.com").empty());

  w = call(&Server::routeConf, "GET", "", {{"domain", " EXAMPLE.com"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, encodeJSON(Json{{"content", *content}, {"domain", "example.com"}}));

  // A second deployment keeps the first content as a snapshot.
  w = put(R"({"domain":"example.com","upstream":"127.0.0.1:9090","websocket":true})");
  EXPECT_EQ(w.body, "{\"domain\":\"example.com\",\"ok\":true,\"websocket\":true}\n");
  ASSERT_EQ(snapshots("example.com").size(), 1u);
  EXPECT_EQ(readText(historyDir("example.com") + "/" + snapshots("example.com")[0]), content);
}

TEST_F(RouteHandlersTest, DeployRefusals) {
  const std::string missingNginx =
      "VPS 未安装 Nginx（或不在常见路径）：请先安装（apt install nginx / yum install nginx），或在"
      "「公网反代」页点「一键安装 Nginx」后再部署";
  const std::string chinaFirst =
      "启用「仅中国大陆 IP」前需先同步中国 IP 段（请在公网反代页触发同步后重试）";
  struct Case {
    std::string name;
    std::string body;
    bool tooLarge = false;
    bool noNginx = false;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", "", false, false, 400, "invalid JSON"},
      {"malformed", "{\"domain\":", false, false, 400, "invalid JSON"},
      {"wrong type", R"({"domain":"a.com","upstream":"x:1","tls":"yes"})", false, false, 400, "invalid JSON"},
      {"over the cap", R"({"domain":"a.com","upstream":"x:1"})", true, false, 400, "invalid JSON"},
      {"bad domain", R"({"domain":"a..com","upstream":"x:1"})", false, false, 400, "invalid domain"},
      {"no upstream", R"({"domain":"a.com"})", false, false, 400, "invalid upstream"},
      {"no nginx", R"({"domain":"a.com","upstream":"x:1"})", false, true, 502, missingNginx},
      {"china first", R"({"domain":"a.com","upstream":"x:1","china_only":true})", false, false, 502,
       chinaFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = makeHandlerServer(confDir, c.noNginx ? root + "/no/nginx" : nginx.bin);
    platform::HttpResponse w = call(&Server::putRoute, "PUT", c.body, {}, c.tooLarge);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, errorReply(c.message));
    EXPECT_EQ(w.headers, (decltype(w.headers){{"Content-Type", "application/json; charset=utf-8"}}));
    EXPECT_FALSE(exists(routeFile("a.com")));
    EXPECT_FALSE(exists(limitsState()));
  }
  EXPECT_EQ(validations + reloads, 0);
}

TEST_F(RouteHandlersTest, GeneratedPasswordIsShownOnceAndKept) {
  const std::string body = R"({"domain":"a.com","upstream":"x:1","basic_auth_user":" admin "})";
  platform::HttpResponse w = put(body);
  ASSERT_EQ(w.status, 200) << w.body;
  Json reply = Json::parse(w.body);
  EXPECT_EQ(reply["basic_auth_user"], "admin");
  EXPECT_THAT(reply["basic_auth_password"].get<std::string>(), MatchesRegex("[0-9a-f]{16}"));
  std::optional<std::string> credentials = readText(credentialsFile("a.com"));
  ASSERT_TRUE(credentials);
  EXPECT_THAT(*credentials, StartsWith("admin:$apr1$"));

  w = put(body);
  EXPECT_EQ(w.body, "{\"domain\":\"a.com\",\"ok\":true,\"websocket\":false}\n");
  EXPECT_EQ(readText(credentialsFile("a.com")), credentials);
}

TEST_F(RouteHandlersTest, FailedDeploymentDropsTheCredentialsItGenerated) {
  struct Case {
    std::string name;
    std::string password;  // "" lets the deployment generate one
    std::string reject, reloadFail;
    std::string wantMessage;
    bool routeFileStays;
    bool credentialsStay;
  };
  const std::vector<Case> cases = {
      {"rejected", "", "nginx: [emerg] bad", "", "nginx config rejected: nginx: [emerg] bad", false, false},
      {"reload fails", "", "", "nginx: reload failed", "nginx: reload failed", true, false},
      {"given password, rejected", "secret", "nginx: [emerg] bad", "",
       "nginx config rejected: nginx: [emerg] bad", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(confDir);
    std::filesystem::remove_all(stateDir);
    std::filesystem::create_directories(confDir);
    rejectWith = c.reject;
    reloadFailure = c.reloadFail;
    platform::HttpResponse w = put(R"({"domain":"a.com","upstream":"x:1","basic_auth_user":"admin",)"
                                   R"("basic_auth_password":")" + c.password + "\"}");
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.body, errorReply(c.wantMessage));
    EXPECT_EQ(exists(routeFile("a.com")), c.routeFileStays);
    EXPECT_EQ(exists(credentialsFile("a.com")), c.credentialsStay);
  }
}

TEST_F(RouteHandlersTest, RejectionRestoresSiteAndLimitsTogether) {
  // A working route with a rate limit, then a request without limits that
  // nginx rejects: the restored site names its zone, so the include that
  // declares it must come back too.
  ASSERT_EQ(put(R"({"domain":"a.com","upstream":"x:1","rate_limit_rate":10})").status, 200);
  const std::optional<std::string> site = readText(routeFile("a.com"));
  const std::optional<std::string> state = readText(limitsState());
  const std::optional<std::string> include = readText(limitsInclude());
  ASSERT_TRUE(include);
  EXPECT_EQ(state, "{\"a.com\":{\"rate\":10}}");

  rejectWith = "nginx: [emerg] host not found in upstream";
  bool includeGoneDuringTest = false;
  onValidate = [&] { includeGoneDuringTest = !exists(limitsInclude()); };
  reloads = 0;
  platform::HttpResponse w = put(R"({"domain":"a.com","upstream":"y:1"})");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, errorReply("nginx config rejected: nginx: [emerg] host not found in upstream"));
  EXPECT_TRUE(includeGoneDuringTest);  // nginx did test the new limits
  EXPECT_EQ(readText(routeFile("a.com")), site);
  EXPECT_EQ(readText(limitsState()), state);
  EXPECT_EQ(readText(limitsInclude()), include);
  ASSERT_EQ(snapshots("a.com").size(), 1u);
  EXPECT_EQ(readText(historyDir("a.com") + "/" + snapshots("a.com")[0]), site);
  EXPECT_EQ(reloads, 0);

  // A new limited domain that nginx rejects leaves neither its route file
  // nor its limits behind.
  w = put(R"({"domain":"b.com","upstream":"x:1","conn_limit_max":3})");
  EXPECT_EQ(w.status, 502);
  EXPECT_FALSE(exists(routeFile("b.com")));
  EXPECT_EQ(readText(limitsState()), state);
  EXPECT_EQ(readText(limitsInclude()), include);

  // Before any state file existed, none is left.
  std::filesystem::remove(limitsState());
  std::filesystem::remove(limitsInclude());
  EXPECT_EQ(put(R"({"domain":"c.com","upstream":"x:1","rate_limit_rate":1})").status, 502);
  EXPECT_FALSE(exists(limitsState()));
  EXPECT_FALSE(exists(limitsInclude()));
}

TEST_F(RouteHandlersTest, StrayManagedCopiesAreRemoved) {
  const std::string other = root + "/sites-enabled";
  const std::string header = "# Managed by vesk-agent. Do not edit.\nserver {}\n";
  writeText(other + "/vesk-a.com.conf", header);
  writeText(other + "/vesk-b.com.conf", header);  // another domain
  writeText(root + "/foreign/vesk-a.com.conf", "# by hand\nserver {}\n");
  // The route file itself, spelled another way, is never a stray copy.
  writeText(routeFile("a.com"), header);
  nginx.setState("dumped", other + "/vesk-a.com.conf\n" + other + "/vesk-b.com.conf\n" + root +
                               "/foreign/vesk-a.com.conf\n" + confDir + "//vesk-a.com.conf\n");

  ASSERT_EQ(put(R"({"domain":"a.com","upstream":"x:1"})").status, 200);
  EXPECT_FALSE(exists(other + "/vesk-a.com.conf"));
  EXPECT_TRUE(exists(other + "/vesk-b.com.conf"));
  EXPECT_TRUE(exists(root + "/foreign/vesk-a.com.conf"));
  EXPECT_TRUE(exists(routeFile("a.com")));
  ASSERT_EQ(snapshots("a.com").size(), 1u);  // the old file was replaced, not swept
}

TEST_F(RouteHandlersTest, DeployFindsTheManagedDirectoryWhenUnknown) {
  const std::string sites = root + "/conf.d";
  writeText(sites + "/default.conf", "server { server_name _; }\n");
  nginx.setState("http", sites + "\n");

  server = makeHandlerServer("", nginx.bin);
  ASSERT_EQ(put(R"({"domain":"a.com","upstream":"x:1"})").status, 200);
  EXPECT_EQ(server->nginxConfDir(), sites);
  EXPECT_TRUE(exists(sites + "/vesk-a.com.conf"));

  // Detection that fails is the deployment's error.
  nginx.setState("broken", "nginx: [emerg] broken\n");
  server = makeHandlerServer("", nginx.bin);
  platform::HttpResponse w = put(R"({"domain":"b.com","upstream":"x:1"})");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, errorReply("nginx -T 执行失败: exit status 1"));
}

TEST_F(RouteHandlersTest, DeleteRemovesFileHistoryAndLimits) {
  ASSERT_EQ(put(R"({"domain":"a.com","upstream":"x:1","rate_limit_rate":5})").status, 200);
  ASSERT_EQ(put(R"({"domain":"a.com","upstream":"y:1","rate_limit_rate":5})").status, 200);
  ASSERT_TRUE(exists(historyDir("a.com")));
  reloads = 0;

  platform::HttpResponse w = call(&Server::deleteRoute, "DELETE", "", {{"domain", "A.com "}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"domain\":\"a.com\",\"ok\":true}\n");
  EXPECT_FALSE(exists(routeFile("a.com")));
  EXPECT_FALSE(exists(historyDir("a.com")));
  EXPECT_EQ(readText(limitsState()), "{}");
  EXPECT_FALSE(exists(limitsInclude()));
  EXPECT_EQ(reloads, 1);

  // Never deployed: still a reload and a success.
  w = call(&Server::deleteRoute, "DELETE", "", {{"domain", "never.com"}});
  EXPECT_EQ(w.body, "{\"domain\":\"never.com\",\"ok\":true}\n");
  EXPECT_EQ(reloads, 2);

  struct Case {
    std::string domain, stateFile, reloadFail;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a..com", "", "", 400, "invalid domain"},
      {"a.com", "", "nginx: [alert] kill failed", 502, "nginx: [alert] kill failed"},
      {"a.com", "null", "", 502,
       "读取限流状态失败，已保留原文件: 限流状态文件内容为空对象: " + limitsState()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + c.stateFile + c.reloadFail);
    if (!c.stateFile.empty()) writeText(limitsState(), c.stateFile);
    reloadFailure = c.reloadFail;
    w = call(&Server::deleteRoute, "DELETE", "", {{"domain", c.domain}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, errorReply(c.message));
  }
}

TEST_F(RouteHandlersTest, RouteConfRefusals) {
  EXPECT_EQ(call(&Server::routeConf, "GET", "", {{"domain", "a/b"}}).body, errorReply("invalid domain"));
  platform::HttpResponse w = call(&Server::routeConf, "GET", "", {{"domain", "a.com"}});
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, errorReply("该域名尚未部署反代"));
  server = makeHandlerServer("", nginx.bin);  // directory not known yet
  EXPECT_EQ(call(&Server::routeConf, "GET", "", {{"domain", "a.com"}}).status, 404);
}

TEST_F(RouteHandlersTest, ListingShowsNginxState) {
  // Sorted by domain, not by file name ("vesk-a.com.cn.conf" sorts first).
  for (const char* domain : {"a.com", "a.com.cn"}) writeText(routeFile(domain), "server {}\n");
  std::filesystem::create_directories(confDir + "/vesk-dir.conf");  // a directory
  writeText(confDir + "/veskagent-limits.conf", "");
  writeText(confDir + "/other.conf", "");
  EXPECT_THAT(server->routeNames(), ElementsAre("a.com", "a.com.cn"));

  struct Case {
    std::string name;
    std::string loadedDir;  // the directory nginx loads; "" for none
    bool broken;
    std::string want;
  };
  auto item = [](const std::string& d, bool syntax, bool loaded) {
    return "{\"domain\":\"" + d + "\",\"file_exists\":true,\"syntax_ok\":" + (syntax ? "true" : "false") +
           ",\"loaded\":" + (loaded ? "true" : "false") + "}";
  };
  const std::vector<Case> cases = {
      {"loaded", confDir, false, "[" + item("a.com", true, true) + "," + item("a.com.cn", true, true) + "]\n"},
      {"not loaded", "", false, "[" + item("a.com", true, false) + "," + item("a.com.cn", true, false) + "]\n"},
      {"broken", confDir, true, "[" + item("a.com", false, false) + "," + item("a.com.cn", false, false) + "]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nginx.setState("http", c.loadedDir + "\n");
    if (c.broken) nginx.setState("broken", "nginx: [emerg] oops\n");
    platform::HttpResponse w = call(&Server::routes, "GET");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.want);
  }

  // No nginx at all: nothing is known to be valid.
  server = makeHandlerServer(confDir, root + "/no/nginx");
  EXPECT_EQ(call(&Server::routes, "GET").body,
            "[" + item("a.com", false, false) + "," + item("a.com.cn", false, false) + "]\n");
  // Unknown or unreadable directory: an empty list.
  for (const std::string& dir : {std::string(), root + "/missing"}) {
    server = makeHandlerServer(dir, nginx.bin);
    EXPECT_EQ(call(&Server::routes, "GET").body, "[]\n");
    EXPECT_TRUE(server->routeNames().empty());
  }
}

TEST(RouteFilesTest, Helpers) {
  EXPECT_EQ(routeFileDomain("vesk-a.com.conf", false), "a.com");
  EXPECT_EQ(routeFileDomain("vesk-a.com.conf", true), std::nullopt);
  EXPECT_EQ(routeFileDomain("veskagent-china.conf", false), std::nullopt);
  EXPECT_EQ(routeFileDomain("vesk-a.com.conf.bak", false), std::nullopt);
  EXPECT_EQ(routeFileDomain("vesk-.conf", false), "");

  EXPECT_THAT(dumpedConfigFiles("# configuration file /etc/nginx/nginx.conf:\nuser x;\n"
                                "  # configuration file /a/vesk-b.conf: \n# configuration file \n"),
              ElementsAre("/etc/nginx/nginx.conf", "/a/vesk-b.conf"));

  struct Case {
    std::string text;
    std::vector<std::string> needles;
    std::vector<bool> want;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"x /d/vesk-a.conf y", {"/d/vesk-a.conf", "/d/vesk-b.conf"}, {true, false}},
      // One needle is a prefix of another; both are found where they occur.
      {"/d/vesk-a.conf.x.conf", {"/d/vesk-a.conf", "/d/vesk-a.conf.x.conf", "/d/vesk-a.confx"},
       {true, true, false}},
      {"/d/vesk-a.co", {"/d/vesk-a.conf"}, {false}},
      {"ab", {"a", "b", "c"}, {true, true, false}},  // no shared prefix
      {"/d/vesk-a.conf", {"/d/vesk-a.conf", "/d/vesk-a.conf"}, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(occurrencesIn(c.text, c.needles), c.want);
  }
}

TEST_F(RouteHandlersTest, RoutesAreRegisteredWithTheirCaps) {
  platform::HttpRouter route = server->Handler();
  struct Case {
    std::string method, path;
    int64_t cap;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/routes", -1},
      {"PUT", "/api/v1/routes", 32768},
      {"GET", "/api/v1/routes/a.com/conf", -1},
      {"GET", "/api/v1/routes/a.com/versions", -1},
      {"GET", "/api/v1/routes/a.com/versions/x.conf", -1},
      {"POST", "/api/v1/routes/a.com/versions/x.conf/rollback", -1},
      {"PUT", "/api/v1/china-cidr", 16777216},
      {"DELETE", "/api/v1/routes/a.com", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    platform::HttpRequest r;
    r.method = c.method;
    r.path = c.path;
    r.headers = {{"Authorization", "Bearer t"}};
    platform::HttpDispatch d = route(r);
    EXPECT_FALSE(d.reply.has_value());
    EXPECT_TRUE(d.handler);
    EXPECT_EQ(d.bodyCap, c.cap);
    EXPECT_FALSE(d.runInline);
  }
  platform::HttpRequest r;
  r.method = "POST";
  r.path = "/api/v1/routes";
  platform::HttpDispatch d = route(r);
  ASSERT_TRUE(d.reply.has_value());
  EXPECT_EQ(d.reply->status, 405);
}

// ---- the local vhost probe

// Accepts one connection on 127.0.0.1, keeps the request head and answers
// with `response`, then holds the connection open for up to `hold`.
class OneShotHttpServer {
 public:
  OneShotHttpServer(std::string response, std::chrono::milliseconds hold = {})
      : response_(std::move(response)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serve() {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    (void)!::write(conn, response_.data(), response_.size());
    // Hold the connection until the client closes it or `hold` passes.
    timeval limit{static_cast<time_t>(hold_.count() / 1000),
                  static_cast<suseconds_t>(hold_.count() % 1000 * 1000)};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (hold_.count() > 0 && ::read(conn, buf, sizeof buf) > 0) {
    }
    ::close(conn);
  }

  std::string response_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST_F(RouteHandlersTest, ProbeVhost) {
  {
    OneShotHttpServer site("HTTP/1.1 301 Moved Permanently\r\nLocation: https://a.com/\r\n"
                           "Content-Length: 9\r\n\r\n  moved \n");
    vhostProbeResult probe = server->probeVhost(site.port(), "a.com");
    EXPECT_EQ(probe.status, 301);  // not followed
    EXPECT_EQ(probe.snippet, "moved");
    std::string request = site.request();
    EXPECT_THAT(request, StartsWith("GET / HTTP/1.1\r\n"));
    EXPECT_THAT(request, HasSubstr("\r\nHost: a.com\r\n"));
    EXPECT_THAT(request, ::testing::Not(HasSubstr("Accept:")));
    EXPECT_THAT(request, ::testing::Not(HasSubstr("User-Agent:")));
  }
  {
    // A long body whose sender keeps the connection open: the first 200
    // bytes are enough, the probe does not wait for the rest.
    std::string body = "  " + std::string(300, 'x');
    OneShotHttpServer site("HTTP/1.1 404 Not Found\r\nContent-Length: 100000\r\n\r\n" + body,
                           std::chrono::milliseconds(3000));
    auto start = std::chrono::steady_clock::now();
    vhostProbeResult probe = server->probeVhost(site.port(), "a.com");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(probe.status, 404);
    EXPECT_EQ(probe.snippet, std::string(198, 'x'));
  }
  {
    // Nothing listens: status 0 and the error's text.
    int port;
    { OneShotHttpServer closed(""); port = closed.port(); }
    vhostProbeResult probe = server->probeVhost(port, "a.com");
    EXPECT_EQ(probe.status, 0);
    EXPECT_THAT(probe.snippet, StartsWith("GET http://127.0.0.1:" + std::to_string(port) + "/: "));
    EXPECT_GT(probe.snippet.size(), 30u);
  }
}

TEST_F(RouteHandlersTest, DeployReplyCarriesTheProbe) {
  OneShotHttpServer site("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhi\r\n");
  platform::HttpResponse w = put(R"({"domain":"a.com","upstream":"x:1","vhost_port":)" +
                                 std::to_string(site.port()) + "}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"domain\":\"a.com\",\"ok\":true,\"probe_body_snip\":\"hi\",\"probe_notfound\":false,"
            "\"probe_ok\":true,\"probe_status\":200,\"websocket\":false}\n");
}

}  // namespace
}  // namespace vesk::agent
