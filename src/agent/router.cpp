/*
 * Turns the agent's route table into an HTTP dispatcher. Each path is split, percent-decoded per
 * segment and matched against compiled patterns, with HEAD looked up as GET. The request is then
 * answered with 400, 404, 405 or 401, or handed to the chosen handler with its path parameters,
 * body cap and inline flag. The token is checked only once a route is chosen, so unknown paths and
 * wrong methods are answered without it.
 */
#include "agent/router.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "agent/json.h"
#include "agent/server.h"
#include "base/strings.h"

namespace vesk::agent {

using platform::HttpDispatch;
using platform::HttpRequest;
using platform::HttpResponse;

std::string bearerToken(const HttpRequest& r) {
  std::string_view value = trimSpace(r.header("Authorization"));
  // The header needs more than seven bytes and a case-insensitive "Bearer " prefix. "bearer  abc"
  // gives "abc", while "Bearer " alone trims to six bytes and gives an empty token.
  if (value.size() <= 7 || !equalFoldAscii(value.substr(0, 7), "Bearer ")) return {};
  return std::string(trimSpace(value.substr(7)));
}

bool secureTokenEqual(std::string_view got, std::string_view want) {
  // Only a length mismatch ends the comparison early. For equal lengths every byte pair is XORed
  // into diff, and volatile keeps the loop from stopping at the first difference.
  if (got.size() != want.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff = diff | static_cast<unsigned char>(got[i] ^ want[i]);
  }
  return diff == 0;
}

void Server::ping(const HttpRequest&, HttpResponse& w) {
  // The same bytes every time: encoded once.
  static const std::string body = encodeJSON(Json{{"ok", true}, {"service", kServiceName}});
  w.status = 200;
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.body = body;
}

// Order matters: the dispatcher takes the first row whose pattern and method both match. The
// fourth value is copied into the dispatch as bodyCap, 32768 for route deploys and 16777216 for
// china-cidr. The fifth, set only for ping, becomes runInline.
std::vector<agentRoute> Server::agentRoutes() const {
  return {
      {"GET", "/api/v1/ping", &Server::ping, -1, true},
      {"GET", "/api/v1/routes", &Server::routes, -1},
      {"PUT", "/api/v1/routes", &Server::putRoute, 32768},
      {"GET", "/api/v1/routes/{domain}/conf", &Server::routeConf, -1},
      {"GET", "/api/v1/routes/{domain}/versions", &Server::routeVersions, -1},
      {"GET", "/api/v1/routes/{domain}/versions/{name}", &Server::routeVersion, -1},
      {"POST", "/api/v1/routes/{domain}/versions/{name}/rollback", &Server::rollbackRoute, -1},
      {"PUT", "/api/v1/china-cidr", &Server::putChinaCIDR, 16777216},
      {"DELETE", "/api/v1/routes/{domain}", &Server::deleteRoute, -1},
  };
}

namespace {


// A route pattern split into segments; "{name}" segments are wildcards.
struct CompiledRoute {
  agentRoute row;
  std::vector<std::string> segments;
};

bool isWildcard(const std::string& segment) {
  // More than two bytes are required, so "{}" is a literal segment.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

bool matches(const CompiledRoute& route, const std::vector<std::string>& segments,
             std::map<std::string, std::string>* params) {
  // Segment counts must agree, so ".../versions/{name}" and ".../versions/{name}/rollback" never
  // match the same path.
  if (route.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (isWildcard(want)) {
      if (params) (*params)[want.substr(1, want.size() - 2)] = segments[i];
    } else if (want != segments[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

platform::HttpRouter Server::Handler() {
  // The table is built once per Handler() call and shared with the returned closure, which keeps
  // it alive as long as the router is held.
  auto table = std::make_shared<std::vector<CompiledRoute>>();
  for (agentRoute& row : agentRoutes()) {
    std::vector<std::string> segments = split(row.Pattern, "/");
    segments.erase(segments.begin());  // the pattern starts with "/"
    table->push_back({std::move(row), std::move(segments)});
  }

  return [this, table](HttpRequest& r) -> HttpDispatch {
    HttpDispatch d;
    // Split the raw path first, then decode each segment, so that an
    // encoded "/" stays inside its segment.
    std::vector<std::string> segments;
    bool wellFormed = startsWith(r.path, "/");
    if (wellFormed) {
      for (const std::string& raw : split(std::string_view(r.path).substr(1), "/")) {
        // An empty, "." or ".." segment, as in the trailing slash of "/api/v1/routes/", leaves
        // wellFormed false and ends in 404.
        if (raw.empty() || raw == "." || raw == "..") {
          wellFormed = false;  // never reaches a handler
          break;
        }
        std::string decoded;
        if (!platform::percentDecode(raw, decoded)) {
          d.reply = platform::plainTextResponse(400, "400 Bad Request");
          return d;
        }
        segments.push_back(std::move(decoded));
      }
    }
    const CompiledRoute* chosen = nullptr;
    bool pathKnown = false;
    if (wellFormed) {
      std::string_view method = r.method == "HEAD" ? std::string_view("GET") : r.method;
      for (const CompiledRoute& route : *table) {
        if (!matches(route, segments, nullptr)) continue;
        pathKnown = true;
        if (route.row.Method == method) {
          chosen = &route;
          break;
        }
      }
    }
    if (chosen == nullptr) {
      if (!pathKnown) {
        d.reply = platform::plainTextResponse(404, "404 page not found\n");
      } else {
        // Collects every method that serves this path, adding HEAD for GET, in sorted order. A
        // POST to /api/v1/routes gets "Allow: GET, HEAD, PUT".
        std::set<std::string> allowed;
        for (const CompiledRoute& route : *table) {
          if (!matches(route, segments, nullptr)) continue;
          allowed.insert(route.row.Method);
          if (route.row.Method == "GET") allowed.insert("HEAD");
        }
        d.reply = platform::plainTextResponse(405, "Method Not Allowed\n");
        d.reply->setHeader("Allow", join({allowed.begin(), allowed.end()}, ", "));
      }
      return d;
    }
    // The token check stands in front of every route.
    std::string got = bearerToken(r);
    // An empty token is refused before comparison, so a missing or malformed header gets 401 on
    // every route, ping included.
    if (got.empty() || !secureTokenEqual(got, cfg().Token)) {
      HttpResponse w;
      writeError(w, 401, "unauthorized");
      d.reply = std::move(w);
      return d;
    }
    // Matches again only for the chosen route, this time filling r.params with the wildcard values
    // under their names without braces.
    matches(*chosen, segments, &r.params);
    HandlerMethod method = chosen->row.Handler;
    d.handler = [this, method](HttpRequest& req, HttpResponse& w) { (this->*method)(req, w); };
    d.bodyCap = chosen->row.bodyCap;
    d.runInline = chosen->row.runInline;
    return d;
  };
}

}  // namespace vesk::agent
