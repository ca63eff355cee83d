// The China allow list: its in-place body reader against the shared
// decoder, the upload handler, and the files that come back when nginx
// rejects a list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/json.h"
#include "agent/routes.h"
#include "unit/route_handlers_fixture.h"

namespace vesk::agent {
namespace {

using ::testing::HasSubstr;

// What the shared decoder makes of a body, for comparison.
std::optional<std::string> decodeWithSharedReader(const std::string& body) {
  platform::HttpRequest r;
  r.body = body;
  std::string content;
  JsonFields fields;
  fields.field("content", &content);
  if (!decodeBody(r, fields)) return std::nullopt;
  return content;
}

TEST(ChinaBodyTest, ReadsWhatTheSharedDecoderReads) {
  const std::vector<std::string> bodies = {
      "",
      " ",
      "null",
      " null trailing",
      "nul",
      "{}",
      "[]",
      "\"content\"",
      "5",
      "{\"content\":\"1.0.1.0/24 1;\\n1.0.2.0/23 1;\"}",
      "{\"content\":\"a\"} trailing garbage",
      "\xEF\xBB\xBF{\"content\":\"bom\"}",
      "\xEF{\"content\":\"bad bom\"}",
      "{\"CONTENT\":\"upper\"}",
      "{\"Content\":\"a\",\"content\":\"b\"}",
      "{\"content\":\"a\",\"Content\":\"b\",\"content\":\"c\"}",  // repeated key keeps its place
      "{\"content\":\"a\",\"content\":null}",
      "{\"content\":\"a\",\"Content\":null}",
      "{\"content\":5}",
      "{\"content\":5,\"content\":\"x\"}",
      "{\"content\":[\"x\"]}",
      "{\"content\":true}",
      "{\"content\":null}",
      "{\"cont\\u0065nt\":\"escaped key\"}",
      "{\"other\":{\"deep\":[1,2.5e3,-0,{\"x\":[[]]},null,true,false,\"s\"]},\"content\":\"x\"}",
      "{\"content\":\"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\u4e2d \\ud83d\\ude00\"}",
      "{\"content\":\"\\ud83d\"}",
      "{\"content\":\"\\ude00\"}",
      "{\"content\":\"\\ud83d\\u0041\"}",
      "{\"content\":\"\\x\"}",
      "{\"content\":\"\\u12G4\"}",
      "{\"content\":\"raw\ttab\"}",
      "{\"content\":\"bad \xff utf8 \xe2\x80 end\"}",
      "{\"content\":\"中国\"}",
      "{\"content\":\"unterminated}",
      "{\"content\":\"a\",}",
      "{\"content\":\"a\" \"x\":1}",
      "{\"content\" \"a\"}",
      "{content:\"a\"}",
      "{\"a\":01}",
      "{\"a\":-}",
      "{\"a\":1.}",
      "{\"a\":1e}",
      "{\"a\":1e+}",
      "{\"a\":1e999}",
      "{\"a\":-1e999}",
      "{\"a\":" + std::string(400, '9') + "}",
      "{\"a\":18446744073709551616}",
      "{\"a\":[1,]}",
      "{\"a\":[1 2]}",
      "{\"a\":tru}",
      "{\"a\":{\"b\":1,}}",
      "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"content\":\"deep\"}",
      "{\"a\":" + std::string(1000, '[') + "}",
      " \t\r\n{ \"content\" : \"spaced\" } ",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE("[" + body.substr(0, 80) + "]");
    EXPECT_EQ(decodeChinaCIDRContent(body), decodeWithSharedReader(body));
  }

  // The nesting limit falls where the shared decoder's does.
  for (size_t depth : {kMaxJSONDepth - 1, kMaxJSONDepth}) {
    std::string body = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"content\":\"x\"}";
    EXPECT_EQ(decodeChinaCIDRContent(body), decodeWithSharedReader(body)) << depth;
  }

  // Nesting a million deep does not exhaust the stack.
  const size_t depth = 2 << 20;
  EXPECT_EQ(decodeChinaCIDRContent("{\"a\":" + std::string(depth - 8, '[') + "}"), std::nullopt);
  EXPECT_EQ(decodeChinaCIDRContent("{\"a\":" + std::string(depth / 2, '[') + std::string(depth / 2, ']') +
                                   ",\"content\":\"deep\"}"),
            std::nullopt);
}

class ChinaTest : public testing_support::RouteHandlersFixture {
 protected:
  std::string listPath() const { return stateDir + "/geo/china.conf"; }
  std::string includePath() const { return confDir + "/veskagent-china.conf"; }
  std::string includeText() const {
    return "# Managed by vesk-agent. Do not edit.\ngeo $vesk_china_client {\n    default 0;\n    include " +
           listPath() + ";\n}\n";
  }
  platform::HttpResponse upload(const std::string& content) {
    return call(&Server::putChinaCIDR, "PUT", encodeJSON(Json{{"content", content}}));
  }
};

TEST_F(ChinaTest, UploadWritesListAndInclude) {
  EXPECT_EQ(server->chinaListPath(), listPath());
  EXPECT_EQ(server->chinaGeoFilePath(), includePath());

  platform::HttpResponse w = upload(" \n1.0.1.0/24 1;\n1.0.2.0/23 1;\n\n");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"bytes\":27,\"ok\":true}\n");
  EXPECT_EQ(readText(listPath()), "1.0.1.0/24 1;\n1.0.2.0/23 1;\n");
  EXPECT_EQ(readText(includePath()), includeText());
  EXPECT_EQ(modeOf(listPath()), 0640u);
  EXPECT_EQ(modeOf(includePath()), 0640u);
  EXPECT_EQ(modeOf(stateDir + "/geo") & 0777, 0750u);
  EXPECT_EQ(validations, 1);
  EXPECT_EQ(reloads, 1);

