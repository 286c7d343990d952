"""A hand-made SSH peer for tests: paramiko does the transport (key exchange, ciphers, login),
and the test writes and reads the connection layer itself, message by message, so it can send
what no real client or server would (a tiny maximum packet, data beyond the window, data after
a close). Import it with this folder on sys.path; /usr/bin/python3 has paramiko.

    peer = RawPeer.client(port, key_file, "tesselwick")       # against an SSH server
    peer = RawPeer.server(listener, host_key_file, accept)    # as an SSH server
    local = peer.open_channel(b"session", window=2097152, max_packet=10)
    kind, msg = peer.expect(MSG_CHANNEL_OPEN_SUCCESS, MSG_CHANNEL_OPEN_FAILURE)
"""
import contextlib
import os
import queue
import socket
import threading

import paramiko
from paramiko.common import (
    MSG_CHANNEL_CLOSE,
    MSG_CHANNEL_DATA,
    MSG_CHANNEL_EOF,
    MSG_CHANNEL_EXTENDED_DATA,
    MSG_CHANNEL_FAILURE,
    MSG_CHANNEL_OPEN,
    MSG_CHANNEL_OPEN_FAILURE,
    MSG_CHANNEL_OPEN_SUCCESS,
    MSG_CHANNEL_REQUEST,
    MSG_CHANNEL_SUCCESS,
    MSG_CHANNEL_WINDOW_ADJUST,
    MSG_GLOBAL_REQUEST,
    MSG_REQUEST_FAILURE,
    MSG_REQUEST_SUCCESS,
)
from paramiko.message import Message

# Every connection-layer message goes to the test instead of paramiko's channels.
CONNECTION_MESSAGES = (
    MSG_GLOBAL_REQUEST,
    MSG_REQUEST_SUCCESS,
    MSG_REQUEST_FAILURE,
    MSG_CHANNEL_OPEN,
    MSG_CHANNEL_OPEN_SUCCESS,
    MSG_CHANNEL_OPEN_FAILURE,
    MSG_CHANNEL_WINDOW_ADJUST,
    MSG_CHANNEL_DATA,
    MSG_CHANNEL_EXTENDED_DATA,
    MSG_CHANNEL_EOF,
    MSG_CHANNEL_CLOSE,
    MSG_CHANNEL_REQUEST,
    MSG_CHANNEL_SUCCESS,
    MSG_CHANNEL_FAILURE,
)
# What expect() hands back once the transport has ended: the peer's disconnect text, if any.
ENDED = -1

# A 2,048-bit group (RFC 3526, group 14) for a server that offers one smaller than asked for.
GROUP14_PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6"
    "F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A6916"
    "3FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C"
    "32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA95"
    "6AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF",
    16,
)


class Raw(bytes):
    """Bytes that go into a message as they are, without a length."""


class _OneGroup:
    """A modulus pack that answers every request with the same group."""

    def __init__(self, prime, generator=2):
        self.prime, self.generator = prime, generator

    def get_modulus(self, minbits, preferredbits, maxbits):
        return self.generator, self.prime


class _AcceptKey(paramiko.ServerInterface):
    def __init__(self, accept):
        self.accept = accept  # public key base64 texts that may log in, or "any"

    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        if self.accept == "any" or key.get_base64() in self.accept:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED


def rss_kib(pid):
    """Resident memory of a process in KiB (Linux), or None when it has gone."""
    if pid is None:
        return None
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def _tcp_inode(local, remote):
    """The inode of the IPv4 TCP socket bound to `local` and connected to `remote`."""
    def hex_address(address):
        ip, port = address
        packed = socket.inet_aton(ip)
        return f"{int.from_bytes(packed, 'little'):08X}:{port:04X}"

    wanted = (hex_address(local), hex_address(remote))
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if (fields[1], fields[2]) == wanted:
                return fields[9]
    return None


def other_end_pid(sock):
    """The process on this machine that holds the other end of a loopback TCP connection (wine's
    own server, which holds a copy of its programs' sockets, does not count), or None."""
    inode = _tcp_inode(sock.getpeername(), sock.getsockname())
    if inode is None:
        return None
    target = f"socket:[{inode}]"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as comm:
                if comm.read().strip() == "wineserver":
                    continue
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    return int(pid)
        except OSError:
            continue
    return None


def watched_pid(sock):
    """The process whose memory a peer watches: the one in the file RAW_SSH_PEER_PID_FILE names
    when that is set (under wine only wine's server holds a program's sockets), else the one at
    the other end of `sock`."""
    named = os.environ.get("RAW_SSH_PEER_PID_FILE")
    if not named:
        return other_end_pid(sock)
    try:
        with open(named) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


