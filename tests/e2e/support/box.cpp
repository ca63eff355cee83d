/*
 * Runs each e2e binary inside a throwaway sandbox and gives tests the helpers to drive the agent
 * there. main re-executes the binary under unshare with private mount, network and pid namespaces;
 * setupBox then puts /tmp on tmpfs, keeps the source and build trees, brings up loopback, and
 * resetBox stacks fresh overlays on /etc, /var and /usr/local plus a new /run, which
 * BoxTest::SetUp repeats before every test. Agent launches the agent binary with a built
 * environment and a log file, and httpRequest talks to it through libcurl. Fake tools log their
 * calls for toolCalls to read back.
 */
#include "e2e/support/box.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"

namespace vesk::e2e {

namespace {

// Set only by main when VESK_IN_BOX is "1"; BoxTest::SetUp skips or fails every test while it is
// false.
bool gInBox = false;

// Host paths the agent or nginx may write: each becomes an overlay whose
// upper layer is on the box's tmpfs, so the machine's own files are seen
// but never changed.
const char* const kOverlays[] = {"/etc", "/var", "/usr/local"};

// Only the exact value "true" turns a skipped box into a failure.
bool ciMode() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Reports errno from the failed call and leaves with _Exit, so no destructors or atexit handlers
// run with the box half built.
void die(const std::string& what) {
  std::cerr << "e2e box: " << what << ": " << std::strerror(errno) << std::endl;
  std::_Exit(1);
}

// The generation number gives each reset new, empty upper and work directories: /etc in generation
// 2 uses /tmp/box/ovl/etc.2/upper, so nothing written in earlier tests shows through.
void mountOverlay(const std::string& target, int generation) {
  std::string base = "/tmp/box/ovl" + target + "." + std::to_string(generation);
  std::string upper = base + "/upper", work = base + "/work";
  if (!makeDirAll(upper, 0755).ok() || !makeDirAll(work, 0755).ok()) die("mkdir " + base);
  std::string options = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
    die("mount overlay on " + target);
  }
}

// Kills every process in the box but this one (the box's pid 1) and reaps.
void killOthers() {
  // Up to 50 rounds 20 ms apart: killed processes may have forked first, so /proc is scanned again
  // until a round finds nothing left.
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      // Non-numeric entries such as "self" leave end on a non-NUL character and are skipped, as
      // are pid 1 and this process.
      if (*end != '\0' || pid <= 1 || pid == ::getpid()) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      any = true;
    }
    ::closedir(proc);
    // As pid 1 this process inherits orphans; reaping them removes their zombie entries from
    // /proc, without which every round would find them again and the loop would not stop early.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int gGeneration = 0;

// A fresh box: every overlay gets an empty upper layer, /run is emptied.
void resetBox() {
  // Processes are killed first so none still uses files under the overlays when they are detached.
  killOthers();
  ::umount2("/usr/sbin", MNT_DETACH);  // a test may have hidden nginx
  for (const char* target : kOverlays) {
    // The first call has nothing to detach; later calls drop the previous overlay so the new one's
    // lower layer is the machine's directory and not the last test's overlay.
    if (gGeneration > 0 && ::umount2(target, MNT_DETACH) != 0) die(std::string("umount ") + target);
  }
  if (gGeneration > 0) ::umount2("/run", MNT_DETACH);
  ++gGeneration;
  for (const char* target : kOverlays) mountOverlay(target, gGeneration);
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) die("mount /run");
  // A container's /etc/hosts is often a bind mount that the overlay hides.
  writeFile("/etc/hosts", "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n");
  // Removing these inside the overlay only hides host copies in the lower layer, so every test
  // starts without agent or frp state.
  for (const char* stale : {"/var/lib/vesk-agent", "/etc/vesk-agent", "/etc/frp"}) {
    run({"rm", "-rf", stale});
  }
  // The fake tool directory and the call log start empty for each test, so toolCalls sees only
  // this test's calls.
  run({"rm", "-rf", kFakeBin, kCallLog});
  makeDirAll(kFakeBin, 0755);
  writeFile(kCallLog, "");
}

void setupBox() {
  // Private propagation keeps every mount made below from reaching the machine's mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make mounts private");
  // The box's own /tmp hides the machine's; a checkout or build that lives
  // under /tmp is bound back in at its path so the agent binary stays there.
  std::vector<std::pair<std::string, int>> keep;
  // A directory under /tmp is opened by O_PATH before the tmpfs hides it, then bound back at the
  // same path through /proc/self/fd.
  for (std::string dir : {std::string(VESK_SOURCE_DIR), dirName(VESK_AGENT_BINARY)}) {
    if (!startsWith(dir, "/tmp/")) continue;
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die("open " + dir);
    keep.emplace_back(dir, fd);
  }
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) die("mount /tmp");
  for (const auto& [dir, fd] : keep) {
    std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (!makeDirAll(dir, 0755).ok() || ::mount(source.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      die("bind " + dir);
    }
    ::close(fd);
  }
  // A new network namespace starts with loopback down, and every server in the box listens on it.
  if (run({"ip", "link", "set", "lo", "up"}) != 0) die("ip link set lo up");
  resetBox();
}

