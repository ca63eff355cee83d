// Running host programs (nginx, systemctl, package managers, firewall
// tools). A program is started directly from an argv vector, never through
// a shell, so arguments reach it literally. Its standard input is /dev/null;
// standard output and standard error share one pipe and come back as one
// interleaved text; it inherits no other descriptor of the agent; it runs in
// its own process group, so a timeout kills it together with everything it
// started; and it is always reaped.
//
// Thread safety: every function here may be called from many threads at
// once. Nothing is shared between calls; the agent's environment is only
// read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::platform {

// The executable that running `name` would start. A name containing "/" is
// checked as it stands; any other name is searched for in the directories of
// $PATH, in order (relative and empty entries are skipped, so a program is
// never picked up from whatever the current directory happens to be).
// Returns "" when no executable file is found.
std::string lookPath(std::string_view name);

struct RunOptions {
  // "KEY=VALUE" entries added to the agent's environment for the child;
  // a key already set in the agent's environment is replaced.
  std::vector<std::string> extraEnv;
  // When set, the child's whole process group is killed with SIGKILL once
  // the program has run this long.
  std::optional<std::chrono::nanoseconds> timeout;
};

struct RunResult {
  // Standard output and standard error as they arrived, interleaved.
  std::string output;
  // Success for exit status 0. Otherwise one of:
  //   "exit status N"       (Error::exitCode() gives N)
  //   "signal: killed"      and the like, for a child ended by a signal
  //   `exec: "NAME": executable file not found in $PATH`
  //   "exec: no command"    for an empty argv or program name
  //   "fork/exec PATH: <strerror>" when the program could not be started
  Error error;
};

// Runs argv[0] (found with lookPath) with the arguments argv[1..] and waits
// for it. Output written by programs the child left running is collected for
// a short grace period after the child itself exits, and no longer, so a
// daemon that keeps the pipe open cannot hold the caller forever.
RunResult runProgram(const std::vector<std::string>& argv,
                     const RunOptions& options = {});

}  // namespace vesk::platform