class RawPeer:
    def __init__(self, transport, sock):
        self.transport = transport
        # The other side's process, whose memory tells a spin from an answer on its way.
        self.other_pid = watched_pid(sock)
        self.inbox = queue.Queue()
        self.next_channel = 0
        self.ended = threading.Event()
        self._corked = None
        self._route_connection_layer()

    # --- making one ---

    @classmethod
    def client(cls, port, key_file, user):
        sock = socket.create_connection(("127.0.0.1", port))
        transport = paramiko.Transport(sock)
        peer = cls(transport, sock)
        transport.start_client(timeout=60)
        # Only a server that has accepted the connection holds its socket: after the key
        # exchange it has, however slow the machine.
        peer.other_pid = watched_pid(sock)
        peer._watch_end()
        key = paramiko.Ed25519Key.from_private_key_file(key_file)
        transport.auth_publickey(user, key)
        return peer

    @classmethod
    def server(cls, listener, host_key_file, accept, group_prime=None):
        """Serves the first connection on `listener` (a bound, listening socket). With
        `group_prime`, group exchange is the only key exchange and always offers that group."""
        conn, _ = listener.accept()
        transport = paramiko.Transport(conn)
        transport.add_server_key(paramiko.Ed25519Key.from_private_key_file(host_key_file))
        if group_prime is not None:
            transport.get_security_options().kex = ("diffie-hellman-group-exchange-sha256",)
            transport._modulus_pack = _OneGroup(group_prime)
        peer = cls(transport, conn)
        transport.start_server(server=_AcceptKey(accept))
        peer._watch_end()
        return peer

    def _route_connection_layer(self):
        table = dict(self.transport._handler_table)
        for kind in CONNECTION_MESSAGES:
            table[kind] = lambda _t, m, kind=kind: self.inbox.put((kind, m))
        self.transport._handler_table = table
        self.transport._channel_handler_table = {}
        # The disconnect text the peer sent, when it sent one.
        self.disconnect_text = None
        parse = self.transport._parse_disconnect

        def on_disconnect(m):
            self.disconnect_code = m.get_int()
            self.disconnect_text = m.get_string().decode("utf-8", "replace")
            m.rewind()
            parse(m)

        self.transport._parse_disconnect = on_disconnect

    def _watch_end(self):
        def watch():
            self.transport.join()
            self.ended.set()
            self.inbox.put((ENDED, None))

        threading.Thread(target=watch, daemon=True).start()

    # --- reading ---

    def next(self, timeout=60):
        """The next connection-layer message as (kind, Message), or (ENDED, None)."""
        try:
            return self.inbox.get(timeout=timeout)
        except queue.Empty:
            return None, None

    def expect(self, *kinds, skip=(MSG_CHANNEL_WINDOW_ADJUST,), timeout=60):
        """The next message of one of `kinds`, passing over those in `skip`; (ENDED, None) when
        the transport ends first, (None, None) after `timeout` seconds of silence."""
        while True:
            kind, m = self.next(timeout)
            if kind in kinds or kind in (ENDED, None):
                return kind, m
            if kind in skip or self._answered_keepalive(kind, m):
                continue
            return kind, m

    def wait_bounded(self, kinds, limit_kib, skip=(MSG_CHANNEL_WINDOW_ADJUST,)):
        """Like expect(), but gives up once the other side's process has grown by more than
        `limit_kib` since the call: ("grew", kib) then, so one that spins is caught by its
        memory."""
        pid = self.other_pid
        start = rss_kib(pid)
        if start is None:
            return "grew", "unknown"  # no process to watch: the wait would have no end
        while True:
            kind, m = self.next(timeout=0.2)
            if kind is None:
                now = rss_kib(pid)
                if now is not None and now - start > limit_kib:
                    return "grew", now - start
                continue
            if kind in kinds or kind == ENDED:
                return kind, m
            if kind not in skip and not self._answered_keepalive(kind, m):
                return kind, m

    def _answered_keepalive(self, kind, m):
        """The other side's keepalive, which may come at any point of a scenario on a slow
        machine: answered as OpenSSH does, and passed over."""
        if kind != MSG_GLOBAL_REQUEST:
            return False
        if not m.get_text().startswith("keepalive"):
            m.rewind()
            return False
        if m.get_boolean():
            self.global_reply(False)
        return True

    # --- writing ---

    def send(self, m):
        if self._corked is not None:
            self._corked.append(m)
        else:
            self.transport._send_user_message(m)

    @contextlib.contextmanager
    def corked(self):
        """Messages sent inside go out in one write, so the other side reads them together."""
        self._corked = []
        try:
            yield
        finally:
            held, self._corked = self._corked, None
            packetizer = self.transport.packetizer
            writes = []
            real = packetizer.write_all
            packetizer.write_all = writes.append
            try:
                for m in held:
                    self.transport._send_user_message(m)
            finally:
                packetizer.write_all = real
            real(b"".join(writes))

    def build(self, kind, *fields):
        """Sends one message: `kind`, then each field as the protocol writes its type (a bool,
        a uint32, a string from str or bytes, raw bytes as Raw)."""
        m = Message()
        m.add_byte(bytes([kind]))
        for field in fields:
            if isinstance(field, bool):
                m.add_boolean(field)
            elif isinstance(field, int):
                m.add_int(field)
            elif isinstance(field, Raw):
                m.add_bytes(bytes(field))
            else:
                m.add_string(field)
        self.send(m)

    def open_channel(self, kind, window, max_packet, extra=b""):
        """Sends a channel open; returns the local channel id."""
        local = self.next_channel
        self.next_channel += 1
        self.build(MSG_CHANNEL_OPEN, kind, local, window, max_packet, Raw(extra))
        return local

    def request(self, remote, name, want_reply, payload=b""):
        """A channel request; `payload` is its type-specific part, as encoded bytes."""
        self.build(MSG_CHANNEL_REQUEST, remote, name, want_reply, Raw(payload))

    def exec(self, remote, command):
        payload = Message()
        payload.add_string(command)
        self.request(remote, "exec", True, payload.asbytes())

    def data(self, remote, chunk):
        self.build(MSG_CHANNEL_DATA, remote, chunk)

    def close(self, remote):
        self.build(MSG_CHANNEL_CLOSE, remote)

    def global_reply(self, ok):
        self.build(MSG_REQUEST_SUCCESS if ok else MSG_REQUEST_FAILURE)

    def end(self):
        self.transport.close()


