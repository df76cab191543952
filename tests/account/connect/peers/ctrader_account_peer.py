# A loopback HTTPS OAuth and account service. Prints {"port": n}, then one
# JSON line per request: {"method", "path", "query", "content_type", "body"}.
# Usage: ctrader_account_peer.py CERT KEY ANSWERS
# ANSWERS is a JSON file with a list of [status, body, cut]; requests take
# them in order (the last one repeats). cut: announce more body than is sent
# and close, so the body cannot be read. GET /auth is the sign-in page after
# the trader allowed access: a redirect to redirect_uri with a code and the state.
import json, ssl, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit

cert, key, answers_file = sys.argv[1:4]
answers = json.load(open(answers_file))
taken = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("latin-1") if n else ""
        parts = urlsplit(self.path)
        print(json.dumps({"method": self.command, "path": parts.path, "query": parts.query,
                          "content_type": self.headers.get("Content-Type"), "body": body}), flush=True)
        if parts.path == "/auth":
            # The sign-in page once the trader allowed access: back to the
            # application's redirect address with a code and the state it sent.
            q = parse_qs(parts.query)
            target = "%s?%s" % (q["redirect_uri"][0], urlencode({"code": "journey-code", "state": q["state"][0]}))
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status, text, cut = answers[min(taken[0], len(answers) - 1)]
        taken[0] += 1
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data) + (100 if cut else 0)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        if cut:
            self.close_connection = True

    do_GET = do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(json.dumps({"port": server.server_address[1]}), flush=True)
server.serve_forever()