  w = upload("10.0.0.0/8 1;");
  EXPECT_EQ(w.body, "{\"bytes\":13,\"ok\":true}\n");
  EXPECT_EQ(readText(listPath()), "10.0.0.0/8 1;\n");
  EXPECT_EQ(readText(includePath()), includeText());
  EXPECT_FALSE(exists(stateDir + "/geo/.china.conf.previous"));

  // With the list in place a China-only route deploys.
  w = put(R"({"domain":"cn.com","upstream":"x:1","china_only":true})");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(*readText(routeFile("cn.com")), HasSubstr("        if ($vesk_china_client = 0) { return 403; }\n"));
}

TEST_F(ChinaTest, Refusals) {
  struct Case {
    std::string name;
    std::string body;
    bool tooLarge = false;
    bool noNginx = false;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty body", "", false, false, 400, "invalid JSON"},
      {"malformed", "{\"content\":", false, false, 400, "invalid JSON"},
      {"not a string", "{\"content\":1}", false, false, 400, "invalid JSON"},
      {"over the cap", "{\"content\":\"1.0.0.0/8 1;\"}", true, false, 400, "invalid JSON"},
      {"blank", "{\"content\":\" \\n\\n\\t \"}", false, false, 400, "中国 IP 段内容为空"},
      {"null", "null", false, false, 400, "中国 IP 段内容为空"},
      {"no content", "{\"other\":\"x\"}", false, false, 400, "中国 IP 段内容为空"},
      {"no nginx", "{\"content\":\"1.0.0.0/8 1;\"}", false, true, 502,
       "VPS 未安装 Nginx：请先安装 Nginx 再同步中国 IP 段"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = makeHandlerServer(confDir, c.noNginx ? root + "/no/nginx" : nginx.bin);
    platform::HttpResponse w = call(&Server::putChinaCIDR, "PUT", c.body, {}, c.tooLarge);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, errorReply(c.message));
    EXPECT_FALSE(exists(stateDir + "/geo"));
    EXPECT_FALSE(exists(includePath()));
  }
  EXPECT_EQ(validations + reloads, 0);
}

TEST_F(ChinaTest, RejectedListPutsThePreviousFilesBack) {
  // No list before: a rejected one leaves none, and no include.
  rejectWith = "nginx: [emerg] invalid network \"x\"";
  platform::HttpResponse w = upload("x y;");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, errorReply("nginx config rejected: nginx: [emerg] invalid network \\\"x\\\""));
  EXPECT_FALSE(exists(listPath()));
  EXPECT_FALSE(exists(includePath()));
  EXPECT_EQ(reloads, 0);

  // A good list, then a rejected one: the good one is back byte for byte,
  // and it was the rejected list that nginx tested.
  rejectWith.clear();
  ASSERT_EQ(upload("1.0.1.0/24 1;").status, 200);
  rejectWith = "nginx: [emerg] bad";
  std::optional<std::string> tested;
  onValidate = [&] { tested = readText(listPath()); };
  w = upload("bad");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(tested, "bad\n");
  EXPECT_EQ(readText(listPath()), "1.0.1.0/24 1;\n");
  EXPECT_EQ(modeOf(listPath()), 0640u);
  EXPECT_EQ(readText(includePath()), includeText());
  EXPECT_FALSE(exists(stateDir + "/geo/.china.conf.previous"));
  EXPECT_EQ(reloads, 1);

  // A failed reload keeps the new list: nginx accepted it.
  rejectWith.clear();
  onValidate = nullptr;
  reloadFailure = "nginx: [error] invalid PID number";
  w = upload("2.0.0.0/8 1;");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, errorReply("nginx: [error] invalid PID number"));
  EXPECT_EQ(readText(listPath()), "2.0.0.0/8 1;\n");
}

TEST_F(ChinaTest, FindsTheManagedDirectoryWhenUnknown) {
  const std::string sites = root + "/conf.d";
  writeText(sites + "/default.conf", "server { server_name _; }\n");
  nginx.setState("http", sites + "\n");
  server = makeHandlerServer("", nginx.bin);
  ASSERT_EQ(upload("1.0.1.0/24 1;").status, 200);
  EXPECT_TRUE(exists(sites + "/veskagent-china.conf"));
}

}  // namespace
}  // namespace vesk::agent
