/*
 * Turns JSON values into reply bytes, and request bodies into bound fields. Encoding first checks
 * for ill-formed UTF-8, repairs a copy only when needed, dumps it and escapes the dump for the
 * wire; a dump that throws becomes null. Decoding repairs the body text and parses only its first
 * value through a builder that caps nesting depth. It then hands the object to JsonFields, whose
 * bindings (added by the field overloads) are looked up per member, exact key before case-folded
 * key. The two time formatters write RFC 3339 UTC text, the second adding trimmed fractional
 * digits to the first.
 */
#include "agent/json.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/strings.h"

namespace vesk::agent {

namespace {

// Applies the wire escapes to dumped JSON text. The dump already escaped
// quotes and control characters; "<", ">", "&" and the two line separators
// can only occur inside strings there, so a plain scan is exact.
std::string escapeForWire(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 1);
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      // E2 80 A8 and E2 80 A9 are the UTF-8 bytes of U+2028 and U+2029; any other sequence
      // starting with E2 is copied byte by byte.
      case '\xE2':
        if (i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
            (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
          out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes already consumed, so the loop's increment lands on
          // the byte after the separator.
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  // The newline is appended here, so every encodeJSON result ends with exactly one.
  out += '\n';
  return out;
}

// Strings with ill-formed UTF-8 are repaired before the dump so that each
// bad byte becomes exactly one U+FFFD.
template <typename J>
bool needsRepair(const J& v) {
  // Object keys are checked as well as string values; the walk stops at the first bad string
  // found.
  if (v.is_string()) return !isValidUtf8(v.template get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!isValidUtf8(it.key()) || needsRepair(it.value())) return true;
    }
    return false;
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      if (needsRepair(e)) return true;
    }
  }
  return false;
}

template <typename J>
J repaired(const J& v) {
  if (v.is_string()) return J(toValidUtf8(v.template get_ref<const std::string&>()));
  if (v.is_object()) {
    J out = J::object();
    // Two different ill-formed keys can repair to the same text; the assignment then keeps the
    // value of the later one.
    for (auto it = v.begin(); it != v.end(); ++it) out[toValidUtf8(it.key())] = repaired(it.value());
    return out;
  }
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(repaired(e));
    return out;
  }
  // Numbers, booleans and null carry no text and are returned unchanged.
  return v;
}

template <typename J>
std::string encode(const J& value) {
  try {
    // The check avoids copying the whole tree when all text is already valid.
    if (needsRepair(value)) return escapeForWire(repaired(value).dump());
    return escapeForWire(value.dump());
  } catch (const std::exception&) {
    // Any exception from repair or dump still yields a value with the trailing newline.
    return "null\n";
  }
}

// Integers must be whole numbers within range; fractions and exponents fail.
template <typename Int>
bool decodeInteger(const OrderedJson& v, Int* out) {
  // The parser stores non-negative integer literals as unsigned, so those take the second branch;
  // floats such as 1.0 or 1e3 match neither branch and fail.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    // The range is checked in int64_t before narrowing; -3000000000 fails for an int field.
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) return false;
    *out = static_cast<Int>(n);
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // 3000000000 passes for an int64_t field but exceeds int's 2147483647 and fails for an int
    // field.
    if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
    *out = static_cast<Int>(n);
    return true;
  }
  return false;
}

// The DOM builder with a nesting limit: no request record nests deeply,
// and a body of thousands of nested arrays must not exhaust the stack of
// whatever later copies or walks the value.
class DepthLimitedDom {
 public:
  // The false argument turns off exceptions in the wrapped DOM parser, so its errors surface
  // through is_errored instead.
  explicit DepthLimitedDom(OrderedJson& result) : dom_(result, false) {}

  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  // enter runs first; once it returns false, sax_parse stops at this token.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  bool end_object() {
    // Each successful enter is matched by exactly one close, so depth_ tracks the current nesting.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(pos, token, e);
  }
  bool failed() const { return tooDeep_ || dom_.is_errored(); }

 private:
  bool enter() {
    // With the limit of 1000, a thousand nested arrays pass; the 1001st opening bracket sets
    // tooDeep_, which stays set.
    if (++depth_ > kMaxJSONDepth) tooDeep_ = true;
    return !tooDeep_;
  }
  nlohmann::detail::json_sax_dom_parser<OrderedJson> dom_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

std::string encodeJSON(const Json& value) { return encode(value); }
std::string encodeJSON(const OrderedJson& value) { return encode(value); }

void writeJSON(platform::HttpResponse& w, int status, const Json& value) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body = encodeJSON(value);
}

void writeJSON(platform::HttpResponse& w, int status, const OrderedJson& value) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body = encodeJSON(value);
}

