#!/usr/bin/python3
"""The web servers of the sandbox's "far2" namespace, in one process: the directory
server of `python3 -m http.server` on --http, and the same over TLS on --https with a
self-signed certificate for --name made at start-up (so no client trusts it unless
told to). A directory asked for without its final "/" is redirected (301), and
"/redirect?to=<URL>" is redirected (302) to that URL, whatever its scheme.

Every request is recorded as one JSON line {"client", "method", "path", "code"} in
--requests, the path as it came on the request line. It writes its pid to --ready once
both ports listen, and runs until SIGTERM.
"""

import argparse
import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import urllib.parse
from functools import partial


class Handler(http.server.SimpleHTTPRequestHandler):
    requests = None                             # the request record (--requests)
    requests_lock = threading.Lock()

    def log_message(self, format, *args):      # no line per request on stderr
        pass

    def log_request(self, code="-", size="-"):
        if self.requests is None:
            return
        record = {"client": self.client_address[0], "method": getattr(self, "command", None),
                  "path": getattr(self, "path", None), "code": int(code) if str(code).isdigit() else code}
        with self.requests_lock, open(self.requests, "a") as f:
            f.write(json.dumps(record) + "\n")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/redirect":
            return super().do_GET()
        self.send_response(302)
        self.send_header("Location", urllib.parse.parse_qs(url.query).get("to", [""])[0])
        self.send_header("Content-Length", "0")
        self.end_headers()


def certificate(directory, address):
    """A self-signed EC certificate for `address`; the paths of its certificate and key."""
    os.makedirs(directory, exist_ok=True)
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=far2.test.lan",
                    "-addext", "subjectAltName=DNS:far2.test.lan,IP:%s" % address,
                    "-keyout", key, "-out", cert],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--http", type=int, required=True)
    p.add_argument("--https", type=int, required=True)
    p.add_argument("--directory", required=True)
    p.add_argument("--tls-dir", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--requests", required=True)
    a = p.parse_args()

    Handler.requests = a.requests

    handler = partial(Handler, directory=a.directory)
    plain = http.server.ThreadingHTTPServer((a.address, a.http), handler)
    secure = http.server.ThreadingHTTPServer((a.address, a.https), handler)
    cert, key = certificate(a.tls_dir, a.address)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake runs in the request's thread, so a silent client holds up nobody.
    secure.socket = context.wrap_socket(secure.socket, server_side=True, do_handshake_on_connect=False)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(a.ready + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.rename(a.ready + ".tmp", a.ready)
    signal.pause()


if __name__ == "__main__":
    main()