size_t collectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* out) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(out);
  std::string line(data, size * count);
  // A new status line starts a new response, so only the headers of the last response remain;
  // names are lowercased and a repeated name keeps its last value.
  if (startsWith(line, "HTTP/")) headers->clear();  // a 100 Continue came first
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    (*headers)[toLowerAscii(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
  }
  return size * count;
}

bool canConnect(const std::string& listen) {
  std::string host = listen.substr(0, listen.rfind(':'));
  std::string port = listen.substr(listen.rfind(':') + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

}  // namespace

bool inBox() { return gInBox; }

// On a transport failure status keeps its default and error holds curl's message; otherwise status
// is the HTTP code of the final response.
HttpResult httpRequest(const HttpCall& call) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  for (const std::string& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  // NOSIGNAL keeps curl's timeout handling from using signals; the empty PROXY below ignores any
  // proxy set in the environment.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // tests send paths exactly
  // HEAD uses NOBODY so curl does not wait for a body; a GET that has a body, and any other
  // method, is sent by name.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET" || !call.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  // Methods other than GET and HEAD always get POSTFIELDS, so a POST with an empty body goes out
  // with Content-Length 0 instead of no body at all.
  if (!call.body.empty() || (call.method != "GET" && call.method != "HEAD")) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  // resolveTo is one curl resolve entry of the form host:port:address, letting a URL's host reach
  // a chosen address without DNS.
  if (!call.resolveTo.empty()) {
    resolve = curl_slist_append(resolve, call.resolveTo.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  }
  if (call.insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    result.error = curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return result;
}

// The new object starts from its member defaults and swaps with other, so other ends up holding
// those defaults.
Agent::Agent(Agent&& other) noexcept { *this = std::move(other); }

// Swapping means the object assigned to hands its previous process to other, whose destructor then
// kills it.
Agent& Agent::operator=(Agent&& other) noexcept {
  std::swap(pid_, other.pid_);
  std::swap(listen_, other.listen_);
  std::swap(outputPath_, other.outputPath_);
  std::swap(exited_, other.exited_);
  std::swap(status_, other.status_);
  return *this;
}

// A process still running when its Agent goes away is killed and reaped, so it cannot hold a port
// into the next test.
Agent::~Agent() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The environment is built from scratch and only the sanitizer options pass through from the host;
// env entries override the defaults.
Agent Agent::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  static int counter = 0;
  Agent agent;
  agent.outputPath_ = "/tmp/box/agent-" + std::to_string(++counter) + ".log";
  std::map<std::string, std::string> fullEnv = {
      {"PATH", std::string(kFakeBin) + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", "/root"},
      {"TZ", "UTC"},
  };
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) fullEnv[pass] = v;
  }
  for (const auto& [k, v] : env) fullEnv[k] = v;
  if (auto it = fullEnv.find("VESK_AGENT_LISTEN"); it != fullEnv.end() && !it->second.empty()) {
    agent.listen_ = it->second;
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-listen" || args[i] == "--listen") agent.listen_ = args[i + 1];
  }
  for (const std::string& a : args) {
    if (startsWith(a, "-listen=")) agent.listen_ = a.substr(8);
    if (startsWith(a, "--listen=")) agent.listen_ = a.substr(9);
  }
  if (isBlank(agent.listen_)) agent.listen_ = "127.0.0.1:7700";

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : fullEnv) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = VESK_AGENT_BINARY;
  std::vector<std::string> argStrings = {binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // dup2 clears close-on-exec on descriptors 1 and 2, so the agent writes both streams into the
  // log while the original descriptor closes at exec.
  int out = ::open(agent.outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  agent.pid_ = pid;
  return agent;
}

// Polls every 10 ms; if the process has exited it returns false at once instead of waiting for the
// deadline, and its status is kept for waitExit.
bool Agent::waitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    if (exited_) return false;
    if (canConnect(listen_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Returns the raw wait status, or nullopt if the process is still running at the deadline.
std::optional<int> Agent::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

// Once the process is reaped its pid may belong to another process, so no signal is sent then.
void Agent::signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

std::string Agent::output() const { return vesk::e2e::readFile(outputPath_); }

HttpResult Agent::get(const std::string& path, std::optional<std::string> token) {
  return send("GET", path, "", std::move(token));
}

// The bearer header is added only when a token is given, and the JSON content type only for a
// non-empty body.
HttpResult Agent::send(const std::string& method, const std::string& path, const std::string& body,
                       std::optional<std::string> token) {
  HttpCall call;
  call.method = method;
  call.url = baseUrl() + path;
  call.body = body;
  if (token) call.headers.push_back("Authorization: Bearer " + *token);
  if (!body.empty()) call.headers.push_back("Content-Type: application/json");
  return httpRequest(call);
}

// The script logs its name and each argument after a space as one line, then runs body; a tool
// named t called with "a b" logs "t a b".
void fakeTool(const std::string& name, const std::string& body) {
  std::string script = "#!/bin/sh\nprintf '%s' '" + name + "' >> " + kCallLog +
                       "\nfor a in \"$@\"; do printf ' %s' \"$a\" >> " + kCallLog +
                       "; done\necho >> " + kCallLog + "\n" + body + "\n";
  writeFile(std::string(kFakeBin) + "/" + name, script, 0755);
}

std::vector<std::string> toolCalls(const std::string& name) {
  std::vector<std::string> calls;
  for (const std::string& line : split(readFile(kCallLog), "\n")) {
    if (line.empty()) continue;
    // A call matches on the whole name or the name followed by a space, so "ip" does not match
    // "iptables -L"; an empty name returns every call.
    if (name.empty() || line == name || startsWith(line, name + " ")) calls.push_back(line);
  }
  return calls;
}

// Output is read until EOF, which comes once the child's descriptors close; the result is the exit
// code, 127 if exec failed, 128 plus the signal, or -1 if the pipe could not be made.
int run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void startNginx() {
  std::string out;
  // A failed start is recorded as a test failure but the test goes on.
  if (run({"nginx"}, &out) != 0) ADD_FAILURE() << "nginx did not start: " << out;
}

// Waits up to 200 × 10 ms = 2 s for nginx to go, reaping exited processes that were handed to this
// pid 1.
void stopNginx() {
  run({"nginx", "-s", "quit"});
  for (int i = 0; i < 200 && nginxRunning(); ++i) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void hideNginx() {
  // An empty read-only tmpfs over /usr/sbin hides the nginx binary; resetBox detaches it before
  // the next test.
  if (::mount("tmpfs", "/usr/sbin", "tmpfs", MS_RDONLY, "mode=0755") != 0) {
    ADD_FAILURE() << "hide nginx: " << std::strerror(errno);
  }
}

bool nginxRunning() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    std::string comm = readFile(std::string("/proc/") + e->d_name + "/comm");
    if (trimmed(comm) == "nginx") {
      // A zombie master left for pid 1 to reap does not count.
      std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
      // The state letter follows the closing parenthesis of the command name and a space, as in
      // "123 (nginx) Z"; rfind is used in case the name itself contains a parenthesis.
      size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  // Parent directories are created first, and chmod after writing gives the exact mode whatever
  // the umask.
  makeDirAll(dirName(path), 0755);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  auto data = vesk::readFile(path);
  // Any read error gives an empty string, so a missing file and an empty one look the same.
  return data.ok() ? *data : std::string();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat makes a dangling symbolic link count as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void BoxTest::SetUp() {
  if (!inBox()) {
    if (ciMode()) FAIL() << "the e2e box could not be entered (root and unshare are needed)";
    GTEST_SKIP() << "the e2e box needs root and unshare";
  }
  // Each test starts from a freshly reset box.
  resetBox();
}

void BoxTest::TearDown() {
  if (inBox()) killOthers();
}

}  // namespace vesk::e2e

// Every e2e binary enters the box first: it re-runs itself under unshare
// with private mount, network and pid namespaces, then sets the box up.
int main(int argc, char** argv) {
  // Outside the box, with root and unshare available, the binary re-executes itself; VESK_IN_BOX
  // is set first so the copy started by unshare takes the inside branch.
  const char* inside = std::getenv("VESK_IN_BOX");
  if (inside == nullptr || std::string(inside) != "1") {
    if (::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0) {
      ::setenv("VESK_IN_BOX", "1", 1);
      char self[4096];
      // readlink adds no terminator, hence one byte is kept free for it.
      ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      if (n > 0) {
        self[n] = '\0';
        std::vector<const char*> args = {"unshare", "--mount", "--net",   "--pid", "--fork",
                                         "--mount-proc", "--propagation", "private", "--", self};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv("/usr/bin/unshare", const_cast<char* const*>(args.data()));
      }
      // execv only returns on failure; the tests then run outside the box, where every BoxTest
      // skips, or fails in CI.
      std::cerr << "e2e box: cannot enter the box: " << std::strerror(errno) << std::endl;
    }
  } else {
    vesk::e2e::gInBox = true;
    vesk::e2e::setupBox();
  }
  // curl's global set-up runs once before any test makes a request.
  curl_global_init(CURL_GLOBAL_ALL);
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  // Processes left behind by the last test are killed before the box's pid 1 exits.
  if (vesk::e2e::gInBox) vesk::e2e::killOthers();
  return result;
}
