#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/strings.h"

extern char** environ;

namespace vesk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long output is still collected after the child itself has exited, for
// programs it left behind that still hold the pipe (a daemon that forgot to
// close its standard output would otherwise hold the caller forever).
constexpr auto kOutputGraceAfterExit = std::chrono::seconds(2);
// Without a pidfd the child's exit is noticed by looking this often.
constexpr auto kExitCheckInterval = std::chrono::milliseconds(50);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string_view envKey(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The agent's environment with `extra` laid over it; a later entry replaces
// an earlier one with the same key.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& entry : extra) {
    std::string_view key = envKey(entry);
    std::erase_if(env, [key](const std::string& have) { return envKey(have) == key; });
    env.push_back(entry);
  }
  return env;
}

std::vector<char*> cStringArray(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Moves fd above the standard descriptors, so that setting up the child's
// 0, 1 and 2 can never clobber it (the agent may run with some of them
// closed).
int aboveStdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// A descriptor that becomes readable when the child exits; -1 on kernels
// without pidfds. (Called through syscall: glibc 2.36's <sys/pidfd.h> lacks
// C++ linkage.)
int openPidFd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool childHasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid != 0;
}

int pollTimeoutMs(Clock::time_point now, std::optional<Clock::time_point> wakeAt) {
  if (!wakeAt) return -1;
  if (*wakeAt <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Reads the child's output until end of file (or the grace period after the
// child's exit runs out), killing the process group at the deadline. The
// child is not reaped here: as an unreaped zombie it keeps its pid, so the
// group id that the kill addresses cannot be reused by a stranger.
std::string collectOutput(pid_t pid, int readFd, std::optional<Clock::time_point> killAt) {
  UniqueFd pidFd(openPidFd(pid));
  bool killed = false;
  bool exited = false;
  std::optional<Clock::time_point> stopAt;
  std::string output;
  char buf[16384];

  for (;;) {
    Clock::time_point now = Clock::now();
    if (!killed && killAt && now >= *killAt) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (!exited && pidFd.get() < 0 && childHasExited(pid)) {
      exited = true;
      stopAt = now + kOutputGraceAfterExit;
    }
    if (stopAt && now >= *stopAt) break;

    std::optional<Clock::time_point> wakeAt = stopAt;
    if (!killed) wakeAt = earliest(wakeAt, killAt);
    if (!exited && pidFd.get() < 0) wakeAt = earliest(wakeAt, now + kExitCheckInterval);

    pollfd fds[2] = {{readFd, POLLIN, 0}, {pidFd.get(), POLLIN, 0}};
    nfds_t count = (!exited && pidFd.get() >= 0) ? 2 : 1;
    int ready = ::poll(fds, count, pollTimeoutMs(now, wakeAt));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (count == 2 && fds[1].revents != 0) {
      exited = true;
      stopAt = Clock::now() + kOutputGraceAfterExit;
    }
    if (fds[0].revents != 0) {
      ssize_t n = ::read(readFd, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
  return output;
}

Error reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno("wait", errno);
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? Error() : Error::exitStatus(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Error::signaled(WTERMSIG(status));
  return Error::msg("wait: unexpected status " + std::to_string(status));
}

}  // namespace

std::string lookPath(std::string_view name) {
  if (name.empty() || hasNul(name)) return "";
  if (contains(name, "/")) {
    std::string path(name);
    return isExecutableFile(path) ? path : "";
  }
  const char* pathEnv = std::getenv("PATH");
  if (pathEnv == nullptr) return "";
  for (const std::string& dir : split(pathEnv, ":")) {
    if (!startsWith(dir, "/")) continue;
    std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = Error::msg("exec: no command");
    return result;
  }
  std::string path = lookPath(argv[0]);
  if (path.empty()) {
    if (contains(argv[0], "/")) {
      path = argv[0];  // let the start report why it cannot be run
    } else {
      result.error = Error::msg("exec: \"" + argv[0] + "\": executable file not found in $PATH");
      return result;
    }
  }

  std::vector<std::string> args = argv;
  std::vector<std::string> env =
      options.extraEnv.empty() ? std::vector<std::string>() : mergedEnvironment(options.extraEnv);
  if (hasNul(path) || std::any_of(args.begin(), args.end(), hasNul) ||
      std::any_of(env.begin(), env.end(), hasNul)) {
    result.error = Error::fromErrno("fork/exec", path, EINVAL);
    return result;
  }
  std::vector<char*> argPtrs = cStringArray(args);
  std::vector<char*> envPtrs = cStringArray(env);
  char** envp = options.extraEnv.empty() ? environ : envPtrs.data();

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.error = Error::fromErrno("pipe", errno);
    return result;
  }
  UniqueFd readEnd(aboveStdio(pipeFds[0]));
  int moveErrno = errno;
  UniqueFd childEnd(aboveStdio(pipeFds[1]));
  if (childEnd.get() < 0) moveErrno = errno;
  if (readEnd.get() < 0 || childEnd.get() < 0) {
    result.error = Error::fromErrno("pipe", moveErrno);
    return result;
  }

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), childEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), childEnd.get(), STDERR_FILENO);
  // Our own descriptors are close-on-exec; this also covers any a library
  // opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttr attr;
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  sigset_t allSignals;
  sigfillset(&allSignals);
  // The agent blocks SIGINT/SIGTERM in its threads and may ignore others;
  // the child starts with default handling and nothing blocked.
  posix_spawnattr_setsigmask(attr.get(), &emptyMask);
  posix_spawnattr_setsigdefault(attr.get(), &allSignals);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                           POSIX_SPAWN_SETSIGDEF);

  Clock::time_point started = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argPtrs.data(), envp);
  childEnd.reset();  // only the child holds the write end now
  if (rc != 0) {
    result.error = Error::fromErrno("fork/exec", path, rc);
    return result;
  }

  std::optional<Clock::time_point> killAt;
  if (options.timeout) {
    auto timeout = std::chrono::duration_cast<Clock::duration>(*options.timeout);
    if (timeout < Clock::time_point::max() - started) killAt = started + timeout;  // else: never
  }
  result.output = collectOutput(pid, readEnd.get(), killAt);
  readEnd.reset();
  result.error = reap(pid);
  return result;
}

}  // namespace vesk::platform
