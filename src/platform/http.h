// Plain request and response records exchanged between the HTTP transport
// and the agent's handlers. They carry no Beast types, so handlers and their
// tests need no network. Not thread-safe; each request owns its own.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::platform {

struct HttpRequest {
  std::string method;
  std::string target;    // the raw request target
  std::string path;      // the raw path, before any percent-decoding
  std::string rawQuery;  // what follows "?" in the target, undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body was longer than the route's cap; `body` is then empty and the
  // connection closes after the reply.
  bool bodyTooLarge = false;
  // Path wildcards, percent-decoded, by their names in the route pattern.
  std::map<std::string, std::string> params;

  // First value of a header, compared without regard to letter case.
  std::string_view header(std::string_view name) const;
  std::string param(const std::string& name) const;
  // First value of a query parameter, percent-decoded ("+" is a blank).
  std::string queryValue(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces any earlier value of the header.
  void setHeader(std::string_view name, std::string value);
};

// A plain-text reply (404, 405, 400...): text/plain, nosniff, the text.
HttpResponse plainTextResponse(int status, std::string text);

// Percent-decodes text; false when a "%" is not followed by two hex digits.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace = false);

}  // namespace vesk::platform
