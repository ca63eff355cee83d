// The agent's JSON wire layer: the one reply writer and the one request-body
// decoder that every handler uses. Stateless and thread-safe.
//
// Writer: one value, one trailing newline, no indentation; "<", ">", "&",
// U+2028 and U+2029 escaped inside strings; invalid UTF-8 shown as U+FFFD.
// Maps (nlohmann::json) come out with keys in ascending byte order, records
// (nlohmann::ordered_json) in field order.
//
// Reader: one JSON value, whatever follows it unread; keys match a field
// exactly, else without regard to letter case; unknown keys are ignored;
// null leaves a field (or the whole record) at its zero value; a value of
// the wrong type, a fraction or out-of-range number for an integer, an
// empty or malformed body and a body over the cap all fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"

namespace vesk::agent {

using Json = nlohmann::json;               // map replies: sorted keys
using OrderedJson = nlohmann::ordered_json;  // records: keys in field order

// Serialises value by the wire rules above, with the trailing newline.
std::string encodeJSON(const Json& value);
std::string encodeJSON(const OrderedJson& value);

// Sets Content-Type "application/json; charset=utf-8", the status and the
// encoded body.
void writeJSON(platform::HttpResponse& w, int status, const Json& value);
void writeJSON(platform::HttpResponse& w, int status, const OrderedJson& value);
// The error reply: {"error": message}.
void writeError(platform::HttpResponse& w, int status, std::string_view message);

// The deepest nesting of objects and arrays a request body may have; deeper
// bodies are "invalid JSON".
inline constexpr size_t kMaxJSONDepth = 1000;

// Parses the first JSON value of text; nullopt when there is none or it is
// malformed. Ill-formed UTF-8 inside strings reads as U+FFFD.
std::optional<OrderedJson> parseFirstJSONValue(std::string_view text);

// The fields of a request record, bound to where their values go.
class JsonFields {
 public:
  JsonFields& field(std::string key, std::string* out);
  JsonFields& field(std::string key, bool* out);
  JsonFields& field(std::string key, int64_t* out);
  JsonFields& field(std::string key, int* out);
  JsonFields& field(std::string key, std::vector<std::string>* out);
  // Anything else: the callback decodes a non-null value, false on failure.
  JsonFields& field(std::string key, std::function<bool(const OrderedJson&)> decode);

  // Decodes an object (or null) into the bound fields; false when the value
  // is of the wrong shape.
  bool decode(const OrderedJson& value) const;

 private:
  struct Binding {
    std::string key;
    std::function<bool(const OrderedJson&)> decode;
  };
  const Binding* find(const std::string& key) const;
  std::vector<Binding> bindings_;
};

// The shared body decoder: false (answer 400 "invalid JSON") when the body
// was over the route's cap, empty, malformed or of the wrong shape.
bool decodeBody(const platform::HttpRequest& r, const JsonFields& fields);

// RFC 3339 in UTC with whole seconds and "Z" ("2024-03-05T14:15:03Z").
std::string formatTimeUTC(std::chrono::system_clock::time_point t);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string formatTimeUTCFraction(std::chrono::system_clock::time_point t);

}  // namespace vesk::agent
