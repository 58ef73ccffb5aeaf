"""The web service of the shell's tests: answers each path as routes.json (read afresh per request)
says, logs every request as one JSON line, and prints its port once it listens on 127.0.0.1.

usage: httpserver.py ROUTES LOG [CERT KEY]

A route: {"status": 200, "body": "..." or "hex": "e6b2a1", "repeat": 1, "location": "...", "silent": seconds}."""
import http.server
import json
import ssl
import sys
import time

routes_file, log_file = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(log_file, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path, "headers": dict(self.headers),
                                  "body": body.decode("utf-8", "replace")}) + "\n")
        try:
            routes = json.load(open(routes_file))
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path, {"status": 404, "body": "nope"})
        if route.get("silent"):
            time.sleep(route["silent"])
            return
        data = (bytes.fromhex(route["hex"]) if "hex" in route else route.get("body", "").encode()) * route.get("repeat", 1)
        try:
            self.send_response(route.get("status", 200))
            if "location" in route:
                self.send_header("Location", route["location"])
            if route.get("status") not in (204, 304):
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if route.get("status") not in (204, 304):
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = do_POST = do_PUT = answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
