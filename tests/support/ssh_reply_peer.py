#!/usr/bin/python3
"""An SSH peer that sends requests as they stand on the wire and reports the raw replies.

paramiko carries the transport (key exchange, encryption, login); the requests and the reading
of their replies are done here, message by message, so that reason codes, descriptions, language
tags and replies that should not come at all are seen as sent.

  ssh_reply_peer.py client HOST PORT USER KEY_FILE TABLE
      logs in to an SSH server with the private key and runs the table's cases on it
  ssh_reply_peer.py endpoint HOST_KEY_FILE TABLE
      listens on 127.0.0.1 (prints "port N"), takes one client that logs in with any key and
      asks for a remote forward, opens a "forwarded-tcpip" channel to it and runs the cases

TABLE is a table of ssh_reply_tables.json beside this file: rows of a request and the replies
it must get. A request is one object:
  {"open": TYPE}                             a channel open of that type
  {"global": NAME, "want_reply": BOOL}       a global request
  {"channel": NAME, "want_reply": BOOL}      a channel request on the peer's open channel
and its replies a list, each a list whose first item is the message's name ("OPEN_FAILURE"
also carries the reason code, the description and the language tag). A request's replies are
those that came before the answer to a marker request of the other kind sent right behind it,
so a reply that never comes is seen as none. One JSON line goes to standard output:
{"rows": N, "mismatches": [{"request", "expected", "got"}...]}. In endpoint mode the peer then
holds the session until its standard input ends.
"""

import json
import os
import queue
import socket
import sys
import threading

import paramiko
from paramiko.common import (
    MSG_CHANNEL_CLOSE,
    MSG_CHANNEL_DATA,
    MSG_CHANNEL_EOF,
    MSG_CHANNEL_EXTENDED_DATA,
    MSG_CHANNEL_FAILURE,
    MSG_CHANNEL_OPEN_FAILURE,
    MSG_CHANNEL_OPEN_SUCCESS,
    MSG_CHANNEL_REQUEST,
    MSG_CHANNEL_SUCCESS,
    MSG_CHANNEL_WINDOW_ADJUST,
    MSG_REQUEST_FAILURE,
    MSG_REQUEST_SUCCESS,
    cMSG_CHANNEL_OPEN,
    cMSG_CHANNEL_REQUEST,
    cMSG_GLOBAL_REQUEST,
)

WAIT = 120  # seconds for any one reply: far beyond a loaded machine, short of a hung test
MARKER = "tesselwick-marker@test"
# What each channel type carries after the window and packet size, so that the server reads a
# well-formed open of it.
OPEN_FIELDS = {
    "direct-tcpip": [("s", "127.0.0.1"), ("d", 9), ("s", "127.0.0.1"), ("d", 40000)],
    "forwarded-tcpip": [("s", "127.0.0.1"), ("d", 9), ("s", "127.0.0.1"), ("d", 40000)],
    "x11": [("s", "127.0.0.1"), ("d", 6010)],
    "direct-streamlocal@openssh.com": [("s", "/tmp/tw-none.sock"), ("s", ""), ("d", 0)],
    "forwarded-streamlocal@openssh.com": [("s", "/tmp/tw-none.sock"), ("s", "")],
}


class Replies:
    """Records the replies of one transport in the order they came."""

    def __init__(self, transport, own_channels):
        self.queue = queue.Queue()
        table = dict(transport._handler_table)
        table[MSG_REQUEST_SUCCESS] = lambda t, m: self.queue.put(["REQUEST_SUCCESS"])
        table[MSG_REQUEST_FAILURE] = lambda t, m: self.queue.put(["REQUEST_FAILURE"])
        table[MSG_CHANNEL_SUCCESS] = lambda t, m: self.queue.put(["CHANNEL_SUCCESS"])
        table[MSG_CHANNEL_FAILURE] = lambda t, m: self.queue.put(["CHANNEL_FAILURE"])
        table[MSG_CHANNEL_OPEN_FAILURE] = self._open_failure
        if own_channels:
            # Channels opened here are unknown to paramiko: their traffic is read here too.
            table[MSG_CHANNEL_OPEN_SUCCESS] = self._open_success
            for ignored in (MSG_CHANNEL_WINDOW_ADJUST, MSG_CHANNEL_DATA, MSG_CHANNEL_EOF,
                            MSG_CHANNEL_EXTENDED_DATA, MSG_CHANNEL_CLOSE, MSG_CHANNEL_REQUEST):
                table[ignored] = lambda t, m: None
        transport._handler_table = table

    def _open_failure(self, transport, m):
        m.get_int()  # our channel number
        self.queue.put(["OPEN_FAILURE", m.get_int(), m.get_string().decode("utf-8", "replace"),
                        m.get_string().decode("utf-8", "replace")])

    def _open_success(self, transport, m):
        m.get_int()
        self.queue.put(["OPEN_CONFIRMATION", m.get_int()])

    def next(self):
        return self.queue.get(timeout=WAIT)

    def until(self, names):
        """The replies before the first one named in `names`, and that one."""
        before = []
        while True:
            reply = self.next()
            if reply[0] in names:
                return before, reply
            before.append(reply)


