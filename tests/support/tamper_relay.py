#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 between an SSH client and server that flips one bit of one packet
that travels in a chosen direction after that side's NEWKEYS, in every connection it relays.
Packets after NEWKEYS are framed as AES-GCM frames them (a clear length, the encrypted
packet, a 16-byte tag), so both peers must have agreed on aes*-gcm@openssh.com.

  tamper_relay.py TARGET_PORT (to-server|to-client) (ciphertext|tag) OFFSET

The altered packet is the first one that starts at least OFFSET bytes after NEWKEYS; in it
the relay flips the lowest bit of the middle byte of the encrypted part, or of the tag's last
byte. The side that receives it is the victim. It prints, one line each, flushed:
  port N                        listening
  tampered C                    connection C (counted from 1) carried the altered packet
  closed C victim|peer          connection C ended by that side first; "victim" too when
                                the victim spoke after the altered packet and the peer then
                                closed, as it does on the victim's disconnect message
It ends when its standard input closes.
"""
import socket
import struct
import sys
import threading

TAG = 16
NEWKEYS = 21
lock = threading.Lock()


def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Tamperer:
    """Follows the SSH framing of one direction and alters the chosen packet."""

    def __init__(self, where, offset):
        self.where, self.offset = where, offset
        self.buffer = b""
        self.identified = False
        self.encrypted_bytes = None  # counted from NEWKEYS on
        self.done = False

    def feed(self, data):
        """Returns the bytes to pass on (whole units only) and whether they hold the altered one."""
        self.buffer += data
        out, altered = b"", False
        while True:
            unit, was_altered = self.next_unit()
            if unit is None:
                return out, altered
            out += unit
            altered |= was_altered

    def next_unit(self):
        if self.done:
            unit, self.buffer = self.buffer, b""
            return (unit or None), False
        if not self.identified:
            end = self.buffer.find(b"\n")
            if end < 0:
                return None, False
            line, self.buffer = self.buffer[:end + 1], self.buffer[end + 1:]
            self.identified = line.startswith(b"SSH-")
            return line, False
        if len(self.buffer) < 4:
            return None, False
        length = struct.unpack(">I", self.buffer[:4])[0]
        size = 4 + length + (TAG if self.encrypted_bytes is not None else 0)
        if len(self.buffer) < size:
            return None, False
        unit, self.buffer = bytearray(self.buffer[:size]), self.buffer[size:]
        if self.encrypted_bytes is None:
            if length >= 2 and unit[5] == NEWKEYS:
                self.encrypted_bytes = 0
            return bytes(unit), False
        altered = False
        if self.encrypted_bytes >= self.offset:
            spot = 4 + length // 2 if self.where == "ciphertext" else size - 1
            unit[spot] ^= 1
            altered = self.done = True
        self.encrypted_bytes += size
        return bytes(unit), altered


class Connection:
    def __init__(self, number, client, server, direction, where, offset):
        self.number = number
        self.victim_is_server = direction == "to-server"
        self.client, self.server = client, server
        self.tamperer = Tamperer(where, offset)
        self.closed_by = None
        self.altered = False
        self.victim_spoke_after = False
        self.state = threading.Lock()

    def run(self):
        pumps = [threading.Thread(target=self.pump, args=(self.client, self.server, True)),
                 threading.Thread(target=self.pump, args=(self.server, self.client, False))]
        for p in pumps:
            p.start()
        for p in pumps:
            p.join()
        say("closed %d %s" % (self.number, self.closed_by))

    def pump(self, source, sink, from_client):
        # Data towards the victim is what the relay alters.
        tampering = from_client == self.victim_is_server
        ender = self.relay(source, sink, tampering)
        with self.state:
            if self.closed_by is None:
                by_victim = (ender is sink) == tampering or self.victim_spoke_after
                self.closed_by = "victim" if by_victim else "peer"
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def relay(self, source, sink, tampering):
        """Returns the socket whose end stopped the flow."""
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                return source
            if tampering:
                data, altered = self.tamperer.feed(data)
                if altered:
                    self.altered = True
                    say("tampered %d" % self.number)
                if not data:
                    continue
            elif self.altered:
                # A victim that ends the connection sends its disconnect first, and the peer that
                # reads it may close before the victim's own close reaches the relay.
                self.victim_spoke_after = True
            try:
                sink.sendall(data)
            except OSError:
                return sink


def main():
    target, direction, where, offset = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    assert direction in ("to-server", "to-client") and where in ("ciphertext", "tag")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("port %d" % listener.getsockname()[1])

    def accept():
        number = 0
        while True:
            client, _ = listener.accept()
            number += 1
            server = socket.create_connection(("127.0.0.1", target))
            c = Connection(number, client, server, direction, where, offset)
            threading.Thread(target=c.run, daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
