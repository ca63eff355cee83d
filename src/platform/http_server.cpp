#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include "platform/http_server.h"

#include <ctime>
#include <limits>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/strings.h"
#include "platform/worker_pool.h"

namespace vesk::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kAwaitable = asio::use_awaitable;


// The Date header, formatted once per second.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

// The reply's bytes: status line, headers, Date, Content-Length, the
// connection header where HTTP needs one, then the body unless HEAD.
std::string serialize(const HttpResponse& r, unsigned version, bool keepAlive, bool isHead) {
  std::string out;
  out.reserve(160 + r.body.size());
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(r.status);
  out += ' ';
  out += std::string_view(http::obsolete_reason(static_cast<http::status>(r.status)));
  out += "\r\n";
  for (const auto& [name, value] : r.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\nContent-Length: ";
  out += std::to_string(r.body.size());
  out += "\r\n";
  if (version >= 11 && !keepAlive) out += "Connection: close\r\n";
  if (version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!isHead) out += r.body;
  return out;
}

bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

}  // namespace

struct HttpServer::Impl {
  // Deadlines are enforced by one sweeper for all connections rather than
  // a timer per read: a connection past its deadline has its socket closed,
  // which ends whatever read it is waiting in.
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    Clock::time_point deadline = Clock::time_point::max();
    bool busy = false;  // between the first byte of a request and its reply
  };

  // One request handed to the worker pool; shared so that it outlives
  // whichever side finishes last.
  struct PoolJob {
    explicit PoolJob(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
    asio::steady_timer wake;
    bool done = false;  // touched only on the I/O thread
    HttpRequest request;
    HttpResponse response;
    std::function<void(HttpRequest&, HttpResponse&)> handler;
  };

  Impl(HttpServerOptions o, HttpRouter r)
      : options(o),
        router(std::move(r)),
        pool(o.maxWorkers, o.maxQueuedRequests, std::chrono::seconds(30)) {}

  HttpServerOptions options;
  HttpRouter router;
  // The I/O context owns every connection's coroutine; those refer to this
  // Impl by plain pointer, since the Impl outlives the context it holds.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer graceTimer{io};
  asio::steady_timer sweepTimer{io};
  std::set<Connection*> connections;  // I/O thread only
  bool stopping = false;              // I/O thread only
  uint16_t port = 0;
  // Declared last so it is destroyed first: running jobs end before the
  // I/O objects they post back to.
  WorkerPool pool;

  void beginShutdown() {
    if (stopping) return;
    stopping = true;
    ErrorCode ignored;
    acceptor.close(ignored);
    for (Connection* c : connections) {
      if (!c->busy) c->socket.close(ignored);
    }
    if (connections.empty()) {
      io.stop();
      return;
    }
    graceTimer.expires_after(options.shutdownGrace);
    graceTimer.async_wait([this](ErrorCode ec) {
      if (!ec) io.stop();
    });
  }

  asio::awaitable<void> sweepLoop() {
    while (true) {
      sweepTimer.expires_after(std::chrono::milliseconds(250));
      ErrorCode ec;
      co_await sweepTimer.async_wait(asio::redirect_error(kAwaitable, ec));
      auto now = Clock::now();
      for (Connection* c : connections) {
        if (c->deadline <= now) c->socket.close(ec);
      }
    }
  }

  asio::awaitable<void> acceptLoop() {
    while (true) {
      ErrorCode ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(kAwaitable, ec));
      if (stopping || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or a transient failure: back off briefly.
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(kAwaitable, ec));
        continue;
      }
      if (connections.size() >= options.maxConnections) {
        socket.close(ec);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      socket.non_blocking(true, ec);
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto conn = std::make_unique<Connection>(std::move(socket));
    connections.insert(conn.get());
    try {
      co_await serveConnection(*conn);
      co_await lingeringClose(*conn);
    } catch (const std::exception&) {
      // A failed connection never takes the server down.
    }
    ErrorCode ignored;
    conn->socket.close(ignored);
    connections.erase(conn.get());
    if (stopping && connections.empty()) io.stop();
  }

  // Closes our side, then reads and drops what the client still sends for a
  // moment, so that unread request bytes do not turn into a reset that
  // destroys the reply before the client has read it.
  asio::awaitable<void> lingeringClose(Connection& c) {
    ErrorCode ec;
    if (!c.socket.is_open()) co_return;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    c.deadline = Clock::now() + std::chrono::seconds(1);
    char sink[4096];
    size_t drained = 0;
    while (!ec && drained < 256 * 1024) {
      drained += co_await c.socket.async_read_some(asio::buffer(sink),
                                                   asio::redirect_error(kAwaitable, ec));
    }
  }

  // Reads what has arrived into the buffer; false when the connection
  // closed, failed or ran past its deadline.
  asio::awaitable<bool> readMore(Connection& c, beast::flat_buffer& buffer) {
    ErrorCode ec;
    size_t n = co_await c.socket.async_read_some(buffer.prepare(8192),
                                                 asio::redirect_error(kAwaitable, ec));
    if (ec) co_return false;
    buffer.commit(n);
    co_return true;
  }

  // Feeds buffered bytes to the parser until `done` says so; reads more
  // only when the parser needs it. Returns the parser's error, or
  // eof when the connection ended first.
  template <typename Done>
  asio::awaitable<ErrorCode> parse(Connection& c, beast::flat_buffer& buffer,
                                   http::request_parser<http::string_body>& parser, Done done) {
    while (!done()) {
      ErrorCode ec;
      if (buffer.size() > 0) {
        size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec && ec != http::error::need_more) co_return ec;
        if (done()) break;
        if (used > 0 && !ec) continue;
      }
      if (!co_await readMore(c, buffer)) co_return asio::error::eof;
    }
    co_return ErrorCode{};
  }

  asio::awaitable<void> serveConnection(Connection& c) {
    beast::flat_buffer buffer;
    bool first = true;
    auto acceptedAt = Clock::now();
    while (!stopping) {
      // Wait for the first byte of a request: a new connection has the
      // header deadline for it, a kept-alive one the idle deadline.
      if (buffer.size() == 0) {
        c.deadline = first ? acceptedAt + options.headerTimeout : Clock::now() + options.idleTimeout;
        if (!co_await readMore(c, buffer)) co_return;
      }
      if (stopping) co_return;
      c.busy = true;
      auto requestStart = first ? acceptedAt : Clock::now();

      http::request_parser<http::string_body> parser;
      parser.header_limit(options.maxHeaderBytes);
      // The parser's own default cap (1 MiB) would refuse a declared length
      // while reading the header; the route's cap is applied after it.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      // Not eager yet: the parser stops after the header, so no body byte
      // is taken before the route's cap is known.
      parser.eager(false);
      c.deadline = requestStart + options.headerTimeout;
      ErrorCode ec = co_await parse(c, buffer, parser, [&] { return parser.is_header_done(); });
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await writeResponse(c, 11, false, false,
                                 plainTextResponse(431, "431 Request Header Fields Too Large"));
        } else if (ec != asio::error::eof) {
          co_await writeResponse(c, 11, false, false, plainTextResponse(400, "400 Bad Request"));
        }
        co_return;
      }

      auto& head = parser.get();
      HttpRequest request;
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      size_t q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.rawQuery = request.target.substr(q + 1);
      for (const auto& field : head) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      bool keepAlive = parser.keep_alive();
      unsigned version = head.version();
      bool isHead = head.method() == http::verb::head;
      bool hasBody = parser.content_length() ? *parser.content_length() > 0 : parser.chunked();
      bool closeAfter = false;

      HttpDispatch dispatch = router(request);
      HttpResponse response;
      if (dispatch.reply) {
        response = std::move(*dispatch.reply);
        if (hasBody) closeAfter = true;  // its body was never read
      } else {
        uint64_t cap = dispatch.bodyCap >= 0 ? static_cast<uint64_t>(dispatch.bodyCap)
                                             : options.discardBodyLimit;
        bool tooLarge = false;
        if (hasBody && parser.content_length() && *parser.content_length() > cap) {
          tooLarge = true;  // refused before a byte of it is read
        } else if (hasBody) {
          if (version >= 11 &&
              equalFoldAscii(trimSpace(request.header("Expect")), "100-continue") &&
              buffer.size() == 0) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!co_await writeAll(c, kContinue)) co_return;
          }
          parser.body_limit(cap);
          parser.eager(true);
          c.deadline = requestStart + options.requestTimeout;
          ec = co_await parse(c, buffer, parser, [&] { return parser.is_done(); });
          if (ec == http::error::body_limit) {
            tooLarge = true;
          } else if (ec) {
            co_return;  // timed out or broken mid-body: nobody to answer
          }
        }
        if (tooLarge) closeAfter = true;
        if (dispatch.bodyCap >= 0) {
          request.bodyTooLarge = tooLarge;
          if (!tooLarge) request.body = std::move(parser.get().body());
        }
        c.deadline = Clock::time_point::max();
        if (dispatch.runInline) {
          runHandler(dispatch.handler, request, response);
        } else {
          response = co_await runOnPool(std::move(dispatch.handler), std::move(request));
        }
      }
      keepAlive = keepAlive && !closeAfter && !stopping;
      bool written = co_await writeResponse(c, version, keepAlive, isHead, std::move(response));
      c.busy = false;
      if (!written || !keepAlive) co_return;
      first = false;
    }
  }

  static void runHandler(const std::function<void(HttpRequest&, HttpResponse&)>& handler,
                         HttpRequest& request, HttpResponse& response) {
    try {
      handler(request, response);
    } catch (const std::exception&) {
      response = plainTextResponse(500, "500 Internal Server Error");
    }
  }

  asio::awaitable<HttpResponse> runOnPool(std::function<void(HttpRequest&, HttpResponse&)> handler,
                                          HttpRequest request) {
    auto job = std::make_shared<PoolJob>(io.get_executor());
    job->request = std::move(request);
    job->handler = std::move(handler);
    bool posted = pool.tryPost([job, ex = io.get_executor()] {
      runHandler(job->handler, job->request, job->response);
      asio::post(ex, [job] {
        job->done = true;
        job->wake.cancel();
      });
    });
    if (!posted) co_return plainTextResponse(503, "503 Service Unavailable: too many requests in progress");
    while (!job->done) {
      ErrorCode ec;
      co_await job->wake.async_wait(asio::redirect_error(kAwaitable, ec));
    }
    co_return std::move(job->response);
  }

  // Writes the bytes; a small reply usually fits the socket buffer at once,
  // so the direct write comes first and the wait only when it is full.
  asio::awaitable<bool> writeAll(Connection& c, std::string_view data) {
    ErrorCode ec;
    size_t done = c.socket.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      done = 0;
    }
    if (ec) co_return false;
    if (done < data.size()) {
      co_await asio::async_write(c.socket, asio::buffer(data.data() + done, data.size() - done),
                                 asio::redirect_error(kAwaitable, ec));
    }
    co_return !ec;
  }

  asio::awaitable<bool> writeResponse(Connection& c, unsigned version, bool keepAlive, bool isHead,
                                      HttpResponse response) {
    c.deadline = Clock::time_point::max();  // no write limit
    std::string bytes = serialize(response, version, keepAlive, isHead);
    co_return co_await writeAll(c, bytes);
  }
};

