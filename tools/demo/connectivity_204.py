#!/usr/bin/env python3
"""The connection check's connectivity address for the demo: plain HTTP on loopback, 204 with an
empty body for any GET. Prints "listening on PORT" once it accepts connections."""
import http.server
import sys


class Answer204(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Answer204)
print(f"listening on {server.server_address[1]}", flush=True)
server.serve_forever()
