// The route handlers run in process: a Server whose state directory and
// managed nginx directory lie in a temporary directory, whose nginx is the
// fake script (for -v, -t of the probe and -T), and whose configuration test
// and reload after route changes are counted fakes that accept, or reject
// with a message.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/server.h"
#include "platform/http.h"
#include "unit/fake_nginx.h"
#include "unit/routes_fixture.h"

namespace vesk::agent::testing_support {

class RouteHandlersFixture : public RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    std::filesystem::create_directories(root + "/proc");
    server = makeHandlerServer(confDir, nginx.bin);
  }

  // A server with the fake nginx (or `binary`), the host's install paths,
  // /proc and sweep directories kept out of reach.
  std::unique_ptr<Server> makeHandlerServer(const std::string& conf, const std::string& binary) {
    Config cfg;
    cfg.Token = "t";
    cfg.NginxConfDir = conf;
    cfg.NginxBinary = binary;
    cfg.CertsDir = root + "/certs";
    cfg.DataDir = root + "/data";
    HostPaths paths;
    paths.stateDir = stateDir;
    paths.proc = root + "/proc";
    paths.nginxInstallPaths = {};
    paths.nginxSweepDirs = {};
    auto s = std::make_unique<Server>(cfg, true, paths);
    s->nginxDumpFn = [this] { return nginxDump; };
    s->validateNginxFn = [this] {
      ++validations;
      if (onValidate) onValidate();
      return rejectWith.empty() ? Error() : Error::msg(rejectWith);
    };
    s->reloadNginxFn = [this] {
      ++reloads;
      return reloadFailure.empty() ? Error() : Error::msg(reloadFailure);
    };
    return s;
  }

  platform::HttpResponse call(HandlerMethod handler, const std::string& method,
                              const std::string& body = "",
                              std::map<std::string, std::string> params = {},
                              bool bodyTooLarge = false) {
    platform::HttpRequest r;
    r.method = method;
    r.body = body;
    r.bodyTooLarge = bodyTooLarge;
    r.params = std::move(params);
    platform::HttpResponse w;
    (server.get()->*handler)(r, w);
    return w;
  }

  platform::HttpResponse put(const std::string& body) { return call(&Server::putRoute, "PUT", body); }

  std::string routeFile(const std::string& domain) const {
    return confDir + "/vesk-" + domain + ".conf";
  }
  std::string historyDir(const std::string& domain) const {
    return confDir + "/.vesk-" + domain + ".conf.versions";
  }
  std::vector<std::string> snapshots(const std::string& domain) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(historyDir(domain), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string credentialsFile(const std::string& domain) const {
    return stateDir + "/basicauth/" + domain + ".htpasswd";
  }
  std::string limitsState() const { return stateDir + "/route-limits.json"; }
  std::string limitsInclude() const { return confDir + "/veskagent-limits.conf"; }

  static std::string errorReply(std::string_view message) {
    return "{\"error\":\"" + std::string(message) + "\"}\n";
  }
  static mode_t modeOf(const std::string& path) { return statOf(path).st_mode & 07777; }

  vesk::testing_support::FakeNginx nginx;
  int validations = 0;
  int reloads = 0;
  std::string rejectWith;     // the configuration test fails with this text
  std::string reloadFailure;  // the reload fails with this text
  std::function<void()> onValidate;  // looks at the disk while nginx "tests"
};

}  // namespace vesk::agent::testing_support
