#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include "platform/http_server.h"

#include <atomic>
#include <ctime>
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

namespace {

constexpr auto kUseAwaitable = asio::use_awaitable;

HttpResponse plainText(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.body = std::move(text);
  return r;
}

// The Date header, formatted once per second.
std::string httpDate() {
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

// Host and port of "host:port" or "[v6]:port".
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

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  struct Connection {
    explicit Connection(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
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
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer graceTimer{io};
  std::set<Connection*> connections;  // I/O thread only
  bool stopping = false;              // I/O thread only
  uint16_t port = 0;
  // Declared last so it is destroyed first: running jobs end before the
  // I/O objects they post back to.
  WorkerPool pool;

  void beginShutdown() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (Connection* c : connections) {
      if (!c->busy) c->stream.socket().close(ignored);
    }
    if (connections.empty()) {
      io.stop();
      return;
    }
    graceTimer.expires_after(options.shutdownGrace);
    graceTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->io.stop();
    });
  }

  void connectionEnded(Connection* c) {
    connections.erase(c);
    if (stopping && connections.empty()) io.stop();
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(kUseAwaitable, ec));
      if (stopping || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or a transient failure: back off briefly.
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(kUseAwaitable, ec));
        continue;
      }
      if (connections.size() >= options.maxConnections) {
        socket.close(ec);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto self = shared_from_this();
    auto conn = std::make_unique<Connection>(std::move(socket));
    connections.insert(conn.get());
    try {
      co_await serveConnection(*conn);
    } catch (const std::exception&) {
      // A failed connection never takes the server down.
    }
    co_await lingeringClose(*conn);
    connectionEnded(conn.get());
  }

  // Closes our side, then reads and drops what the client still sends for a
  // moment, so that unread request bytes do not turn into a reset that
  // destroys the reply before the client has read it.
  asio::awaitable<void> lingeringClose(Connection& c) {
    boost::system::error_code ec;
    if (!c.stream.socket().is_open()) co_return;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(std::chrono::seconds(1));
    char sink[4096];
    size_t drained = 0;
    while (!ec && drained < 256 * 1024) {
      size_t n = co_await c.stream.async_read_some(asio::buffer(sink),
                                                   asio::redirect_error(kUseAwaitable, ec));
      drained += n;
    }
    c.stream.socket().close(ec);
  }

  asio::awaitable<void> serveConnection(Connection& c) {
    beast::flat_buffer buffer;
    bool first = true;
    auto acceptedAt = Clock::now();
    while (!stopping) {
      boost::system::error_code ec;
      // Wait for the first byte of a request: a new connection has the
      // header deadline for it, a kept-alive one the idle deadline.
      if (buffer.size() == 0) {
        c.stream.expires_at(first ? acceptedAt + options.headerTimeout
                                  : Clock::now() + options.idleTimeout);
        size_t n = co_await c.stream.async_read_some(buffer.prepare(4096),
                                                     asio::redirect_error(kUseAwaitable, ec));
        if (ec) co_return;
        buffer.commit(n);
      }
      if (stopping) co_return;
      c.busy = true;
      auto requestStart = first ? acceptedAt : Clock::now();

      http::request_parser<http::string_body> parser;
      parser.header_limit(options.maxHeaderBytes);
      c.stream.expires_at(requestStart + options.headerTimeout);
      co_await http::async_read_header(c.stream, buffer, parser,
                                       asio::redirect_error(kUseAwaitable, ec));
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await writeResponse(c, 11, false, false,
                                 plainText(431, "431 Request Header Fields Too Large"));
        } else if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
                   ec != asio::error::eof && ec != asio::error::operation_aborted &&
                   ec != asio::error::connection_reset) {
          co_await writeResponse(c, 11, false, false, plainText(400, "400 Bad Request"));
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
        if (hasBody) {
          if (parser.content_length() && *parser.content_length() > cap) {
            tooLarge = true;  // refused before a byte of it is read
          } else {
            if (version >= 11 && equalFoldAscii(trimSpace(request.header("Expect")), "100-continue")) {
              static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
              c.stream.expires_never();
              co_await asio::async_write(c.stream, asio::buffer(kContinue, sizeof kContinue - 1),
                                         asio::redirect_error(kUseAwaitable, ec));
              if (ec) co_return;
            }
            parser.body_limit(cap);
            c.stream.expires_at(requestStart + options.requestTimeout);
            co_await http::async_read(c.stream, buffer, parser,
                                      asio::redirect_error(kUseAwaitable, ec));
            if (ec == http::error::body_limit) {
              tooLarge = true;
            } else if (ec) {
              co_return;  // timed out or broken mid-body: nobody to answer
            }
          }
        }
        if (tooLarge) closeAfter = true;
        if (dispatch.bodyCap >= 0) {
          request.bodyTooLarge = tooLarge;
          if (!tooLarge) request.body = std::move(parser.get().body());
        }
        c.stream.expires_never();
        if (dispatch.runInline) {
          runHandler(dispatch.handler, request, response);
        } else {
          response = co_await runOnPool(std::move(dispatch.handler), std::move(request));
        }
      }
      keepAlive = keepAlive && !closeAfter && !stopping;
      co_await writeResponse(c, version, keepAlive, isHead, std::move(response));
      c.busy = false;
      if (!keepAlive || !c.stream.socket().is_open()) co_return;
      first = false;
    }
  }

  static void runHandler(const std::function<void(HttpRequest&, HttpResponse&)>& handler,
                         HttpRequest& request, HttpResponse& response) {
    try {
      handler(request, response);
    } catch (const std::exception&) {
      response = plainText(500, "500 Internal Server Error");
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
    if (!posted) co_return plainText(503, "503 Service Unavailable: too many requests in progress");
    while (!job->done) {
      boost::system::error_code ec;
      co_await job->wake.async_wait(asio::redirect_error(kUseAwaitable, ec));
    }
    co_return std::move(job->response);
  }

  asio::awaitable<void> writeResponse(Connection& c, unsigned version, bool keepAlive, bool isHead,
                                      HttpResponse response) {
    boost::system::error_code ec;
    http::response<http::string_body> out{static_cast<http::status>(response.status), version};
    for (auto& [name, value] : response.headers) out.insert(name, value);
    out.set(http::field::date, httpDate());
    out.keep_alive(keepAlive);
    out.body() = std::move(response.body);
    out.prepare_payload();
    c.stream.expires_never();
    if (isHead) {
      // The reply to HEAD carries the headers GET would, without the body.
      http::response<http::empty_body> headOnly{out.result(), version};
      for (const auto& field : out) headOnly.insert(field.name_string(), field.value());
      http::serializer<false, http::empty_body> sr{headOnly};
      sr.split(true);
      co_await http::async_write_header(c.stream, sr, asio::redirect_error(kUseAwaitable, ec));
    } else {
      co_await http::async_write(c.stream, out, asio::redirect_error(kUseAwaitable, ec));
    }
    if (ec) {
      c.stream.socket().close(ec);
    }
  }
};