def forwarded_tcpip_extra(port):
    """The type-specific part of a "forwarded-tcpip" open: connected address and port,
    originator address and port."""
    m = Message()
    m.add_string("localhost")
    m.add_int(port)
    m.add_string("127.0.0.1")
    m.add_int(40000)
    return m.asbytes()


def open_reply(peer, timeout=60):
    """A channel open's answer as (True, remote id, window, max packet) or (False, reason,
    description) or (None, what came instead)."""
    kind, m = peer.expect(MSG_CHANNEL_OPEN_SUCCESS, MSG_CHANNEL_OPEN_FAILURE, timeout=timeout)
    if kind == MSG_CHANNEL_OPEN_SUCCESS:
        m.get_int()  # our id
        return True, m.get_int(), m.get_int(), m.get_int()
    if kind == MSG_CHANNEL_OPEN_FAILURE:
        m.get_int()
        return False, m.get_int(), m.get_text()
    return None, kind


def ignore_window(peer, remote, packet=32768, total=64 * 1024 * 1024):
    """Sends `total` bytes on a channel as fast as the socket takes them, whatever its window;
    the lines to print: how the other side answered (its disconnect; "cut off after N bytes" when
    it ended the connection without one reaching us; "kept N bytes" when it took them all) and
    how much its process grew meanwhile."""
    pid = peer.other_pid
    chunk = b"x" * (packet - 64)
    start = rss_kib(pid)
    if start is None:
        return ["no process found at the other end"]
    peak = start
    sent = 0
    try:
        while sent < total and not peer.ended.is_set():
            peer.data(remote, chunk)
            sent += len(chunk)
            if sent % (1024 * 1024) < len(chunk):
                peak = max(peak, rss_kib(pid) or 0)
    except Exception:  # the other side closed the connection under us
        pass
    peak = max(peak, rss_kib(pid) or 0)
    if sent < total:
        peer.ended.wait(60)
    if peer.disconnect_text is not None:
        answer = f"disconnect {peer.disconnect_code} {peer.disconnect_text}"
    elif sent < total:
        # A side that closes with our data unread resets the connection, which can overtake the
        # disconnect it sent just before.
        answer = f"cut off after {sent} bytes"
    else:
        answer = f"kept {sent} bytes"
    return [answer, f"grew {(peak - start) // 1024} MiB"]
