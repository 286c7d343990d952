#!/usr/bin/env python3
"""The update endpoint and package host for the updater's end-to-end tests.

Usage: update_server.py FOLDER [CERT KEY]

Serves on 127.0.0.1 (plain HTTP, and HTTPS as well when a certificate is given) and prints
"PORTS <http> <https or 0>" once listening. What it answers is read from FOLDER on every request,
so a test changes behaviour by writing files:

  manifest.json   the answer of GET /vorra/updater (absent: 204 No Content)
  hang            GET /vorra/updater is never answered
  files/NAME      the body of GET /files/NAME, sent in 16 KiB pieces
  truncate        package answers announce the full length but stop halfway and close
  no-length       package answers carry no Content-Length (the end is the connection's)
  requests.log    every request line received is appended here
"""

import http.server
import os
import ssl
import sys
import threading
import time

FOLDER = sys.argv[1]
CHUNK = 16 * 1024


def flag(name):
    return os.path.exists(os.path.join(FOLDER, name))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.path == "/vorra/updater":
            self.answer_check()
        elif self.path.startswith("/files/"):
            self.answer_file(self.path[len("/files/"):])
        else:
            self.send_error(404)

    def answer_check(self):
        if flag("hang"):
            # Holds the connection open until the client gives up.
            while True:
                time.sleep(0.2)
                try:
                    if self.connection.recv(1, 0x40) == b"":  # MSG_DONTWAIT
                        return
                except BlockingIOError:
                    pass
                except (OSError, ValueError):
                    return
        path = os.path.join(FOLDER, "manifest.json")
        if not os.path.exists(path):
            self.send_response(204)
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer_file(self, name):
        path = os.path.join(FOLDER, "files", os.path.basename(name))
        if not os.path.exists(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if flag("no-length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if flag("truncate"):
            body = body[: len(body) // 2]
            self.close_connection = True
        for start in range(0, len(body), CHUNK):
            self.wfile.write(body[start:start + CHUNK])
            self.wfile.flush()
        if self.close_connection:
            self.connection.shutdown(2)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    plain = Server(("127.0.0.1", 0), Handler)
    servers = [plain]
    tls_port = 0
    if len(sys.argv) == 4:
        secure = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        servers.append(secure)
        tls_port = secure.server_address[1]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (plain.server_address[1], tls_port), flush=True)
    # Ends with the test: its end of standard input closes.
    sys.stdin.read()


if __name__ == "__main__":
    main()