HttpServer::HttpServer(HttpServerOptions options, HttpRouter router)
    : impl_(std::make_shared<Impl>(options, std::move(router))) {}

HttpServer::~HttpServer() = default;

Error HttpServer::listen(const std::string& address) {
  auto fail = [&](std::string_view what, const boost::system::error_code& ec) {
    return Error::msg("listen tcp " + address + ": " + std::string(what) + ec.message());
  };
  std::string host, port;
  if (!splitHostPort(address, host, port)) {
    return Error::msg("listen tcp " + address + ": missing port in address");
  }
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), 0);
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
  if (host.empty()) {
    unsigned long portNumber = 0;
    try {
      portNumber = std::stoul(port);
    } catch (const std::exception&) {
      return Error::msg("listen tcp " + address + ": invalid port");
    }
    if (portNumber > 65535) return Error::msg("listen tcp " + address + ": invalid port");
    endpoint.port(static_cast<uint16_t>(portNumber));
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
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return fail("bind: ", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return fail("listen: ", ec);
  }
  impl_->port = acceptor.local_endpoint().port();
  return {};
}

uint16_t HttpServer::boundPort() const { return impl_->port; }

Error HttpServer::serve() {
  if (!impl_->acceptor.is_open()) return Error::msg("http: server is not listening");
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->io.run();
  return ServerClosed();
}

void HttpServer::shutdown() {
  asio::post(impl_->io, [impl = impl_] { impl->beginShutdown(); });
}

}  // namespace vesk::platform
