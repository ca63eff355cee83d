// Reliability of the HTTP transport: deadlines, body caps, slow handlers,
// many idle connections, and no leaks. Runs a real server on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/json.h"
#include "platform/http_server.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

class Socket {
 public:
  explicit Socket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until `marker` has arrived, the peer closes, or the time is up.
  std::string readUntil(std::string_view marker, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find(marker) == std::string::npos) {
      if (readOnce(deadline) != Read::Data) break;
    }
    size_t end = buffer_.find(marker);
    std::string out = end == std::string::npos ? buffer_ : buffer_.substr(0, end + marker.size());
    buffer_.erase(0, out.size());
    return out;
  }
  // True when the peer closed the connection within the time.
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Read r;
    while ((r = readOnce(deadline)) == Read::Data) {
    }
    return r == Read::Closed;
  }
  const std::string& pending() const { return buffer_; }

 private:
  enum class Read { Data, Closed, TimedOut };
  // One read into the buffer, waiting at most until the deadline.
  Read readOnce(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::TimedOut;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Read::TimedOut;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return Read::Closed;
    buffer_.append(buf, static_cast<size_t>(n));
    return Read::Data;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A server with the test's own routes: /ping (inline), /block (waits until
// released, on the pool), /echo (cap 32768, decodes {"name": ...}).
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(HttpServerOptions{}, [this](HttpRequest& r) {
      HttpDispatch d;
      if (r.path == "/ping") {
        d.runInline = true;
        d.handler = [](HttpRequest&, HttpResponse& w) { agent::writeJSON(w, 200, agent::Json{{"ok", true}}); };
      } else if (r.path == "/block") {
        d.handler = [this](HttpRequest&, HttpResponse& w) {
          std::unique_lock lock(mu_);
          ++blocked_;
          changed_.notify_all();
          changed_.wait(lock, [this] { return released_; });
          w.body = "done";
        };
      } else if (r.path == "/echo" || r.path == "/large") {
        d.bodyCap = r.path == "/echo" ? 32768 : 16 << 20;
        d.handler = [](HttpRequest& req, HttpResponse& w) {
          std::string name;
          agent::JsonFields fields;
          fields.field("name", &name);
          if (!agent::decodeBody(req, fields)) return agent::writeError(w, 400, "invalid JSON");
          agent::writeJSON(w, 200, agent::Json{{"size", name.size()}});
        };
      } else {
        HttpResponse w;
        w.status = 404;
        d.reply = w;
      }
      return d;
    });
    ASSERT_TRUE(server_->listen("127.0.0.1:0").ok());
    port_ = server_->boundPort();
    serving_ = std::thread([this] { server_->serve(); });
  }

  void TearDown() override {
    release();
    server_->shutdown();
    serving_.join();
    server_.reset();
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

  std::string get(Socket& s, const std::string& path, const std::string& extra = "") {
    s.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    return s.readUntil("}\n", 5s);
  }

  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  int blocked_ = 0;
  bool released_ = false;
};

TEST_F(TransportTest, TricklingHeaderLosesConnectionAfterTenSeconds) {
  Socket s(port_);
  std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a');
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : request) {
    if (!s.send(std::string(1, c)) || s.closedWithin(1s)) {
      closed = true;
      break;
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(elapsed, 9s);
  EXPECT_LT(elapsed, 13s);
  EXPECT_EQ(s.pending(), "");  // no reply for a request that never came whole
}

TEST_F(TransportTest, IdleKeepAliveConnectionsDoNotDelayNewRequest) {
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Socket>(port_));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_NE(get(*idle.back(), "/ping").find("200 OK"), std::string::npos);
  }
  Socket fresh(port_);
  EXPECT_NE(get(fresh, "/ping").find("{\"ok\":true}"), std::string::npos);
  // The idle ones are still usable.
  EXPECT_NE(get(*idle.front(), "/ping").find("200 OK"), std::string::npos);
}

TEST_F(TransportTest, BlockingHandlerDoesNotDelayPing) {
  Socket slow(port_);
  slow.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, 5s, [this] { return blocked_ == 1; }));
  }
  Socket quick(port_);
  EXPECT_NE(get(quick, "/ping").find("{\"ok\":true}"), std::string::npos);
  release();
  EXPECT_NE(slow.readUntil("done", 5s).find("done"), std::string::npos);
}