opened = 0  # the peer's numbers for the channels it opens itself


def send_open(transport, kind):
    global opened
    opened += 1
    m = paramiko.Message()
    m.add_byte(cMSG_CHANNEL_OPEN)
    m.add_string(kind)
    m.add_int(opened)
    m.add_int(2097152)
    m.add_int(32768)
    for field, value in OPEN_FIELDS.get(kind, []):
        m.add_string(value) if field == "s" else m.add_int(value)
    transport._send_user_message(m)


def send_global(transport, name, want_reply):
    m = paramiko.Message()
    m.add_byte(cMSG_GLOBAL_REQUEST)
    m.add_string(name)
    m.add_boolean(want_reply)
    transport._send_user_message(m)


def send_channel_request(transport, channel, name, want_reply):
    m = paramiko.Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(channel)
    m.add_string(name)
    m.add_boolean(want_reply)
    transport._send_user_message(m)


def run_cases(transport, replies, channel, rows):
    """`channel`: the server's number of an open channel, for channel requests and markers."""
    answers = []
    for case, _ in rows:
        if "open" in case:
            send_open(transport, case["open"])
            reply = replies.next()
            answers.append([reply[:1]] if reply[0] == "OPEN_CONFIRMATION" else [reply])
        elif "global" in case:
            send_global(transport, case["global"], case["want_reply"])
            send_channel_request(transport, channel, MARKER, True)
            before, _ = replies.until({"CHANNEL_SUCCESS", "CHANNEL_FAILURE"})
            answers.append(before)
        else:
            send_channel_request(transport, channel, case["channel"], case["want_reply"])
            send_global(transport, MARKER, True)
            before, _ = replies.until({"REQUEST_SUCCESS", "REQUEST_FAILURE"})
            answers.append(before)
    return answers


def as_client(host, port, user, key_file, rows):
    transport = paramiko.Transport(socket.create_connection((host, int(port)), timeout=WAIT))
    replies = Replies(transport, own_channels=True)
    transport.start_client(timeout=WAIT)
    transport.auth_publickey(user, paramiko.Ed25519Key.from_private_key_file(key_file))
    send_open(transport, "session")
    reply = replies.next()
    if reply[0] != "OPEN_CONFIRMATION":
        raise RuntimeError("the session channel was refused: %r" % (reply,))
    report(rows, run_cases(transport, replies, reply[1], rows))
    transport.close()


class Endpoint(paramiko.ServerInterface):
    def __init__(self):
        self.forwarded = threading.Event()
        self.bound = None

    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        return paramiko.AUTH_SUCCESSFUL

    def check_port_forward_request(self, address, port):
        self.bound = (address, port)
        self.forwarded.set()
        return port


def as_endpoint(host_key_file, rows):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port %d" % listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    transport = paramiko.Transport(connection)
    transport.add_server_key(paramiko.Ed25519Key.from_private_key_file(host_key_file))
    endpoint = Endpoint()
    transport.start_server(server=endpoint)
    if not endpoint.forwarded.wait(WAIT):
        raise RuntimeError("the client asked for no remote forward")
    channel = transport.open_forwarded_tcpip_channel(("127.0.0.1", 40000), endpoint.bound)
    replies = Replies(transport, own_channels=False)
    report(rows, run_cases(transport, replies, channel.remote_chanid, rows))
    sys.stdin.read()
    transport.close()


def table(name):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "ssh_reply_tables.json")) as f:
        return json.load(f)[name]


def report(rows, answers):
    mismatches = [{"request": request, "expected": expected, "got": got}
                  for (request, expected), got in zip(rows, answers) if got != expected]
    print(json.dumps({"rows": len(answers), "mismatches": mismatches}), flush=True)


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "client":
        rows = table(sys.argv[6])
        as_client(*sys.argv[2:6], rows)
    elif len(sys.argv) == 4 and sys.argv[1] == "endpoint":
        rows = table(sys.argv[3])
        as_endpoint(sys.argv[2], rows)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
