#!/usr/bin/env python3
"""A stand-in for the hosted service on loopback, for tests.

Serves plain HTTP, and HTTPS as well when given a certificate, on ports chosen by the system,
and prints "PORTS <http> <https|0>" on its first line of output. Every request to a service path
is recorded; answers come from per-path scripts, else from the defaults below.

Control (plain HTTP port only, under /_double/):
  POST /_double/script  {"method": "POST", "path": "/auth/device/token", "answers": [ANSWER...]}
        queues answers for that method and path, used once each in order
  POST /_double/default {"method": ..., "path": ..., "answer": ANSWER}   answer when no queue
  GET  /_double/requests   the recorded requests, oldest first
  POST /_double/reset      forget scripts, defaults set through the control API and requests
ANSWER: {"status": 200, "json": VALUE} or {"status": 200, "body": "raw text"},
        optional "headers": {"Name": "value"}, "hang": seconds to wait before answering,
        "close": true to drop the connection without an answer.
A recorded request: {"method", "path", "headers": [[name, value], ...] in received order,
"body" (text, bytes as Latin-1), "time" (monotonic seconds), "tls" (bool)}.
"""

import argparse
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Answers when a test scripts nothing. Extend here for further endpoints.
DEFAULT_ANSWERS = {
    ("POST", "/auth/device/token"): {
        "status": 400,
        "json": {"error": "authorization_pending", "error_description": "Waiting for approval."},
    },
    ("POST", "/connectors/authorizations/exchange"): {
        "status": 200,
        "json": {
            "connectorId": "connector-00000000-0000-4000-8000-000000000000",
            "token": "double-session-token",
            "userId": "user-1",
        },
    },
    ("POST", "/connectors/session/revoke"): {"status": 200, "body": ""},
    ("PUT", "/connectors/capabilities/computer"): {"status": 200, "json": {"tunnels": []}},
    ("POST", "/connectors/authorization-requests"): {
        "status": 200,
        "json": {
            "device_code": "double-device-code",
            "expires_in": 900,
            "interval": 5,
            "verification_uri_complete": "https://sign-in.invalid/device?code=ABCD",
        },
    },
}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.reset()

    def reset(self):
        self.scripts = {}
        self.defaults = {}
        self.requests = []

    def next_answer(self, method, path):
        key = (method, path)
        with self.lock:
            queue = self.scripts.get(key)
            if queue:
                return queue.pop(0)
            if key in self.defaults:
                return self.defaults[key]
        return DEFAULT_ANSWERS.get(key, {"status": 404, "json": {"error": "not_found"}})


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ServiceDouble"
    sys_version = ""

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body=b"", headers=None, content_type="application/json"):
        self.send_response(status)
        has_type = False
        for name, value in (headers or {}).items():
            self.send_header(name, value)
            has_type = has_type or name.lower() == "content-type"
        if body and not has_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _control(self, method, body):
        path = self.path[len("/_double"):]
        if method == "GET" and path == "/requests":
            with STATE.lock:
                data = json.dumps(STATE.requests).encode()
            return self._send(200, data)
        if method == "POST" and path == "/reset":
            with STATE.lock:
                STATE.reset()
            return self._send(200, b"{}")
        if method == "POST" and path in ("/script", "/default"):
            script = json.loads(body or b"{}")
            key = (script.get("method", "POST"), script["path"])
            with STATE.lock:
                if path == "/script":
                    STATE.scripts.setdefault(key, []).extend(script["answers"])
                else:
                    STATE.defaults[key] = script["answer"]
            return self._send(200, b"{}")
        return self._send(404, b'{"error":"unknown control"}')

    def _handle(self, method):
        body = self._body()
        tls = isinstance(self.connection, ssl.SSLSocket)
        if self.path.startswith("/_double/"):
            if tls:
                return self._send(404, b"{}")
            return self._control(method, body)
        record = {
            "method": method,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.raw_items()],
            "body": body.decode("latin-1"),
            "time": time.monotonic(),
            "tls": tls,
        }
        with STATE.lock:
            STATE.requests.append(record)
        answer = STATE.next_answer(method, self.path)
        hang = float(answer.get("hang", 0))
        if hang > 0 and STATE.stopping.wait(hang):
            return
        if answer.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "json" in answer:
            data = json.dumps(answer["json"]).encode()
        else:
            data = answer.get("body", "").encode("latin-1")
        self._send(int(answer.get("status", 200)), data, answer.get("headers"))

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_PUT(self):
        self._handle("PUT")

    def do_DELETE(self):
        self._handle("DELETE")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", help="PEM certificate chain for the HTTPS port")
    parser.add_argument("--key", help="PEM private key for the HTTPS port")
    args = parser.parse_args()

    servers = [Server(("127.0.0.1", 0), Handler)]
    if args.cert:
        secure = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        servers.append(secure)
    for server in servers:
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    https_port = servers[1].server_address[1] if len(servers) > 1 else 0
    print(f"PORTS {servers[0].server_address[1]} {https_port}", flush=True)
    # Ends when the test closes our standard input (or dies).
    try:
        sys.stdin.read()
    finally:
        STATE.stopping.set()
        for server in servers:
            server.shutdown()


if __name__ == "__main__":
    main()
