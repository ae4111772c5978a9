#!/usr/bin/env python3
"""The sandbox's sample web service: a page that says which service answered.

    sample_service.py --name app --listen 127.0.0.1:0 [--tls-cert C --tls-key K]

Prints "listening <port>" once it serves. Paths:
  /          an HTML page naming the service
  /redirect  302 to /
  /echo      the request's method, target and headers as plain text
"""
import argparse
import http.server
import ssl
import sys


def handler_for(name):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "varnell-sandbox-sample"
        protocol_version = "HTTP/1.1"

        def _send(self, status, ctype, body, extra=()):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("X-Sample-Service", name)
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        def do_GET(self):
            if self.path == "/redirect":
                self._send(302, "text/plain; charset=utf-8", "see /\n", [("Location", "/")])
            elif self.path == "/echo":
                text = "%s %s\n%s" % (self.command, self.path, "".join("%s: %s\n" % kv for kv in self.headers.items()))
                self._send(200, "text/plain; charset=utf-8", text)
            elif self.path in ("/", "/index.html"):
                page = ("<!doctype html><title>%s</title>\n<h1>Hello from %s</h1>\n"
                        "<p>This page is served by the sandbox sample service \"%s\".</p>\n") % (name, name, name)
                self._send(200, "text/html; charset=utf-8", page)
            else:
                self._send(404, "text/plain; charset=utf-8", "not found\n")

        do_HEAD = do_GET

        def log_message(self, fmt, *args):
            sys.stderr.write("sample %s: %s\n" % (name, fmt % args))

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    host, _, port = args.listen.rpartition(":")
    srv = http.server.ThreadingHTTPServer((host, int(port)), handler_for(args.name))
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("listening %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
