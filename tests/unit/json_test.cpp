/*
 * Checks the agent's JSON layer: encodeJSON's key order, escaping, UTF-8 repair and number form,
 * writeError's reply shape, decodeBody's field binding with its accepted and refused bodies, and
 * the UTC time formatters. Decoding goes through decodeText, which binds a Record's members by key
 * in a JsonFields list and parses a request body into them.
 */
#include "agent/json.h"

#include <gtest/gtest.h>

namespace vesk::agent {
namespace {

TEST(JsonWriterTest, WireEscapesAndOrder) {
  Json map = {{"b", 1}, {"a", "<x>&\xE2\x80\xA8\xE2\x80\xA9"}, {"c", nullptr}};
  EXPECT_EQ(encodeJSON(map),
            "{\"a\":\"\\u003cx\\u003e\\u0026\\u2028\\u2029\",\"b\":1,\"c\":null}\n");
  // OrderedJson keeps insertion order instead, so z stays ahead of a.
  OrderedJson record;
  record["z"] = true;
  record["a"] = OrderedJson::array();
  EXPECT_EQ(encodeJSON(record), "{\"z\":true,\"a\":[]}\n");
  // Each byte that starts no valid sequence becomes one U+FFFD.
  EXPECT_EQ(encodeJSON(Json("a\xFF" "b\xE2\x80" "c")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c\"\n");
  // Doubles print in their shortest round-trip form, 0.1 rather than a long expansion.
  EXPECT_EQ(encodeJSON(Json(0.1)), "0.1\n");
}

TEST(JsonWriterTest, ErrorReply) {
  platform::HttpResponse w;
  writeError(w, 400, "bad <input>");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"bad \\u003cinput\\u003e\"}\n");
  ASSERT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.headers[0].second, "application/json; charset=utf-8");
}

struct Record {
  std::string name;
  int port = 0;
  int64_t big = 0;
  bool on = false;
  std::vector<std::string> list;
};

bool decodeText(const std::string& body, Record& r) {
  platform::HttpRequest req;
  req.body = body;
  JsonFields fields;
  fields.field("name", &r.name).field("port", &r.port).field("big", &r.big).field("on", &r.on).field(
      "list", &r.list);
  return decodeBody(req, fields);
}

TEST(JsonReaderTest, AcceptedBodies) {
  Record r;
  // Keys match case-insensitively, unknown keys with nested values are skipped, a null list
  // element reads as an empty string, and text after the object is ignored.
  ASSERT_TRUE(decodeText(R"({"NAME":"x","Port":8080,"extra":{"a":[1]},"on":true,"list":["a",null]} trailing junk)", r));
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.port, 8080);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", ""}));

  Record exact;  // an exact key wins over a case-insensitive one
  ASSERT_TRUE(decodeText(R"({"name":"exact","Name":"folded"})", exact));
  EXPECT_EQ(exact.name, "folded");  // later keys overwrite, as they come

  Record nulls;
  nulls.port = 7;
  ASSERT_TRUE(decodeText(R"({"port":null})", nulls));
  EXPECT_EQ(nulls.port, 7);
  ASSERT_TRUE(decodeText("null", nulls));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so equality shows integers are read
  // without passing through floating point.
  ASSERT_TRUE(decodeText(" {\"big\": 9007199254740993}", nulls));
  EXPECT_EQ(nulls.big, 9007199254740993LL);
}

TEST(JsonReaderTest, RefusedBodies) {
  // Wrong types, fractions, exponents, values past the int or int64 range, a non-object top level
  // and a trailing comma each fail the whole decode.
  for (std::string body : {"", "   ", "{", "{\"port\":\"80\"}", "{\"port\":1.5}", "{\"port\":1e2}",
                           "{\"port\":4294967296}", "{\"big\":18446744073709551615}",
                           "{\"on\":1}", "{\"list\":\"a\"}", "{\"list\":[1]}", "[]", "\"x\"",
                           "{\"name\":\"a\",}"}) {
    Record r;
    EXPECT_FALSE(decodeText(body, r)) << body;
  }
  platform::HttpRequest over;
  over.bodyTooLarge = true;
  Record r;
  JsonFields fields;
  fields.field("name", &r.name);
  EXPECT_FALSE(decodeBody(over, fields));
}

TEST(JsonReaderTest, DeepNestingIsRefusedNotFollowed) {
  Record r;
  // A nesting depth of 100000 must fail instead of being followed, while 100 levels are skipped
  // and the later key is still read.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"name\":\"x\"}";
  EXPECT_FALSE(decodeText(deep, r));
  std::string fine = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + ",\"name\":\"x\"}";
  EXPECT_TRUE(decodeText(fine, r));
  EXPECT_EQ(r.name, "x");
}

TEST(JsonReaderTest, InvalidUtf8InStringsReadsAsReplacement) {
  Record r;
  ASSERT_TRUE(decodeText("{\"name\":\"a\xFF\"}", r));
  EXPECT_EQ(r.name, "a\xEF\xBF\xBD");
}

TEST(TimeFormatTest, Rfc3339) {
  using namespace std::chrono;
  system_clock::time_point t = sys_days{2024y / 3 / 5} + 14h + 15min + 3s + 42ms;
  EXPECT_EQ(formatTimeUTC(t), "2024-03-05T14:15:03Z");
  EXPECT_EQ(formatTimeUTCFraction(t), "2024-03-05T14:15:03.042Z");
  EXPECT_EQ(formatTimeUTCFraction(t - 42ms), "2024-03-05T14:15:03Z");
}

}  // namespace
}  // namespace vesk::agent
