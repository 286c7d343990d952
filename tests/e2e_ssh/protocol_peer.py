#!/usr/bin/python3
"""A logged-in client that breaks the connection protocol on purpose, against the desktop SSH
server; it prints what the server answered, one line each, for the test to compare.

    protocol_peer.py small-packet PORT KEY_FILE [ECHO]   channels of tiny maximum packets
    protocol_peer.py window PORT KEY_FILE [STILL]        data far beyond the window it was given

ECHO is the command that prints its argument ("echo {}"), STILL one that runs on without
reading its input ("yes": it ends once its output has nowhere to go). A server that spins
instead of answering is caught by the memory of its process, found as the one at the other
end of the connection.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from raw_ssh_peer import (  # noqa: E402
    ENDED,
    MSG_CHANNEL_CLOSE,
    MSG_CHANNEL_DATA,
    MSG_CHANNEL_EOF,
    MSG_CHANNEL_REQUEST,
    MSG_CHANNEL_SUCCESS,
    RawPeer,
    ignore_window,
    open_reply,
)

WINDOW = 2097152
PACKET = 32768
# Memory the server may take while it should only answer; more is a spin.
SPIN_LIMIT_KIB = 64 * 1024


def command_output(peer, remote, command):
    """Runs `command` on an open channel; its output, or "grew N KiB" when the server's memory
    runs away before the channel ends."""
    peer.exec(remote, command)
    out = b""
    while True:
        kind, m = peer.wait_bounded(
            (MSG_CHANNEL_DATA, MSG_CHANNEL_CLOSE, MSG_CHANNEL_SUCCESS, MSG_CHANNEL_EOF,
             MSG_CHANNEL_REQUEST), SPIN_LIMIT_KIB)
        if kind == "grew":
            return f"grew {m} KiB"
        if kind == ENDED:
            return "connection ended"
        if kind == MSG_CHANNEL_DATA:
            m.get_int()
            out += m.get_binary()
        if kind == MSG_CHANNEL_CLOSE:
            return out.decode()


def small_packet(peer, echo="echo {}"):
    for size in (0, 10, 1023, 1024):
        peer.open_channel(b"session", WINDOW, size)
        reply = open_reply(peer)
        if reply[0] is False:
            print(f"max {size}: refused {reply[1]} {reply[2]}", flush=True)
        elif reply[0] is True:
            output = command_output(peer, reply[1], echo.format(size))
            print(f"max {size}: output {output.strip()}", flush=True)
        else:
            print(f"max {size}: no answer", flush=True)
    # The same connection still serves an ordinary channel.
    peer.open_channel(b"session", WINDOW, PACKET)
    reply = open_reply(peer)
    if reply[0]:
        print(f"then: output {command_output(peer, reply[1], echo.format('alive')).strip()}")


def window(peer, still="yes"):
    peer.open_channel(b"session", WINDOW, PACKET)
    ok, remote = open_reply(peer)[:2]
    print(f"channel {remote}", flush=True)
    # A child that never reads: every byte that came would have to be kept.
    peer.exec(remote, still)
    print("\n".join(ignore_window(peer, remote)))


def main():
    scenario, port, key, command = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    peer = RawPeer.client(port, key, "tesselwick")
    {"small-packet": small_packet, "window": window}[scenario](peer, *command)
    peer.end()


if __name__ == "__main__":
    main()
