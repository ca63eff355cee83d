/*
 * Writes one message to standard error with a local timestamp, adding a line feed when missing and
 * retrying short writes.
 */
#include "agent/logging.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace vesk::agent {

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write call keeps lines from different threads whole.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // On an error or a zero-length write, the rest of the line is dropped.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace vesk::agent
