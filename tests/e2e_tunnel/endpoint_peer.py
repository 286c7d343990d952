#!/usr/bin/python3
"""An agent endpoint that breaks the connection protocol on purpose, for the tunnel to meet: it
listens on 127.0.0.1, says "listening PORT", lets in CLIENT_KEY (an authorised-key base64 text,
or "any"), grants the forward, and then does what SCENARIO says, printing what the tunnel
answered.

    endpoint_peer.py SCENARIO HOST_KEY_FILE CLIENT_KEY

    small-packet  forwarded channels of tiny maximum packets; a confirmed one sends "ping"
    window        data far beyond the window it was given
    closed        data, close, and more data on a forwarded channel, in one write
    group         offers only group exchange, with a 2,048-bit group
    confirm       confirms the client's own channel opens with tiny maximum packets

A tunnel that spins instead of answering is caught by the memory of its process, found as the
one at the other end of the connection.
"""
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from raw_ssh_peer import (  # noqa: E402
    ENDED,
    GROUP14_PRIME,
    MSG_CHANNEL_CLOSE,
    MSG_CHANNEL_DATA,
    MSG_CHANNEL_EOF,
    MSG_CHANNEL_OPEN,
    MSG_CHANNEL_OPEN_SUCCESS,
    MSG_CHANNEL_WINDOW_ADJUST,
    MSG_GLOBAL_REQUEST,
    RawPeer,
    ignore_window,
    forwarded_tcpip_extra,
    open_reply,
)

WINDOW = 2097152
PACKET = 32768
SPIN_LIMIT_KIB = 64 * 1024


def grant_forward(peer):
    kind, m = peer.expect(MSG_GLOBAL_REQUEST)
    if kind != MSG_GLOBAL_REQUEST:
        print("no forward request", flush=True)
        return None
    name, want_reply = m.get_text(), m.get_boolean()
    m.get_text()
    port = m.get_int()
    if want_reply:
        peer.global_reply(name == "tcpip-forward")
    return port


def open_forwarded(peer, port, max_packet=PACKET):
    peer.open_channel(b"forwarded-tcpip", WINDOW, max_packet, forwarded_tcpip_extra(port))
    return open_reply(peer)


def echo(peer, remote):
    """Sends "ping" and returns what comes back before the tunnel's EOF or close (the desktop
    echoes it), or "grew N KiB" when the tunnel's memory runs away first."""
    peer.data(remote, b"ping")
    got = b""
    while True:
        kind, m = peer.wait_bounded((MSG_CHANNEL_DATA, MSG_CHANNEL_EOF, MSG_CHANNEL_CLOSE),
                                    SPIN_LIMIT_KIB)
        if kind == "grew":
            return f"grew {m} KiB"
        if kind == ENDED:
            return "connection ended"
        if kind == MSG_CHANNEL_DATA:
            m.get_int()
            got += m.get_binary()
            if got.endswith(b"pong"):
                peer.close(remote)
                peer.expect(MSG_CHANNEL_CLOSE, skip=(MSG_CHANNEL_EOF, MSG_CHANNEL_DATA))
                return got.decode()
        if kind in (MSG_CHANNEL_EOF, MSG_CHANNEL_CLOSE):
            return got.decode() or "nothing"


def small_packet(peer, port):
    for size in (0, 10, 1023, 1024):
        reply = open_forwarded(peer, port, size)
        if reply[0] is False:
            print(f"max {size}: refused {reply[1]} {reply[2]}", flush=True)
        elif reply[0] is True:
            print(f"max {size}: echoed {echo(peer, reply[1])}", flush=True)
        else:
            print(f"max {size}: no answer", flush=True)
    reply = open_forwarded(peer, port)
    if reply[0]:
        print(f"then: echoed {echo(peer, reply[1])}")


def window(peer, port):
    ok, remote = open_forwarded(peer, port)[:2]
    print(f"channel {remote}", flush=True)
    print("\n".join(ignore_window(peer, remote)))


def closed(peer, port):
    ok, remote = open_forwarded(peer, port)[:2]
    with peer.corked():
        peer.data(remote, b"before")
        peer.close(remote)
        peer.data(remote, b"after")
    kind, _ = peer.expect(MSG_CHANNEL_CLOSE,
                          skip=(MSG_CHANNEL_EOF, MSG_CHANNEL_DATA, MSG_CHANNEL_WINDOW_ADJUST))
    print("closed" if kind == MSG_CHANNEL_CLOSE else f"no close: {kind}")


def confirm(peer):
    """Confirms the client's channel opens, one for each maximum packet in turn; one that
    cannot carry data should be closed again by the client at once."""
    for size in (0, 10, 1023, 1024):
        kind, m = peer.expect(MSG_CHANNEL_OPEN)
        if kind != MSG_CHANNEL_OPEN:
            print(f"max {size}: no open", flush=True)
            return
        m.get_text()
        remote = m.get_int()
        local = peer.next_channel
        peer.next_channel += 1
        peer.build(MSG_CHANNEL_OPEN_SUCCESS, remote, local, WINDOW, size)
        if size >= 1024:
            print(f"max {size}: open", flush=True)
            continue
        kind, _ = peer.expect(MSG_CHANNEL_CLOSE, skip=(MSG_CHANNEL_EOF,))
        print(f"max {size}: " + ("closed by the client" if kind == MSG_CHANNEL_CLOSE else "kept"),
              flush=True)
        peer.close(remote)


def main():
    scenario, host_key, client_key = sys.argv[1:4]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(f"listening {listener.getsockname()[1]}", flush=True)
    group = GROUP14_PRIME if scenario == "group" else None
    try:
        accept = "any" if client_key == "any" else {client_key}
        peer = RawPeer.server(listener, host_key, accept, group_prime=group)
    except Exception as e:  # the tunnel ended the key exchange
        print(f"no session: {type(e).__name__}", flush=True)
        return
    if scenario == "confirm":
        confirm(peer)
        peer.ended.wait(60)
        return
    port = grant_forward(peer)
    if port is None:
        return
    print("forward granted", flush=True)
    if scenario != "group":
        {"small-packet": small_packet, "window": window, "closed": closed}[scenario](peer, port)
    peer.end()


if __name__ == "__main__":
    main()
