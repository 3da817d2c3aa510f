#!/usr/bin/python3
"""A local HTTPS server for the Windows build's tests under Wine, named localhost.

  tls-server.py start DIR   makes two CAs and a localhost certificate from each in DIR, starts
                            two servers on loopback in the background and writes DIR/servers:
                            "trusted PORT" (certificate from DIR/ca.pem) and "unknown PORT"
                            (from a CA the tests never trust); returns once both listen.
  tls-server.py stop DIR    ends them.

Paths: /data?n=N gives N bytes (byte i is i % 251) with status 200; /partial answers 206 with
"Content-Range: bytes 10-19/20" and those bytes of /data?n=20, as a cache in the way may answer
a plain GET; /moved is a 302 to /data?n=5 with the body "moved"; /stall sends its headers and
then nothing for 30 s. Any other path is served from DIR/files when it is there, with the
status in "PATH.status" and a Location header from "PATH.location" when those are there too
(the tests write them through Wine's drive Z:).
"""
import http.server
import os
import signal
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(d):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    for name in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.pem", "-subj", f"/CN=quarlo test {name}",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/{name}-server.key",
                "-out", f"{d}/{name}-server.csr", "-subj", "/CN=localhost")
        with open(f"{d}/{name}-server.ext", "w") as f:
            f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", f"{d}/{name}-server.csr", "-CA", f"{d}/{name}.pem",
                "-CAkey", f"{d}/{name}.key", "-CAcreateserial", "-days", "2",
                "-extfile", f"{d}/{name}-server.ext", "-out", f"{d}/{name}-server.pem")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        served = os.path.join(self.server.files, path.lstrip("/"))
        if ".." not in path and os.path.isfile(served):
            with open(served, "rb") as f:
                body = f.read()
            status, headers = 200, []
            if os.path.isfile(served + ".status"):
                with open(served + ".status") as f:
                    status = int(f.read().strip())
            if os.path.isfile(served + ".location"):
                with open(served + ".location") as f:
                    headers.append(("Location", f.read().strip()))
            self.send(status, body, headers)
        elif path == "/data":
            n = int(query.partition("n=")[2] or "0")
            self.send(200, bytes(i % 251 for i in range(n)))
        elif path == "/partial":
            self.send(206, bytes(range(10, 20)), [("Content-Range", "bytes 10-19/20")])
        elif path == "/moved":
            self.send(302, b"moved", [("Location", "/data?n=5")])
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
        else:
            self.send(404, b"")


def serve(d, name):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.files = os.path.join(d, "files")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{d}/{name}-server.pem", f"{d}/{name}-server.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def start(d):
    os.makedirs(os.path.join(d, "files"), exist_ok=True)
    stop(d)  # servers of an earlier run of this folder
    make_certificates(d)
    if os.fork() > 0:
        for _ in range(200):  # the child writes the ports once both listen
            if os.path.exists(f"{d}/servers"):
                return 0
            time.sleep(0.05)
        print("tls-server: the servers did not start", file=sys.stderr)
        return 1
    # The servers: a session of their own, nothing of ctest's output held open.
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    trusted, unknown = serve(d, "ca"), serve(d, "other-ca")
    with open(f"{d}/pid", "w") as f:
        f.write(str(os.getpid()))
    with open(f"{d}/servers.tmp", "w") as f:
        f.write(f"trusted {trusted}\nunknown {unknown}\n")
    os.rename(f"{d}/servers.tmp", f"{d}/servers")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    time.sleep(3600)  # a run that forgot to stop them still ends them
    return 0


def stop(d):
    try:
        with open(f"{d}/pid") as f:
            os.kill(int(f.read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass
    for name in ("servers", "pid"):
        try:
            os.remove(f"{d}/{name}")
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(start(sys.argv[2]) if sys.argv[1] == "start" else stop(sys.argv[2]))
