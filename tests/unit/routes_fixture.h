// A Server whose state directory and managed nginx directory lie in a fresh
// temporary directory, for the tests of the route building blocks. nginx is
// never run: its `nginx -T` text is whatever the test sets.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/server.h"

namespace vesk::agent::testing_support {

class RoutesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path() / "vesk_routes.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    stateDir = root + "/state";
    confDir = root + "/nginx";
    std::filesystem::create_directories(confDir);
    server = makeServer(stateDir, confDir);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::unique_ptr<Server> makeServer(const std::string& state, const std::string& conf) {
    Config cfg;
    cfg.Token = "t";
    cfg.NginxConfDir = conf;
    cfg.CertsDir = root + "/certs";
    cfg.DataDir = root + "/data";
    HostPaths paths;
    paths.stateDir = state;
    auto s = std::make_unique<Server>(cfg, true, paths);
    s->nginxDumpFn = [this] { return nginxDump; };
    return s;
  }


 public:
  static std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }


 protected:
  std::string root, stateDir, confDir;
  std::string nginxDump;  // what `nginx -T` prints, as the server sees it
  std::unique_ptr<Server> server;
};

}  // namespace vesk::agent::testing_support
