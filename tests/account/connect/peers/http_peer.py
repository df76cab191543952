# A loopback HTTP server for the web-request tests. Prints "PORT n".
#   /echo      - JSON of the method, the headers and the body received
#   /latin1    - "café" in ISO-8859-1, labelled so
#   /badutf8   - invalid UTF-8 bytes without a charset
#   /missing   - 404 with a JSON body
#   /text      - a plain-text body
#   /empty     - an empty body
#   /oddheader - a header whose value has a byte above 0x7E
#   /slow      - answers after 3 s
#   /loop      - redirects to itself
import json, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype=None, extra=()):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("latin-1") if n else None
        p = self.path
        if p == "/echo":
            data = {"method": self.command, "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
            self.reply(200, json.dumps(data).encode(), "application/json")
        elif p == "/latin1":
            self.reply(200, "café".encode("latin-1"), "text/plain; charset=iso-8859-1")
        elif p == "/badutf8":
            self.reply(200, b"ok\xff\xfeend", "text/plain")
        elif p == "/missing":
            self.reply(404, b'{"error":"nope"}', "application/json")
        elif p == "/text":
            self.reply(200, b"hello there", "text/plain")
        elif p == "/empty":
            self.reply(200, b"", "text/plain")
        elif p == "/oddheader":
            self.reply(200, b"ok", "text/plain", [("X-Odd", "caf\xe9"), ("X-Plain", "fine")])
        elif p == "/loop":
            self.reply(302, b"", None, [("Location", "/loop")])
        elif p == "/slow":
            time.sleep(3)
            self.reply(200, b"late", "text/plain")
        else:
            self.reply(400, b"?", "text/plain")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(json.dumps({"port": server.server_address[1]}), flush=True)
server.serve_forever()
