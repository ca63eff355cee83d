// The HTTP/1.1 transport: Boost.Beast coroutines on one I/O thread, with
// deadlines per phase (header, whole request, idle keep-alive), body caps
// enforced while reading, and a graceful stop. Cheap handlers run on the I/O
// thread; the others run on a bounded worker pool so that a handler that
// blocks for minutes never delays a ping.
//
// Thread safety: listen() and serve() are called from one thread;
// shutdown() may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/http.h"

namespace vesk::platform {

struct HttpServerOptions {
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds requestTimeout{60'000};
  std::chrono::milliseconds idleTimeout{120'000};
  std::chrono::milliseconds shutdownGrace{5'000};
  uint32_t maxHeaderBytes = 1 << 20;
  size_t maxConnections = 4096;
  size_t maxWorkers = 64;
  size_t maxQueuedRequests = 256;
  // What a route that reads no body still accepts and throws away, so that
  // a keep-alive connection stays usable.
  uint64_t discardBodyLimit = 64 * 1024;
};

// What the application decides once a request's header has arrived.
struct HttpDispatch {
  // Set for an answer that needs no handler (404, 405, 401): the body of
  // the request is then not read.
  std::optional<HttpResponse> reply;
  // Largest body the handler reads; negative: the handler reads no body.
  int64_t bodyCap = -1;
  // True for handlers that never block; they run on the I/O thread.
  bool runInline = false;
  std::function<void(HttpRequest&, HttpResponse&)> handler;
};

// Called on the I/O thread with the request's head (method, target, path,
// query, headers); may fill in request params. Must not block.
using HttpRouter = std::function<HttpDispatch(HttpRequest&)>;

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpRouter router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket on "host:port" (an empty host listens on
  // every interface). Errors read like "listen tcp 127.0.0.1:7700: bind:
  // Address already in use".
  Error listen(const std::string& address);
  // The port actually bound (useful with port 0).
  uint16_t boundPort() const;
  // Serves until shutdown() completes; then returns ServerClosed().
  Error serve();
  // Stops accepting, closes idle connections, lets running requests finish
  // for up to the grace period, then makes serve() return.
  void shutdown();

  static Error ServerClosed() { return Error::msg("http: Server closed"); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::platform
