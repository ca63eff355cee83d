// Start-up, flags, messages and the API core, seen from outside the process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>

#include "e2e/support/box.h"

namespace vesk::e2e {
namespace {

// Adds nothing to BoxTest; each test starts the agent binary itself with chosen flags and
// environment.
class StartupTest : public BoxTest {};

// Gives a shell-style code: the exit code, or 128 plus the signal, so SIGKILL gives 137; a timeout
// (nullopt) gives -1, which matches no expected code.
int exitCode(std::optional<int> status) {
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// The fatal line: a local date-time prefix, the message, a newline.
void expectFatal(Agent& agent, const std::string& message) {
  EXPECT_EQ(exitCode(agent.waitExit()), 1);
  std::string out = agent.output();
  std::smatch m;
  // The whole output must be that one line; the text after the date-time is captured and compared
  // exactly.
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)")))
      << out;
  EXPECT_EQ(m[1].str(), message);
}

TEST_F(StartupTest, VersionNeedsNoToken) {
  Agent agent = Agent::start({"-version"});
  EXPECT_EQ(exitCode(agent.waitExit()), 0);
  // The version prints and exits 0 with no token configured.
  EXPECT_EQ(agent.output(), "vesk-agent 0.14.1\n");
}

TEST_F(StartupTest, FatalMessages) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  std::vector<Case> cases = {
      {{}, {}, "VESK_AGENT_TOKEN or -token is required"},
      {{"-token", "   "}, {}, "agent token is required"},
      {{"-listen", "127.0.0.1"}, {{"VESK_AGENT_TOKEN", "t"}},
       "Agent 监听地址无效: address 127.0.0.1: missing port in address"},
      {{"-listen", ":7700"}, {{"VESK_AGENT_TOKEN", "t"}},
       "检测到 Agent 将监听非回环地址 :7700；默认安全模式只监听 127.0.0.1:7700。"
       "如确认需要远程监听，请设置 VESK_AGENT_ALLOW_REMOTE=1"},
      {{"-listen", " 0.0.0.0:7700 "}, {{"VESK_AGENT_TOKEN", "t"}},
       "检测到 Agent 将监听非回环地址  0.0.0.0:7700 ；默认安全模式只监听 127.0.0.1:7700。"
       "如确认需要远程监听，请设置 VESK_AGENT_ALLOW_REMOTE=1"},
      // An explicit false beats a true environment value.
      {{"-allow-remote=false", "-listen", "[::]:7700"},
       {{"VESK_AGENT_TOKEN", "t"}, {"VESK_AGENT_ALLOW_REMOTE", "yes"}},
       "检测到 Agent 将监听非回环地址 [::]:7700；默认安全模式只监听 127.0.0.1:7700。"
       "如确认需要远程监听，请设置 VESK_AGENT_ALLOW_REMOTE=1"},
      {{"-data-dir", "/proc/nope/data"}, {{"VESK_AGENT_TOKEN", "t"}},
       "create agent directory: mkdir /proc/nope: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Agent agent = Agent::start(c.args, c.env);
    expectFatal(agent, c.message);
  }
}

TEST_F(StartupTest, PortTakenIsFatal) {
  Agent first = Agent::start({"-token", kToken});
  ASSERT_TRUE(first.waitReady());
  Agent second = Agent::start({"-token", kToken});
  expectFatal(second, "listen tcp 127.0.0.1:7700: bind: Address already in use");
}

TEST_F(StartupTest, FlagSyntax) {
  // -h prints usage and succeeds; an unknown flag prints usage and fails 2.
  Agent help = Agent::start({"-h"});
  EXPECT_EQ(exitCode(help.waitExit()), 0);
  // The usage text lists each flag indented by two spaces, followed by its type.
  EXPECT_NE(help.output().find("  -nginx-conf-dir string\n"), std::string::npos) << help.output();
  Agent unknown = Agent::start({"--no-such-flag"});
  EXPECT_EQ(exitCode(unknown.waitExit()), 2);
  // rfind with position 0 is a prefix test: the error line comes first, then the usage text.
  EXPECT_EQ(unknown.output().rfind("flag provided but not defined: -no-such-flag\nUsage of ", 0), 0u);

  // "--name=value", a bool alone, and parsing that stops at a non-flag.
  Agent agent = Agent::start({"--listen=127.0.0.1:7711", "-allow-remote", "-token", kToken,
                              "stray", "-token", "other"});
  // Parsing stops at "stray", so the later "-token other" is not read as a flag and the first
  // token stays; "-allow-remote" alone means true.
  ASSERT_TRUE(agent.waitReady()) << agent.output();
  EXPECT_EQ(agent.get("/api/v1/ping").status, 200);
}

TEST_F(StartupTest, RemoteListeningAllowedByEnvironment) {
  // Accepted values are trimmed and matched in any case.
  for (std::string value : {" TRUE ", "Yes", "on", "1"}) {
    SCOPED_TRACE(value);
    Agent agent = Agent::start({"-listen", "0.0.0.0:7701"},
                               {{"VESK_AGENT_TOKEN", kToken}, {"VESK_AGENT_ALLOW_REMOTE", value}});
    ASSERT_TRUE(agent.waitReady()) << agent.output();
  }
  // "y" and "2" are refused like "0" and "false", so the agent exits 1 on the remote address.
  for (std::string value : {"0", "false", "y", "2"}) {
    SCOPED_TRACE(value);
    Agent agent = Agent::start({"-listen", "0.0.0.0:7701"},
                               {{"VESK_AGENT_TOKEN", kToken}, {"VESK_AGENT_ALLOW_REMOTE", value}});
    EXPECT_EQ(exitCode(agent.waitExit()), 1);
  }
}

TEST_F(StartupTest, LoopbackHostsAndBlankListen) {
  // Any 127.x.x.x address counts as loopback, as do localhost in any case and [::1]; each start
  // gets its own port.
  for (std::string listen : {"localhost:7702", "LOCALHOST:7703", "[::1]:7704", "127.1.2.3:7705"}) {
    SCOPED_TRACE(listen);
    Agent agent = Agent::start({"-listen", listen, "-token", kToken});
    ASSERT_TRUE(agent.waitReady()) << agent.output();
    EXPECT_EQ(agent.get("/api/v1/ping").status, 200);
  }
  Agent blank = Agent::start({"-listen", "   ", "-token", kToken});
  ASSERT_TRUE(blank.waitReady()) << blank.output();  // falls back to 127.0.0.1:7700
  // The request names the fallback address explicitly instead of going through the Agent's
  // helpers.
  EXPECT_EQ(httpRequest({"GET", "http://127.0.0.1:7700/api/v1/ping", "",
                         {std::string("Authorization: Bearer ") + kToken}})
                .status,
            200);
}

TEST_F(StartupTest, DirectoriesCreatedOnlyWhenConfigured) {
  ::umask(077);
  // The agent inherits umask 077, under which a plain mkdir with 0750 would give 0700; finding
  // 0750 shows the agent sets the mode itself.
  Agent agent = Agent::start({"-token", kToken, "-data-dir", "/var/lib/vesk-test/data",
                              "-certs-dir", "/var/lib/vesk-test/certs"});
  ::umask(022);
  ASSERT_TRUE(agent.waitReady()) << agent.output();
  struct stat st {};
  ASSERT_EQ(::stat("/var/lib/vesk-test/data", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat("/var/lib/vesk-test/certs", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Stopped before the next start, which would otherwise find 7700 taken.
  agent.signal(SIGTERM);
  agent.waitExit();

  // A configured nginx directory is created; an existing one keeps its mode.
  ::mkdir("/etc/nginx/kept", 0711);
  ::chmod("/etc/nginx/kept", 0711);
  Agent configured = Agent::start({"-token", kToken, "-nginx-conf-dir", "/etc/nginx/managed/x"});
  ASSERT_TRUE(configured.waitReady()) << configured.output();
  ASSERT_EQ(::stat("/etc/nginx/managed/x", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  configured.signal(SIGTERM);
  configured.waitExit();
  // The chmod above made the directory exactly 0711, and the agent must leave an existing
  // directory's mode unchanged.
  Agent kept = Agent::start({"-token", kToken, "-nginx-conf-dir", "/etc/nginx/kept"});
  ASSERT_TRUE(kept.waitReady()) << kept.output();
  ASSERT_EQ(::stat("/etc/nginx/kept", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(StartupTest, SigtermAndSigintExitZeroQuietly) {
  for (int sig : {SIGTERM, SIGINT}) {
    Agent agent = Agent::start({"-token", kToken});
    ASSERT_TRUE(agent.waitReady()) << agent.output();
    agent.signal(sig);
    EXPECT_EQ(exitCode(agent.waitExit()), 0);
    // Shutdown by either signal prints nothing at all.
    EXPECT_EQ(agent.output(), "");
  }
}

TEST_F(StartupTest, PingAndAuthentication) {
  Agent agent = Agent::start({"-token", kToken});
  ASSERT_TRUE(agent.waitReady()) << agent.output();
  HttpResult ok = agent.get("/api/v1/ping");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true,\"service\":\"vesk-agent\"}\n");
  EXPECT_EQ(ok.headers["content-type"], "application/json; charset=utf-8");

  std::string token = kToken;
  std::string lastByte = token;
  // Flipping the low bit of the last byte gives a token of the same length that differs in one
  // byte only.
  lastByte.back() ^= 1;
  struct Case {
    std::string header;
    long status;
  };
  // The scheme matches in any case and spaces around the token are tolerated, but a changed,
  // longer, missing or differently-schemed token is refused.
  std::vector<Case> cases = {
      {"Authorization: Bearer " + token, 200},
      {"Authorization: bEARER    " + token + "   ", 200},
      {"Authorization: Bearer " + lastByte, 401},
      {"Authorization: Bearer " + token + "x", 401},
      {"Authorization: Basic " + token, 401},
      {"Authorization: Bearer", 401},
      {"Authorization: Bearer ", 401},
      {"Authorization:" + token, 401},
      {"", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    HttpCall call{"GET", agent.baseUrl() + "/api/v1/ping"};
    if (!c.header.empty()) call.headers.push_back(c.header);
    HttpResult r = httpRequest(call);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
      // A 401 carries no WWW-Authenticate challenge.
      EXPECT_EQ(r.headers.count("www-authenticate"), 0u);
    }
  }
}

TEST_F(StartupTest, RoutingWithoutToken) {
  Agent agent = Agent::start({"-token", kToken});
  ASSERT_TRUE(agent.waitReady()) << agent.output();
  // No token is sent: an unknown path gets 404 before any authentication.
  HttpResult missing = agent.get("/api/v1/nope", std::nullopt);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers["content-type"], "text/plain; charset=utf-8");
  // Paths are neither cleaned nor redirected; curl sends them exactly as written.
  for (std::string path : {"/api/v1/ping/", "/api/v1//ping", "/api/v1/./ping", "/api/v2/../v1/ping"}) {
    EXPECT_EQ(agent.get(path, std::nullopt).status, 404) << path;
  }

  HttpResult wrongMethod = agent.send("POST", "/api/v1/ping", "", std::nullopt);
  // 405 also comes before authentication and lists the allowed methods.
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, "Method Not Allowed\n");
  EXPECT_EQ(wrongMethod.headers["allow"], "GET, HEAD");

  HttpCall head{"HEAD", agent.baseUrl() + "/api/v1/ping", "",
                {std::string("Authorization: Bearer ") + kToken}};
  HttpResult headResult = httpRequest(head);
  EXPECT_EQ(headResult.status, 200);
  EXPECT_EQ(headResult.body, "");
  // HEAD reports the GET body's length: {"ok":true,"service":"vesk-agent"} plus its newline is 35
  // bytes.
  EXPECT_EQ(headResult.headers["content-length"], "35");
  // Segments are decoded after the split.
  EXPECT_EQ(agent.get("/api/v1/p%69ng").status, 200);
}

}  // namespace
}  // namespace vesk::e2e
