#!/usr/bin/python3
"""A crowd that holds COUNT TCP connections to 127.0.0.1:PORT without ever saying a word, and
opens a new one at once whenever one is closed. It says "holding" on standard output once the
first COUNT are open, and runs until it is killed.

    silent_crowd.py PORT COUNT
"""
import resource
import select
import socket
import sys


def open_one(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    s.setblocking(False)
    return s


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    poller = select.poll()
    held = {}  # descriptor: socket
    announced = False
    while True:
        while len(held) < count:
            s = open_one(port)
            if s is None:
                break  # tried again after the next wait
            held[s.fileno()] = s
            poller.register(s, select.POLLIN)
        if not announced and len(held) == count:
            print("holding", flush=True)
            announced = True
        for fd, _ in poller.poll(None if len(held) == count else 10):
            s = held[fd]
            try:
                if s.recv(4096):
                    continue  # the server's greeting, left unanswered
            except BlockingIOError:
                continue
            except OSError:
                pass
            # Closed by the server: its place is taken again at once.
            poller.unregister(fd)
            del held[fd]
            s.close()


if __name__ == "__main__":
    main()