HttpServer::HttpServer(HttpServerOptions options, HttpRouter router)
    : impl_(std::make_unique<Impl>(options, std::move(router))) {}

HttpServer::~HttpServer() = default;

Error HttpServer::listen(const std::string& address) {
  auto fail = [&](std::string_view what, const ErrorCode& ec) {
    return Error::msg("listen tcp " + address + ": " + std::string(what) + ec.message());
  };
  std::string host, port;
  if (!splitHostPort(address, host, port)) {
    return Error::msg("listen tcp " + address + ": missing port in address");
  }
  ErrorCode ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    unsigned long portNumber = 0;
    try {
      portNumber = std::stoul(port);
    } catch (const std::exception&) {
      return Error::msg("listen tcp " + address + ": invalid port");
    }
    if (portNumber > 65535) return Error::msg("listen tcp " + address + ": invalid port");
    endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(portNumber));
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("", ec);
    endpoint = results.begin()->endpoint();
    for (const auto& entry : results) {  // an IPv4 address is preferred
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
  }
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 here: every IPv4 interface instead
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: ", ec);
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  ErrorCode ignored;
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close(ignored);
    return fail("bind: ", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close(ignored);
    return fail("listen: ", ec);
  }
  impl_->port = acceptor.local_endpoint().port();
  return {};
}

uint16_t HttpServer::boundPort() const { return impl_->port; }

Error HttpServer::serve() {
  if (!impl_->acceptor.is_open()) return Error::msg("http: server is not listening");
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  asio::co_spawn(impl_->io, impl_->sweepLoop(), asio::detached);
  impl_->io.run();
  return ServerClosed();
}

void HttpServer::shutdown() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->beginShutdown(); });
}

}  // namespace vesk::platform
