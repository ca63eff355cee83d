#!/usr/bin/env python3
"""A small upstream for the end-to-end sites: usage upstream.py PORT.

Every request is answered 200 with a text body that shows what arrived:

    upstream path=<the request target>
    <Name>: <value>            (one line per request header, as received)

A request that asks for a WebSocket (Upgrade: websocket and a
Sec-WebSocket-Key) gets the 101 handshake instead, with Sec-WebSocket-Accept,
plus two headers that report what reached the upstream:
X-Upstream-Upgrade and X-Upstream-Connection ("-" when absent).
"""
import base64
import hashlib
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        upgrade = self.headers.get("Upgrade")
        key = self.headers.get("Sec-WebSocket-Key")
        if upgrade is not None and upgrade.lower() == "websocket" and key:
            digest = hashlib.sha1((key.strip() + WEBSOCKET_GUID).encode()).digest()
            self.send_response(101, "Switching Protocols")
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", base64.b64encode(digest).decode())
            self.send_header("X-Upstream-Upgrade", upgrade)
            self.send_header("X-Upstream-Connection", self.headers.get("Connection", "-"))
            self.end_headers()
            self.close_connection = True
            return
        lines = ["upstream path=" + self.path]
        for name, value in self.headers.items():
            lines.append(name + ": " + value)
        body = ("\n".join(lines) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = answer


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
