#!/usr/bin/python3
"""Runs a table of ssh_reply_tables.json through a hand-made SSH peer (raw_ssh_peer.py): each
request is sent as it stands on the wire, and the replies are read back raw, so reason codes,
descriptions, language tags and replies that should not come at all are seen as sent.

  ssh_reply_peer.py client PORT USER KEY_FILE TABLE
      logs in to the SSH server on 127.0.0.1:PORT with the private key, opens a session channel
      and runs the table on it
  ssh_reply_peer.py endpoint HOST_KEY_FILE TABLE
      listens on 127.0.0.1 (prints "port N"), takes one client that logs in with any key and
      asks for a remote forward, opens a "forwarded-tcpip" channel to it and runs the table

A table's rows hold a request and the replies it must get. A request is one object:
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
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from raw_ssh_peer import (  # noqa: E402
    ENDED,
    MSG_CHANNEL_FAILURE,
    MSG_CHANNEL_OPEN_FAILURE,
    MSG_CHANNEL_OPEN_SUCCESS,
    MSG_CHANNEL_SUCCESS,
    MSG_GLOBAL_REQUEST,
    MSG_REQUEST_FAILURE,
    MSG_REQUEST_SUCCESS,
    RawPeer,
    forwarded_tcpip_extra,
)
from paramiko.message import Message  # noqa: E402

WINDOW = 2097152
PACKET = 32768
WAIT = 120  # seconds for any one reply: far beyond a loaded machine, short of a hung test
MARKER = "tesselwick-marker@test"
NAMES = {
    MSG_REQUEST_SUCCESS: "REQUEST_SUCCESS",
    MSG_REQUEST_FAILURE: "REQUEST_FAILURE",
    MSG_CHANNEL_SUCCESS: "CHANNEL_SUCCESS",
    MSG_CHANNEL_FAILURE: "CHANNEL_FAILURE",
}
GLOBAL_REPLIES = {MSG_REQUEST_SUCCESS, MSG_REQUEST_FAILURE}
CHANNEL_REPLIES = {MSG_CHANNEL_SUCCESS, MSG_CHANNEL_FAILURE}


def open_fields(kind):
    """What each channel type carries after the window and packet size, so that the other side
    reads a well-formed open of it."""
    m = Message()
    if kind in ("direct-tcpip", "forwarded-tcpip"):
        m.add_string("127.0.0.1")
        m.add_int(9)
        m.add_string("127.0.0.1")
        m.add_int(40000)
    elif kind == "x11":
        m.add_string("127.0.0.1")
        m.add_int(6010)
    elif kind in ("direct-streamlocal@openssh.com", "forwarded-streamlocal@openssh.com"):
        m.add_string("/tmp/tw-none.sock")
        m.add_string("")
        if kind.startswith("direct"):
            m.add_int(0)
    return m.asbytes()


def next_message(peer):
    """The next connection-layer message; a global request of the other side (its keepalive)
    is answered and passed over."""
    while True:
        kind, m = peer.next(WAIT)
        if kind in (ENDED, None):
            raise RuntimeError("the other side went quiet or away")
        if kind == MSG_GLOBAL_REQUEST:
            m.get_text()
            if m.get_boolean():
                peer.global_reply(False)
            continue
        return kind, m


def open_reply(peer):
    while True:
        kind, m = next_message(peer)
        if kind == MSG_CHANNEL_OPEN_SUCCESS:
            m.get_int()
            return ["OPEN_CONFIRMATION"], m.get_int()
        if kind == MSG_CHANNEL_OPEN_FAILURE:
            m.get_int()
            reason = m.get_int()
            description = m.get_string().decode("utf-8", "replace")
            return ["OPEN_FAILURE", reason, description, m.get_string().decode("utf-8", "replace")], None


def replies_before(peer, markers):
    """The replies that come before the first of `markers`."""
    before = []
    while True:
        kind, _ = next_message(peer)
        if kind in markers:
            return before
        if kind in NAMES:
            before.append([NAMES[kind]])


def run_rows(peer, remote, rows):
    """`remote`: the other side's number of the peer's open channel."""
    answers = []
    for request, _ in rows:
        if "open" in request:
            peer.open_channel(request["open"], WINDOW, PACKET, open_fields(request["open"]))
            reply, _ = open_reply(peer)
            answers.append([reply])
        elif "global" in request:
            peer.build(MSG_GLOBAL_REQUEST, request["global"], request["want_reply"])
            peer.request(remote, MARKER, True)
            answers.append(replies_before(peer, CHANNEL_REPLIES))
        else:
            peer.request(remote, request["channel"], request["want_reply"])
            peer.build(MSG_GLOBAL_REQUEST, MARKER, True)
            answers.append(replies_before(peer, GLOBAL_REPLIES))
    mismatches = [{"request": request, "expected": expected, "got": got}
                  for (request, expected), got in zip(rows, answers) if got != expected]
    print(json.dumps({"rows": len(answers), "mismatches": mismatches}), flush=True)


def table(name):
    with open(os.path.join(HERE, "ssh_reply_tables.json")) as f:
        return json.load(f)[name]


def as_client(port, user, key_file, rows):
    peer = RawPeer.client(int(port), key_file, user)
    peer.open_channel("session", WINDOW, PACKET)
    reply, remote = open_reply(peer)
    if remote is None:
        raise RuntimeError("the session channel was refused: %r" % (reply,))
    run_rows(peer, remote, rows)
    peer.end()


def as_endpoint(host_key_file, rows):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port %d" % listener.getsockname()[1], flush=True)
    peer = RawPeer.server(listener, host_key_file, "any")
    while True:  # the remote forward
        kind, m = peer.next(WAIT)
        if kind in (ENDED, None):
            raise RuntimeError("the client asked for no remote forward")
        if kind != MSG_GLOBAL_REQUEST:
            continue
        name, want_reply = m.get_text(), m.get_boolean()
        m.get_text()
        bound = m.get_int()
        if want_reply:
            peer.global_reply(name == "tcpip-forward")
        if name == "tcpip-forward":
            break
    peer.open_channel("forwarded-tcpip", WINDOW, PACKET, forwarded_tcpip_extra(bound))
    reply, remote = open_reply(peer)
    if remote is None:
        raise RuntimeError("the forwarded channel was refused: %r" % (reply,))
    run_rows(peer, remote, rows)
    sys.stdin.read()
    peer.end()


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "client":
        as_client(*sys.argv[2:5], table(sys.argv[5]))
    elif len(sys.argv) == 4 and sys.argv[1] == "endpoint":
        as_endpoint(sys.argv[2], table(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