void writeError(platform::HttpResponse& w, int status, std::string_view message) {
  // Uses the sorted Json type; the single "error" key makes the order moot.
  writeJSON(w, status, Json{{"error", std::string(message)}});
}

std::optional<OrderedJson> parseFirstJSONValue(std::string_view text) {
  std::string repairedText;
  // The whole text is repaired before parsing so that bad bytes in strings read as U+FFFD;
  // repairedText owns the bytes the view then points at.
  if (!isValidUtf8(text)) {
    repairedText = toValidUtf8(text);
    text = repairedText;
  }
  // The SAX parser in non-strict mode stops after the first complete value;
  // whatever follows it is left unread.
  try {
    OrderedJson result;
    DepthLimitedDom dom(result);
    // Empty or whitespace-only text is a parse error here and ends in nullopt.
    bool ok = OrderedJson::sax_parse(text.begin(), text.end(), &dom,
                                     OrderedJson::input_format_t::json, /*strict=*/false);
    // Fails when the parse stopped or the builder saw too much depth or an error.
    if (!ok || dom.failed()) return std::nullopt;
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

JsonFields& JsonFields::field(std::string key, std::string* out) {
  // Each typed overload wraps a lambda that writes through out only on success, so a rejected
  // value leaves the target as it was.
  return field(std::move(key), [out](const OrderedJson& v) {
    if (!v.is_string()) return false;
    *out = v.get<std::string>();
    return true;
  });
}

JsonFields& JsonFields::field(std::string key, bool* out) {
  return field(std::move(key), [out](const OrderedJson& v) {
    if (!v.is_boolean()) return false;
    *out = v.get<bool>();
    return true;
  });
}

JsonFields& JsonFields::field(std::string key, int64_t* out) {
  return field(std::move(key), [out](const OrderedJson& v) { return decodeInteger(v, out); });
}

JsonFields& JsonFields::field(std::string key, int* out) {
  return field(std::move(key), [out](const OrderedJson& v) { return decodeInteger(v, out); });
}

JsonFields& JsonFields::field(std::string key, std::vector<std::string>* out) {
  return field(std::move(key), [out](const OrderedJson& v) {
    if (!v.is_array()) return false;
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& e : v) {
      // Null elements become empty strings. Any other non-string element fails the whole array,
      // and *out stays untouched because items is local.
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        return false;
      }
    }
    *out = std::move(items);
    return true;
  });
}

JsonFields& JsonFields::field(std::string key, std::function<bool(const OrderedJson&)> decode) {
  // Bindings keep their insertion order; duplicate keys are not checked here.
  bindings_.push_back({std::move(key), std::move(decode)});
  return *this;
}

const JsonFields::Binding* JsonFields::find(const std::string& key) const {
  // The exact pass runs first, so an exact match wins over an earlier case-folded one. With
  // bindings "rate" then "Rate", the key "Rate" reaches the second; "RATE" reaches the first.
  for (const auto& b : bindings_) {
    if (b.key == key) return &b;
  }
  for (const auto& b : bindings_) {
    if (equalFoldAscii(b.key, key)) return &b;
  }
  return nullptr;
}

bool JsonFields::decode(const OrderedJson& value) const {
  // A null record is accepted and writes nothing.
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  bool ok = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Binding* b = find(it.key());
    // Unknown and null members are skipped. Decoding continues after a failure, so later members
    // may still be written while the result is false.
    if (b == nullptr || it.value().is_null()) continue;
    if (!b->decode(it.value())) ok = false;
  }
  return ok;
}

bool decodeBody(const platform::HttpRequest& r, const JsonFields& fields) {
  // An over-cap body is rejected before any parsing.
  if (r.bodyTooLarge) return false;
  std::optional<OrderedJson> value = parseFirstJSONValue(r.body);
  if (!value) return false;
  return fields.decode(*value);
}

std::string formatTimeUTC(std::chrono::system_clock::time_point t) {
  // floor drops the sub-second part rather than rounding it.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  // The output is 20 characters for a four-digit year, within the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string formatTimeUTCFraction(std::chrono::system_clock::time_point t) {
  auto whole = std::chrono::floor<std::chrono::seconds>(t);
  // Always in [0, 999999999] because whole is floored from t.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole).count();
  std::string text = formatTimeUTC(t);
  if (nanos == 0) return text;
  std::string frac = std::to_string(nanos);
  // Zeros are padded on the left to nine digits and then trimmed on the right: 5000 ns gives
  // "000005000", then "000005".
  frac.insert(0, 9 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // The fraction goes before the final "Z", as in ":03.000005Z"; 120000000 ns gives ".12".
  text.insert(text.size() - 1, "." + frac);
  return text;
}

}  // namespace vesk::agent
