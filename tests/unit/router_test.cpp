/*
 * Table-driven tests for the agent's request and startup checks: pulling a bearer token from the
 * authorization header, comparing tokens, the listen-address rule, the defaults NewServer fills
 * into its Config, and the Go-style command-line flag parser. Each test feeds one function a list
 * of inputs and checks its exact result or error text.
 */
#include "agent/router.h"

#include <gtest/gtest.h>

#include "agent/server.h"
#include "platform/flags.h"

namespace vesk::agent {
namespace {

// Per the cases: the scheme matches in any case, blanks around the header and after the scheme are
// trimmed, and inner spaces stay in the token. A tab after "Bearer", a missing token or another
// scheme yields "".
TEST(BearerTokenTest, Forms) {
  struct Case {
    std::string header;
    std::string token;
  };
  for (const Case& c : std::vector<Case>{{"Bearer abc", "abc"},
                                         {"  bearer    abc  ", "abc"},
                                         {"BEARER a b", "a b"},
                                         {"Bearer", ""},
                                         {"Bearer ", ""},
                                         {"Bearer\tabc", ""},
                                         {"Basic abc", ""},
                                         {"", ""}}) {
    platform::HttpRequest r;
    // The header name is stored in lowercase, and bearerToken finds it under that name.
    r.headers.emplace_back("authorization", c.header);
    EXPECT_EQ(bearerToken(r), c.token) << c.header;
  }
}

TEST(SecureTokenEqualTest, Comparisons) {
  EXPECT_TRUE(secureTokenEqual("secret", "secret"));
  EXPECT_FALSE(secureTokenEqual("secreu", "secret"));
  // A longer or empty candidate is unequal, so a matching prefix alone is not enough.
  EXPECT_FALSE(secureTokenEqual("secret1", "secret"));
  EXPECT_FALSE(secureTokenEqual("", "secret"));
}

TEST(ListenAddrTest, LoopbackRule) {
  for (std::string addr : {"localhost:7700", "LOCALHOST:1", "[::1]:7700", "127.1.2.3:7700",
                           "[::ffff:127.0.0.1]:80", " 127.0.0.1:7700 "}) {
    // With the second argument false, the result is ok and true for loopback forms, including IPv4
    // 127.x.x.x, bracketed ::1, IPv4-mapped loopback and an address padded with spaces.
    auto r = validateListenAddr(addr, false);
    ASSERT_TRUE(r.ok()) << addr << ": " << r.error().message();
    EXPECT_TRUE(*r) << addr;
  }
  for (std::string addr : {":7700", "0.0.0.0:7700", "[::]:7700", "10.0.0.1:80", "example.com:80"}) {
    // Non-loopback hosts, including an empty host or a wildcard, are an error unless the second
    // argument is true; then the result is ok and false.
    EXPECT_FALSE(validateListenAddr(addr, false).ok()) << addr;
    auto allowed = validateListenAddr(addr, true);
    ASSERT_TRUE(allowed.ok()) << addr;
    EXPECT_FALSE(*allowed) << addr;
  }
  struct Bad {
    std::string addr, message;
  };
  for (const Bad& b : std::vector<Bad>{
           {"127.0.0.1", "Agent 监听地址无效: address 127.0.0.1: missing port in address"},
           {"::1:80", "Agent 监听地址无效: address ::1:80: too many colons in address"},
           {"[::1", "Agent 监听地址无效: address [::1: missing ']' in address"},
           {"[::1]", "Agent 监听地址无效: address [::1]: missing port in address"}}) {
    // Malformed addresses fail even when non-loopback is allowed, and the message is the parser's
    // error behind a fixed prefix.
    auto r = validateListenAddr(b.addr, true);
    ASSERT_FALSE(r.ok()) << b.addr;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(NewServerTest, DefaultsAndFrpsBinary) {
  struct Case {
    std::string given, want;
  };
  // A bare name, a relative path or a blank value all become /usr/local/bin/frps, while an
  // absolute path is kept.
  for (const Case& c : std::vector<Case>{{"frps", "/usr/local/bin/frps"},
                                         {"bin/frps", "/usr/local/bin/frps"},
                                         {"  ", "/usr/local/bin/frps"},
                                         {"/opt/frp/frps", "/opt/frp/frps"}}) {
    Config cfg;
    cfg.Token = "t";
    cfg.FrpsBinary = c.given;
    // Data and certificate directories point into the test temp dir so NewServer never touches the
    // host's own paths.
    cfg.DataDir = ::testing::TempDir() + "/vesk-newserver-data";
    cfg.CertsDir = ::testing::TempDir() + "/vesk-newserver-certs";
    // Configured, so no detection runs against this machine's nginx.
    cfg.NginxConfDir = ::testing::TempDir() + "/vesk-newserver-nginx";
    auto s = NewServer(cfg);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ((*s)->cfg().FrpsBinary, c.want);
    // Fields left unset come back with the defaults checked here.
    EXPECT_EQ((*s)->cfg().ListenAddr, "127.0.0.1:7700");
    EXPECT_EQ((*s)->cfg().NginxBinary, "nginx");
    EXPECT_EQ((*s)->cfg().FrpsConfigPath, "/etc/frp/frps.toml");
  }
}

TEST(FlagSetTest, GoSyntax) {
  std::string name;
  bool on = false;
  platform::FlagSet flags("prog");
  flags.stringFlag("name", &name, "dflt", "the name");
  flags.boolFlag("on", &on, false, "switch");
  // Both "--" and "-" prefixes work, and the later "-on" overrides "-on=false". Parsing stops at
  // the first non-flag "rest", so "-name y" lands in rest().
  ASSERT_EQ(flags.parse({"--name=x", "-on=false", "-on", "rest", "-name", "y"}),
            platform::FlagSet::Outcome::Ok);
  EXPECT_EQ(name, "x");
  EXPECT_TRUE(on);
  EXPECT_EQ(flags.rest(), (std::vector<std::string>{"rest", "-name", "y"}));
  EXPECT_EQ(flags.usage(),
            "Usage of prog:\n  -name string\n    \tthe name (default \"dflt\")\n  -on\n    \tswitch\n");

  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  // Each error case uses a fresh FlagSet because error() reports the outcome of that set's last
  // parse.
  for (const Bad& b : std::vector<Bad>{{{"-x"}, "flag provided but not defined: -x"},
                                       {{"-name"}, "flag needs an argument: -name"},
                                       {{"-on=maybe"}, "invalid boolean value \"maybe\" for -on: parse error"},
                                       {{"---on"}, "bad flag syntax: ---on"}}) {
    platform::FlagSet f("prog");
    f.stringFlag("name", &name, "", "");
    f.boolFlag("on", &on, false, "");
    EXPECT_EQ(f.parse(b.args), platform::FlagSet::Outcome::Error);
    EXPECT_EQ(f.error(), b.error);
  }
  platform::FlagSet help("prog");
  // "-help" is not registered yet yields Outcome::Help rather than an undefined-flag error.
  EXPECT_EQ(help.parse({"-help"}), platform::FlagSet::Outcome::Help);
}

}  // namespace
}  // namespace vesk::agent
