# A loopback HTTPS update service for the updater's tests. Serves the files of
# a folder by path and prints {"port": n}, then one {"path": p} line a request.
#   /nolen/NAME    - NAME without Content-Length (the body ends with the connection)
#   /stall/NAME    - announces NAME's length, sends half and then nothing
#   /to-http/NAME  - redirects to the same file over plain http
#   /missing       - 404
# Usage: update_feed.py FOLDER CERT KEY
import json, os, ssl, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        print(json.dumps({"path": self.path}), flush=True)
        parts = self.path.lstrip("/").split("/", 1)
        mode, name = (parts[0], parts[1]) if len(parts) == 2 and parts[0] in ("nolen", "stall", "to-http") else ("", self.path.lstrip("/"))
        file = os.path.join(root, os.path.basename(name))
        if mode == "to-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (self.server.server_address[1], name))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not name or not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(file, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolen":
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(body), 250000):
                self.wfile.write(body[i:i + 250000])
                self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "stall":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(60)
            return
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(json.dumps({"port": server.server_address[1]}), flush=True)
server.serve_forever()
