/*
 * Exercises runProgram and lookPath against real child processes. The tests check that argv
 * reaches the program without any shell interpretation, that stdout and stderr share one captured
 * text, and the exact error messages and exit codes. They also cover environment overrides, a
 * timeout that kills the whole process group, returning once the direct child exits, descriptor
 * and signal-state hygiene in the child, concurrent calls, and reaping. The helpers read
 * /proc/<pid>/stat so the tests can see child states without waiting for them, which would reap
 * them.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Children of this process that have exited but were never waited for.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> zombies;
  // Only entries with all-digit names under /proc are processes; everything else is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain ")" or spaces, so parsing starts
    // after the last ")". The state and parent pid come next.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Only zombies whose parent is this test process count.
    if (state == 'Z' && ppid == ::getpid()) zombies.push_back(std::stoi(name));
  }
  return zombies;
}

// True once `pid` no longer runs (gone, or a zombie waiting for its reaper).
bool processEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // A missing stat file means the process has already been reaped.
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  // The state letter sits two characters after ")", past one space.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool waitUntilEnded(pid_t pid) {
  // Polls 200 times at 10 ms intervals, giving up after about two seconds.
  for (int i = 0; i < 200; ++i) {
    if (processEnded(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProcessTest, ArgumentsReachTheProgramLiterally) {
  // Each argument would be special to a shell. printf echoes each one followed by "|", so any
  // splitting, expansion or globbing would show. The empty argument gives the final "||".
  RunResult r = runProgram({"printf", "%s|", "a b", "x;y", "'q\"", "$HOME", "`id`", "*", ""});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "a b|x;y|'q\"|$HOME|`id`|*||");
}

TEST(ProcessTest, StdoutAndStderrArriveInterleavedInOneText) {
  RunResult r = runProgram(
      {"sh", "-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; echo out3"});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The streams keep their relative order, which means both go into the same pipe rather than two
  // buffers joined afterwards.
  EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2\nout3\n");
}

TEST(ProcessTest, ErrorTexts) {
  std::string notExecutable = ::testing::TempDir() + "process_test_plain_file";
  // The file has a valid shebang but no execute bit, so exec fails with Permission denied.
  std::ofstream(notExecutable) << "#!/bin/sh\necho never\n";
  ::chmod(notExecutable.c_str(), 0644);

  struct Case {
    std::vector<std::string> argv;
    std::string error;
    std::optional<int> exitCode;
    std::string output;
  };
  // A non-zero exit gives "exit status N" plus an exit code. Death by signal gives no code. A bare
  // name missing from PATH gives the $PATH message. A name containing a slash reports the exec
  // failure under "fork/exec". Output written before a failure is still returned.
  const Case cases[] = {
      {{"false"}, "exit status 1", 1, ""},
      {{"sh", "-c", "echo partial; exit 7"}, "exit status 7", 7, "partial\n"},
      {{"sh", "-c", "kill -9 $$"}, "signal: killed", std::nullopt, ""},
      {{"no-such-program-vesk"},
       "exec: \"no-such-program-vesk\": executable file not found in $PATH", std::nullopt, ""},
      {{}, "exec: no command", std::nullopt, ""},
      {{"", "x"}, "exec: no command", std::nullopt, ""},
      {{notExecutable}, "fork/exec " + notExecutable + ": Permission denied", std::nullopt, ""},
      {{"/no/such/dir/prog"}, "fork/exec /no/such/dir/prog: No such file or directory",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "<empty argv>" : c.argv.front());
    RunResult r = runProgram(c.argv);
    EXPECT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(r.error.exitCode(), c.exitCode);
    EXPECT_EQ(r.output, c.output);
  }
  std::filesystem::remove(notExecutable);
}

TEST(ProcessTest, ExtraEnvironmentIsAddedAndOverrides) {
  ::setenv("VESK_PROCESS_TEST_OLD", "old", 1);
  RunOptions options;
  // Extra entries override inherited variables of the same name. Every other inherited variable is
  // kept.
  options.extraEnv = {"VESK_PROCESS_TEST_NEW=a b;c", "VESK_PROCESS_TEST_OLD=replaced"};
  RunResult r = runProgram({"env"}, options);
  ::unsetenv("VESK_PROCESS_TEST_OLD");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The leading line feed anchors the match at the start of an env line.
  EXPECT_THAT(r.output, HasSubstr("\nVESK_PROCESS_TEST_NEW=a b;c\n"));
  EXPECT_THAT(r.output, HasSubstr("\nVESK_PROCESS_TEST_OLD=replaced\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("VESK_PROCESS_TEST_OLD=old")));
  EXPECT_THAT(r.output, HasSubstr("\nPATH="));  // the agent's own environment is kept
}

TEST(ProcessTest, TimeoutKillsTheWholeProcessGroup) {
  RunOptions options;
  // sh prints its background child's pid and then waits. Only the timeout can end it, and it must
  // report "signal: killed".
  options.timeout = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  // The grandchild holds the pipe too: only killing the group ends the read.
  RunResult r = runProgram({"sh", "-c", "sleep 100 & echo $!; wait"}, options);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.error.message(), "signal: killed");
  // The generous bound only shows that the read did not wait out the 100-second sleep.
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  // atoi stops at the line feed, so the first output line yields the pid.
  pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0) << r.output;
  EXPECT_TRUE(waitUntilEnded(grandchild)) << "grandchild " << grandchild << " still runs";
}

TEST(ProcessTest, ProgramFinishingBeforeTheTimeoutSucceeds) {
  RunOptions options;
  options.timeout = std::chrono::seconds(30);
  RunResult r = runProgram({"echo", "done"}, options);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "done\n");
}

TEST(ProcessTest, LeftoverProgramHoldingThePipeDoesNotHoldTheCaller) {
  // sh exits at once; its background sleep keeps the pipe open.
  RunResult r = runProgram({"sh", "-c", "sleep 60 & echo $!"});
  // runProgram returns once sh exits, even though the sleep still holds the write end of the pipe.
  // The test then kills that sleep itself.
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  pid_t leftover = std::atoi(r.output.c_str());
  ASSERT_GT(leftover, 0) << r.output;
  ::kill(leftover, SIGKILL);
}

TEST(ProcessTest, ChildInheritsOnlyTheStandardDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(fd, 0);
  // dup2 gives descriptor 57 no close-on-exec flag, so the child inherits it unless runProgram
  // closes it.
  ASSERT_EQ(::dup2(fd, 57), 57);
  // $$ is sh's own pid, so ls lists sh's descriptors, not its own.
  RunResult r = runProgram({"sh", "-c", "ls /proc/$$/fd"});
  ::close(57);
  ::close(fd);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST(ProcessTest, ChildStartsWithDefaultSignalsAndNothingBlocked) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // A blocked mask and an ignored disposition both normally survive exec. The child reporting
  // neither shows that runProgram resets them.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  struct sigaction ignore{}, previousHup{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &previousHup);

  // SigBlk comes before SigIgn in /proc status, so one sscanf reads both lines.
  RunResult r = runProgram({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  ::sigaction(SIGHUP, &previousHup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << r.output;
  EXPECT_EQ(blocked, 0u);
  // Only the classic signals: glibc's posix_spawn leaves its two internal
  // real-time signals (32, 33) ignored in every child it starts.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << std::hex << ignored;
}

TEST(ProcessTest, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kThreads = 8;
  constexpr int kRunsEach = 5;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRunsEach; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // The tag is passed as $0, so each run must see exactly its own tag twice. Each thread
        // writes only its own slot in `failures`, and the slots are checked after every join; a
        // thread keeps only its last failure.
        RunResult r = runProgram({"sh", "-c", "echo \"$0\"; echo \"$0\" >&2", tag});
        if (!r.error.ok() || r.output != tag + "\n" + tag + "\n") {
          failures[t] = tag + ": " + r.error.message() + " [" + r.output + "]";
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST(ProcessTest, EveryChildIsReaped) {
  RunOptions quick;
  quick.timeout = std::chrono::milliseconds(100);
  // These calls cover a normal exit, a failing exit, death by signal, and a timeout that kills
  // either a single program or a shell together with its child. None of them may leave a zombie
  // behind.
  runProgram({"true"});
  runProgram({"false"});
  runProgram({"sh", "-c", "kill -9 $$"});
  runProgram({"sleep", "10"}, quick);
  runProgram({"sh", "-c", "sleep 10 & wait"}, quick);
  EXPECT_THAT(zombieChildren(), ::testing::IsEmpty());
}

TEST(ProcessTest, LookPath) {
  std::string dir = ::testing::TempDir() + "process_test_path";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/isdir");
  std::ofstream(dir + "/tool") << "#!/bin/sh\n";
  ::chmod((dir + "/tool").c_str(), 0755);
  std::ofstream(dir + "/plain") << "data\n";
  ::chmod((dir + "/plain").c_str(), 0644);

  std::string savedPath = std::getenv("PATH");
  std::filesystem::path savedCwd = std::filesystem::current_path();
  // Moving into the directory means "." and the empty PATH entry would both find `tool` if they
  // were searched.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  // Relative and empty entries are never searched, even when they would match.
  ::setenv("PATH", (".::" + dir + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(lookPath("tool"), dir + "/tool");
  EXPECT_EQ(lookPath("plain"), "");  // not executable
  EXPECT_EQ(lookPath("isdir"), "");  // a directory
  // /usr/bin comes before /bin in this PATH, so it wins.
  EXPECT_EQ(lookPath("sh"), "/usr/bin/sh");
  EXPECT_EQ(lookPath("no-such-program-vesk"), "");
  EXPECT_EQ(lookPath(""), "");
  ::setenv("PATH", ".", 1);
  EXPECT_EQ(lookPath("tool"), "");
  // A name containing a slash is checked directly against the working directory, with no search.
  EXPECT_EQ(lookPath("./tool"), "./tool");  // a name with a slash is checked as it stands
  EXPECT_EQ(lookPath("./plain"), "");
  ::setenv("PATH", savedPath.c_str(), 1);
  // The working directory is restored before the absolute-path checks.
  std::filesystem::current_path(savedCwd);
  EXPECT_EQ(lookPath(dir + "/tool"), dir + "/tool");
  EXPECT_EQ(lookPath(dir + "/isdir"), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesk::platform
