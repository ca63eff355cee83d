/*
 * Builds the failing Error values declared in the header. fromErrno joins an operation, an
 * optional path and the system's text for the errno; exitStatus and signaled describe how a child
 * ended; wrap and append change the text of a copy. The errno and exit status travel as fields
 * beside the text, so changing the text keeps them.
 */
#include "base/error.h"

#include <signal.h>
#include <string.h>

#include <string>

namespace vesk {

namespace {

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(errnum, buf, sizeof buf));
}

// The names Go's os/exec uses, which users of this system already know.
std::string signalName(int signum) {
  // Unlisted signals fall back to their number, so 10 gives "signal 10".
  switch (signum) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    default: return "signal " + std::to_string(signum);
  }
}

}  // namespace

Error Error::fromErrno(std::string_view op, std::string_view path, int errnum) {
  Error e(std::string(op) + " " + std::string(path) + ": " + errnoText(errnum));
  e.errno_ = errnum;
  return e;
}

Error Error::fromErrno(std::string_view op, int errnum) {
  Error e(std::string(op) + ": " + errnoText(errnum));
  e.errno_ = errnum;
  return e;
}

Error Error::exitStatus(int status) {
  Error e("exit status " + std::to_string(status));
  e.exit_code_ = status;
  return e;
}

// Records neither errno nor exit code, so exitCode() stays empty for a child killed by a signal.
Error Error::signaled(int signum) {
  return Error("signal: " + signalName(signum));
}

Error Error::wrap(std::string_view prefix) const {
  Error e = *this;
  // Sets failed_ even on a default (success) Error, so wrapping always yields a failure; errno_
  // and exit_code_ come along in the copy.
  e.failed_ = true;
  e.message_ = std::string(prefix) + message_;
  return e;
}

Error Error::append(std::string_view suffix) const {
  Error e = *this;
  e.failed_ = true;
  e.message_ = message_ + std::string(suffix);
  return e;
}

}  // namespace vesk
