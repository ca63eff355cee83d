/*
 * Starts the upstream script and waits for its port, makes self-signed certificates with openssl,
 * and sends requests through the box's nginx with the site's name pinned to 127.0.0.1. visitUntil
 * repeats visit until a predicate holds, then settleWorkers reads /proc until exactly one live
 * nginx worker remains and the visit is checked once more, so an answer from a worker still on the
 * old configuration is never accepted. SiteTest::SetUp builds on BoxTest's reset in a fixed order:
 * upstream, logging nginx wrapper, one-worker nginx, then the agent. reloadCount reads that
 * wrapper's entries in the call log.
 */
#include "e2e/support/sites.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/strings.h"

namespace vesk::e2e {

namespace {

// Readiness probe: true only when something accepts a TCP connection on the loopback port; the
// socket is closed either way.
bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Base64 with '=' padding, used for the Basic auth header. Example: "ab" has two bytes, so the
// loop never runs (0+2 < 2 is false) and the two-byte branch writes three characters and one '='.
std::string base64(const std::string& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full three-byte group becomes four characters; a remainder of one or two bytes is handled
  // after the loop.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

void startUpstream(int port) {
  std::string script = std::string(VESK_SOURCE_DIR) + "/tests/e2e/support/upstream.py";
  std::string portText = std::to_string(port);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's stdout and stderr go to upstream.log, so the failure message below can show why
    // the script did not come up.
    int log = ::open("/tmp/box/upstream.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // The box hides /tmp: a working directory there would be gone.
    if (::chdir("/") != 0) ::_exit(126);
    // The system's python first: a version manager's shim on PATH may want
    // things of its own.
    ::execl("/usr/bin/python3", "python3", script.c_str(), portText.c_str(), static_cast<char*>(nullptr));
    ::execlp("python3", "python3", script.c_str(), portText.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 500 probes 20 ms apart, about 10 s, before reporting failure.
  for (int i = 0; i < 500; ++i) {
    if (portOpen(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // ADD_FAILURE is non-fatal, so the test carries on and fails at its first request instead.
  ADD_FAILURE() << "the upstream did not start: " << readFile("/tmp/box/upstream.log");
}

void makeCertificate(const std::string& domain, const std::string& dir) {
  makeDirAll(dir, 0755);
  std::string out;
  // -nodes leaves the private key unencrypted. The domain is both the CN and the DNS
  // subjectAltName, and the certificate is valid for two days.
  int rc = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "2", "-subj", "/CN=" + domain, "-addext",
                "subjectAltName=DNS:" + domain, "-keyout", dir + "/privkey.pem", "-out",
                dir + "/fullchain.pem"},
               &out);
  if (rc != 0) ADD_FAILURE() << "openssl: " << out;
}

HttpResult visit(const std::string& domain, const Visit& v) {
  HttpCall call;
  std::string port = v.https ? "443" : "80";
  call.url = (v.https ? "https://" : "http://") + domain + v.path;
  call.resolveTo = domain + ":" + port + ":127.0.0.1";
  // The certificates here are self-signed, so https visits skip verification.
  call.insecure = v.https;
  call.headers = v.headers;
  call.timeoutMs = 5000;
  return httpRequest(call);
}

// Waits until nginx runs exactly one worker that is not shutting down.
// During a reload the master starts the new workers and only a moment later
// tells the old ones to quit; until then either may take a connection.
void settleWorkers() {
  // After 5 s it returns without reporting anything; the caller's second visit then decides.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int live = 0;
    std::error_code ec;
    // Entries in /proc that are not processes have no cmdline, so readFile gives "" and they are
    // not counted.
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::string cmdline = readFile(e.path().string() + "/cmdline");
      if (startsWith(cmdline, "nginx: worker process") && !contains(cmdline, "shutting down")) ++live;
    }
    if (live == 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

HttpResult visitUntil(const std::string& domain, const std::function<bool(const HttpResult&)>& done,
                      const Visit& v) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    HttpResult r = visit(domain, v);
    // A first passing answer is only provisional. It counts only if it still holds after the old
    // workers have gone. If it does not, the loop keeps polling.
    if (done(r)) {
      // One worker has the new configuration: wait for the old ones to stop
      // taking connections, then ask again.
      settleWorkers();
      r = visit(domain, v);
      if (done(r)) return r;
    }
    // On time-out the last result is returned, passing or not, and the caller asserts on it. The
    // total time can pass 10 s by one settle and one request.
    if (std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool fromUpstream(const HttpResult& r) {
  // nginx's default site can also answer 200, so the upstream's body prefix is what tells the two
  // apart.
  return r.status == 200 && startsWith(r.body, "upstream path=");
}

HttpResult visitExpecting(const std::string& domain, long status, const Visit& v) {
  return visitUntil(
      domain, [status](const HttpResult& r) { return status == 200 ? fromUpstream(r) : r.status == status; },
      v);
}

std::string basicAuthHeader(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + base64(user + ":" + password);
}

std::string rawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // If the request is not sent whole in one call, the socket is closed and "" is returned.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reading stops at the blank line that ends the response head, so part of the body may also be
    // in the result.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // Each wait is capped by the time left until the shared 5 s deadline.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

nlohmann::json parseJson(const std::string& body) {
  // Invalid JSON yields a discarded value rather than an exception, and an empty object is
  // returned in its place.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? nlohmann::json::object() : value;
}

bool nginxAccepts(std::string* output) {
  std::string out;
  // The absolute path bypasses the logging wrapper on PATH, so this check never shows up in
  // reloadCount.
  int rc = run({"/usr/sbin/nginx", "-t"}, &out);
  if (output) *output = out;
  return rc == 0;
}

void SiteTest::SetUp() {
  BoxTest::SetUp();
  // BoxTest::SetUp may skip (box not entered) or fail fatally; nothing more is started then.
  if (IsSkipped() || HasFatalFailure()) return;
  startUpstream();
  // The wrapper logs each call and then execs the real nginx. The agent's reloads therefore land
  // in the call log.
  fakeTool("nginx", "exec /usr/sbin/nginx \"$@\"");
  // One worker, so that a finished reload is easy to recognise.
  std::string conf = readFile("/etc/nginx/nginx.conf");
  // The stock line must be there: settleWorkers waits for exactly one live worker.
  size_t at = conf.find("worker_processes auto;");
  ASSERT_NE(at, std::string::npos) << conf;
  // 22 is the length of "worker_processes auto;".
  conf.replace(at, 22, "worker_processes 1;");
  writeFile("/etc/nginx/nginx.conf", conf);
  // nginx starts only after the edit, so it runs with one worker from the start.
  startNginx();
  agent = Agent::start({"-token", kToken, "-nginx-conf-dir", kConfD});
  ASSERT_TRUE(agent.waitReady()) << agent.output();
}

HttpResult SiteTest::deploy(const nlohmann::json& request) {
  return agent.send("PUT", "/api/v1/routes", request.dump());
}

std::string SiteTest::routeFile(const std::string& domain) {
  // For example.com this gives /etc/nginx/conf.d/vesk-example.com.conf.
  return std::string(kConfD) + "/vesk-" + domain + ".conf";
}

std::string SiteTest::historyDir(const std::string& domain) {
  return std::string(kConfD) + "/.vesk-" + domain + ".conf.versions";
}

std::vector<std::string> SiteTest::snapshots(const std::string& domain) {
  std::vector<std::string> found;
  std::error_code ec;
  // A missing history directory sets ec, ends the loop at once and gives an empty list.
  for (const auto& e : std::filesystem::directory_iterator(historyDir(domain), ec)) {
    found.push_back(e.path().filename());
  }
  std::sort(found.begin(), found.end());
  return found;
}

size_t SiteTest::reloadCount() {
  size_t n = 0;
  for (const std::string& call : toolCalls("nginx")) {
    // Only the exact reload command counts; other nginx calls the agent makes through the wrapper
    // are ignored.
    if (call == "nginx -s reload") ++n;
  }
  return n;
}

}  // namespace vesk::e2e
