// vesk-agent: flags, environment, start-up, signals. Everything else lives
// in the agent library.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/logging.h"
#include "agent/server.h"
#include "platform/flags.h"

using vesk::agent::envBool;
using vesk::agent::envOr;

namespace {

[[noreturn]] void fatal(const std::string& message) {
  vesk::agent::logLine(message);
  std::fflush(stdout);
  _exit(1);
}

// Enough descriptors for many keep-alive connections and child pipes.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  vesk::agent::Config cfg;
  bool showVersion = false;
  vesk::platform::FlagSet flags(argc > 0 ? argv[0] : "vesk-agent");
  flags.stringFlag("listen", &cfg.ListenAddr, envOr("VESK_AGENT_LISTEN", vesk::agent::kDefaultListenAddr),
                   "agent listen address");
  flags.boolFlag("allow-remote", &cfg.AllowRemote, envBool("VESK_AGENT_ALLOW_REMOTE"),
                 "allow non-loopback listen address");
  flags.stringFlag("token", &cfg.Token, envOr("VESK_AGENT_TOKEN", ""), "agent bearer token");
  flags.stringFlag("nginx-conf-dir", &cfg.NginxConfDir, envOr("VESK_AGENT_NGINX_CONF_DIR", ""),
                   "managed nginx config directory（留空自动探测 Nginx 实际加载的 vhost 目录）");
  flags.stringFlag("certs-dir", &cfg.CertsDir,
                   envOr("VESK_AGENT_CERTS_DIR", vesk::agent::kDefaultCertsDir),
                   "certificate directory");
  flags.stringFlag("frps-config", &cfg.FrpsConfigPath,
                   envOr("VESK_AGENT_FRPS_CONFIG", vesk::agent::kDefaultFrpsConfig), "frps config path");
  flags.stringFlag("frps-bin", &cfg.FrpsBinary, envOr("VESK_AGENT_FRPS_BIN", "frps"), "frps binary");
  flags.stringFlag("data-dir", &cfg.DataDir, envOr("VESK_AGENT_DATA_DIR", vesk::agent::kDefaultDataDir),
                   "agent data directory");
  flags.boolFlag("version", &showVersion, false, "print agent version and exit");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.parse(args)) {
    case vesk::platform::FlagSet::Outcome::Help:
      std::cout << flags.usage() << std::flush;
      return 0;
    case vesk::platform::FlagSet::Outcome::Error:
      std::cerr << flags.error() << "\n" << flags.usage() << std::flush;
      return 2;
    case vesk::platform::FlagSet::Outcome::Ok:
      break;
  }

  if (showVersion) {
    std::cout << vesk::agent::kServiceName << " " << vesk::agent::kVersion << "\n" << std::flush;
    return 0;
  }
  if (cfg.Token.empty()) fatal("VESK_AGENT_TOKEN or -token is required");
  cfg.NginxBinary = envOr("VESK_AGENT_NGINX_BIN", "");

  // SIGINT and SIGTERM are taken by one watcher thread: block them before
  // any other thread exists so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  auto server = vesk::agent::NewServer(cfg);
  if (!server.ok()) fatal(server.error().message());

  std::stop_source stop;
  std::atomic<std::chrono::steady_clock::time_point> stopAt{};
  std::thread([&stop, &stopAt, stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    stopAt = std::chrono::steady_clock::now();
    stop.request_stop();
  }).detach();

  vesk::Error served = (*server)->ListenAndServe(stop.get_token());
  if (!stop.stop_requested()) fatal(served.message());
  // A directory detection still running would leave its probe file in an
  // nginx directory: it gets what remains of the five seconds to finish.
  (*server)->holdDetections(stopAt.load() + std::chrono::seconds(5));
  // Handlers still running after the grace period are abandoned with the
  // process, as the graceful stop promises.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
