// A stand-in for nginx in unit tests: a shell script that obeys the four
// invocations the agent uses (-v, -t, -T, -s reload) and logs each call.
//
// Layout under a fresh temporary root:
//   bin/nginx          the script
//   etc/nginx.conf     the "main file" that -T lists (unless state/nomain)
//   state/calls        one line per call: the arguments
//   state/version      what -v prints (to standard error)
//   state/broken       -t and -T print this and fail
//   state/t_breakers   paths; while one exists, -t (not -T) fails naming it
//   state/http, top    directories whose *.conf files are loaded inside
//                      `http` / at the top level; a vesk-probe.conf in a
//                      top-level directory fails -t and -T
//   state/t_noise      printed before the t_breakers message
//   state/dir_breakers directories; while one exists, -t and -T fail naming
//                      it, as nginx does for a directory an include matched
//   state/dumped       further paths that -T lists as loaded files
//   state/slow         -t and -T take a moment
//   state/reload_fail  "-s reload" fails
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vesk::testing_support {

class FakeNginx {
 public:
  FakeNginx() {
    std::string pattern = ::testing::TempDir() + "fake-nginx-XXXXXX";
    root = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    EXPECT_FALSE(root.empty());
    bin = root + "/bin/nginx";
    state = root + "/state";
    etc = root + "/etc";
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(etc);
    put(etc + "/nginx.conf", "events {}\n");
    put(state + "/calls", "");
    put(bin, script(), 0755);
  }
  ~FakeNginx() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  FakeNginx(const FakeNginx&) = delete;
  FakeNginx& operator=(const FakeNginx&) = delete;

  // Writes a file, creating its directory.
  static void put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void setState(const std::string& name, const std::string& content) { put(state + "/" + name, content); }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const std::string& line : split(read(state + "/calls"), "\n")) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  void clearCalls() { put(state + "/calls", ""); }

  std::string root, bin, state, etc;

 private:
  std::string script() const {
    const std::string S = state;
    return "#!/bin/sh\n"
           "PATH=/usr/bin:/bin; export PATH\n"
           "S='" + S + "'\n"
           "echo \"$*\" >> \"$S/calls\"\n"
           "list() { if [ -f \"$S/$1\" ]; then cat \"$S/$1\"; fi; }\n"
           "case \"$1\" in\n"
           "-v)\n"
           "  if [ -f \"$S/version\" ]; then cat \"$S/version\" >&2; fi\n"
           "  exit 0 ;;\n"
           "-t|-T)\n"
           "  if [ -f \"$S/slow\" ]; then sleep 0.05; fi\n"
           "  if [ -f \"$S/broken\" ]; then cat \"$S/broken\" >&2; exit 1; fi\n"
           "  for d in $(list dir_breakers); do\n"
           "    if [ -d \"$d\" ]; then\n"
           "      echo \"nginx: [crit] pread() \\\"$d\\\" failed (21: Is a directory)\" >&2\n"
           "      exit 1\n"
           "    fi\n"
           "  done\n"
           "  if [ \"$1\" = -t ]; then for f in $(list t_breakers); do\n"
           "    if [ -e \"$f\" ]; then\n"
           "      if [ -f \"$S/t_noise\" ]; then cat \"$S/t_noise\" >&2; fi\n"
           "      echo \"nginx: [emerg] unknown directive \\\"oops\\\" in $f:1\" >&2\n"
           "      echo \"nginx: configuration file " + etc + "/nginx.conf test failed\" >&2\n"
           "      exit 1\n"
           "    fi\n"
           "  done; fi\n"
           "  for d in $(list top); do\n"
           "    if [ -e \"$d/vesk-probe.conf\" ]; then\n"
           "      echo \"nginx: [emerg] \\\"server\\\" directive is not allowed here in "
           "$d/vesk-probe.conf:2\" >&2\n"
           "      exit 1\n"
           "    fi\n"
           "  done\n"
           "  if [ \"$1\" = -T ]; then\n"
           "    if [ ! -f \"$S/nomain\" ]; then echo \"# configuration file " + etc + "/nginx.conf:\"; fi\n"
           "    for f in $(list dumped); do echo \"# configuration file $f:\"; done\n"
           "    for d in $(list top) $(list http); do for f in \"$d\"/*.conf; do\n"
           "      if [ -f \"$f\" ]; then echo \"# configuration file $f:\"; cat \"$f\"; fi\n"
           "    done; done\n"
           "  fi\n"
           "  echo \"nginx: configuration file " + etc + "/nginx.conf test is successful\" >&2\n"
           "  exit 0 ;;\n"
           "-s)\n"
           "  if [ -f \"$S/reload_fail\" ]; then echo 'nginx: [error] invalid PID number \"\"' >&2; exit 1; fi\n"
           "  exit 0 ;;\n"
           "esac\n"
           "exit 2\n";
  }
};

}  // namespace vesk::testing_support
