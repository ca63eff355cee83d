// The end-to-end box. Every e2e test binary runs inside private mount,
// network and pid namespaces (unshare), with tmpfs over each host path the
// agent or nginx writes, so tests never touch the machine's own /etc or
// ports. A real nginx runs inside; fake tools stand in for what cannot run
// here (systemctl, journalctl, package managers, firewalls, frps) and log
// their calls.
//
// Each test starts from a fresh box: BoxTest::SetUp resets every managed
// path, re-seeds /etc/nginx from the machine's copy, and stops any nginx
// and agent left from the previous test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::e2e {

inline constexpr const char* kToken = "e2e-secret-token";
inline constexpr const char* kFakeBin = "/tmp/box/fakebin";
inline constexpr const char* kCallLog = "/tmp/box/calls.log";

struct HttpResult {
  long status = 0;  // 0 when the request failed at the transport
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;                           // curl's text on failure
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  long timeoutMs = 30000;
  std::string resolveTo;  // "host:port:address" for curl's resolve list
  bool insecure = false;  // accept any TLS certificate
};

HttpResult httpRequest(const HttpCall& call);

// A running agent process with its output captured.
class Agent {
 public:
  Agent() = default;
  Agent(Agent&& other) noexcept;
  Agent& operator=(Agent&& other) noexcept;
  ~Agent();

  // Starts the agent binary with flags and extra environment (over a clean
  // base: PATH with the fake tools first, HOME, and nothing of the test's).
  static Agent start(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

  // Waits until the agent answers on its port (true) or has exited.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit; nullopt on time-out. The value is the raw wait status.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void signal(int sig);
  std::string output() const;  // stdout and stderr so far
  pid_t pid() const { return pid_; }

  // Requests to the agent's API, by default with the right token.
  HttpResult get(const std::string& path, std::optional<std::string> token = kToken);
  HttpResult send(const std::string& method, const std::string& path, const std::string& body,
                  std::optional<std::string> token = kToken);
  std::string baseUrl() const { return "http://" + listen_; }

 private:
  pid_t pid_ = -1;
  std::string listen_ = "127.0.0.1:7700";
  std::string outputPath_;
  bool exited_ = false;
  int status_ = 0;
};

// Fake host programs: a script per tool in kFakeBin that logs its
// arguments to kCallLog (one line: "tool arg1 arg2") and then runs the
// given shell body.
void fakeTool(const std::string& name, const std::string& body = "exit 0");
// The logged calls, optionally only those of one tool.
std::vector<std::string> toolCalls(const std::string& name = "");

// nginx inside the box.
void startNginx();
void stopNginx();
bool nginxRunning();
// Hides the machine's nginx (an empty tmpfs over /usr/sbin) until the next
// test's reset.
void hideNginx();
// Runs a program (argv) and returns its exit status and combined output.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// Writes a file (creating parents), or reads one ("" when missing).
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

// Whether the box could be entered; tests that need it fail under CI and
// skip elsewhere when it could not.
bool inBox();

class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace vesk::e2e