TEST_F(TransportTest, BodyCapAndDecoding) {
  auto post = [&](Socket& s, const std::string& body, const std::string& extra = "") {
    s.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body);
    return s.readUntil("}\n", 5s);
  };
  // An object of exactly the cap is read; one byte more is refused.
  std::string fits = "{\"name\":\"" + std::string(32768 - 11, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 32768u);
  Socket a(port_);
  EXPECT_NE(post(a, fits).find("{\"size\":32757}"), std::string::npos);
  Socket b(port_);
  std::string over = "{\"name\":\"" + std::string(32768 - 10, 'x') + "\"}";
  EXPECT_NE(post(b, over).find("400 Bad Request"), std::string::npos);
  EXPECT_TRUE(b.closedWithin(3s));

  // Refused from the declared length alone, before the body is sent.
  Socket c(port_);
  c.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 32769\r\n\r\n{\"name\":");
  std::string reply = c.readUntil("}\n", 5s);
  EXPECT_NE(reply.find("400 Bad Request"), std::string::npos);
  EXPECT_NE(reply.find("{\"error\":\"invalid JSON\"}"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(3s));

  // A chunked body over the cap stops being read at the cap.
  Socket d(port_);
  d.send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8001\r\n" +
         std::string(0x8001, ' '));
  EXPECT_NE(d.readUntil("}\n", 5s).find("invalid JSON"), std::string::npos);

  // A route with a large cap takes a declared length beyond the parser's
  // own default limit of 1 MiB.
  Socket big(port_);
  std::string large = "{\"name\":\"" + std::string(2 << 20, 'x') + "\"}";
  big.send("PUT /large HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(large.size()) +
           "\r\n\r\n" + large);
  EXPECT_NE(big.readUntil("}\n", 10s).find("{\"size\":2097152}"), std::string::npos);

  // Expect: 100-continue is answered before the body is sent.
  Socket e(port_);
  e.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(e.readUntil("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  e.send("{\"name\":\"a\"}");
  EXPECT_NE(e.readUntil("}\n", 5s).find("{\"size\":1}"), std::string::npos);
}

TEST_F(TransportTest, PipelinedRequestsAnsweredInOrder) {
  Socket s(port_);
  s.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n{\"name\":\"a\"}"
         "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(s.readUntil("}\n", 5s).find("{\"size\":1}"), std::string::npos);
  EXPECT_NE(s.readUntil("}\n", 5s).find("{\"ok\":true}"), std::string::npos);
}

size_t countEntries(const char* dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir);
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST_F(TransportTest, NoDescriptorOrThreadLeaks) {
  {  // warm up: the pool's first thread and the Date cache
    Socket s(port_);
    get(s, "/ping");
  }
  size_t fdsBefore = countEntries("/proc/self/fd");
  size_t threadsBefore = countEntries("/proc/self/task");
  Socket keepAlive(port_);
  for (int i = 0; i < 10000; ++i) {
    if (i % 10 == 0) {  // a new connection, some through the pool, some refused early
      Socket s(port_);
      std::string path = i % 20 == 0 ? "/echo" : "/nothing";
      s.send("PUT " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"name\":\"a\"}");
      ASSERT_TRUE(s.closedWithin(5s)) << i;
    } else {
      ASSERT_NE(get(keepAlive, "/ping").find("200 OK"), std::string::npos) << i;
    }
  }
  // Connections close on the server's side asynchronously. A leak would
  // show as hundreds of descriptors (a thousand connections were made); a
  // couple of slack covers the kept-alive socket and the sanitizer runtime.
  for (int i = 0; i < 250 && countEntries("/proc/self/fd") > fdsBefore + 1; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(countEntries("/proc/self/fd"), fdsBefore + 3);
  EXPECT_LE(countEntries("/proc/self/task"), threadsBefore + 1);
}

TEST(TransportShutdownTest, RunningRequestFinishesWithinGrace) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  HttpServer server(HttpServerOptions{}, [&](HttpRequest&) {
    HttpDispatch d;
    d.handler = [&](HttpRequest&, HttpResponse& w) {
      started.set_value();
      std::this_thread::sleep_for(500ms);
      finished = true;
      w.body = "finished";
    };
    return d;
  });
  ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
  std::thread serving([&] { EXPECT_EQ(server.serve().message(), "http: Server closed"); });
  Socket idle(server.boundPort());
  Socket busy(server.boundPort());
  busy.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  started.get_future().wait();
  server.shutdown();
  EXPECT_TRUE(idle.closedWithin(2s));  // idle connections close at once
  EXPECT_NE(busy.readUntil("finished", 5s).find("Connection: close"), std::string::npos);
  serving.join();
  EXPECT_TRUE(finished);
  Socket refused(server.boundPort());
  EXPECT_FALSE(refused.connected());
}

}  // namespace
}  // namespace vesk::platform
