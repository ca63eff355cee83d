/*
 * Implements the request and response helpers. Header names are compared without regard to ASCII
 * case. Query values are found and percent-decoded pair by pair from the raw query string on each
 * call, not parsed up front.
 */
#include "platform/http.h"

#include "base/strings.h"

namespace vesk::platform {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldAscii(key, name)) return value;
  }
  // An absent header and one with an empty value both yield an empty view.
  return {};
}

std::string HttpRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string HttpRequest::queryValue(std::string_view name) const {
  for (const std::string& pair : split(rawQuery, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // A pair whose key or value holds a malformed escape is skipped, and the first matching pair
    // wins. A key with no "=" yields an empty value.
    if (!percentDecode(std::string_view(pair).substr(0, eq), key, true)) continue;
    if (key != name) continue;
    if (eq != std::string::npos &&
        !percentDecode(std::string_view(pair).substr(eq + 1), value, true))
      continue;
    return value;
  }
  return {};
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (equalFoldAscii(it->first, name)) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  // Every earlier header of that name, in any case, is dropped and the new one goes last, so
  // setting a header moves it to the end.
  headers.emplace_back(std::string(name), std::move(value));
}

HttpResponse plainTextResponse(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.body = std::move(text);
  return r;
}

bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // An escape needs two more characters, so a "%4" at the end fails. With plusIsSpace,
      // "a%2Bb+c" decodes to "a+b c". On failure, out keeps what was decoded so far.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace vesk::platform
