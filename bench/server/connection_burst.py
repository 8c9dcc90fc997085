"""Opens <count> connections at once and sends one request on each, <rounds> times: prints how
long the slowest of them waited for its answer. Every new connection is admitted by the
server's one serving thread, so what admission costs there delays the first request of every
connection behind it (and every other connection meanwhile).
usage: connection_burst.py <port> <count> <rounds> <target>"""
import selectors
import socket
import statistics
import sys
import time

port, count, rounds, target = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
request = (f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: tovak://app\r\n"
           "Content-Length: 0\r\n\r\n").encode()


def answered(data: bytes) -> bool:
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return False


def one_round() -> float:
    # The kernel completes the handshakes before the server accepts any of them.
    conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    selector = selectors.DefaultSelector()
    sent, received = {}, {}
    for c in conns:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sent[c] = time.perf_counter()
        c.sendall(request)
        received[c] = b""
        selector.register(c, selectors.EVENT_READ)
    slowest = 0.0
    while received:
        for key, _ in selector.select(timeout=10):
            c = key.fileobj
            data = c.recv(65536)
            if not data:
                raise RuntimeError("the server closed a connection before answering")
            received[c] += data
            if answered(received[c]):
                slowest = max(slowest, time.perf_counter() - sent[c])
                selector.unregister(c)
                del received[c]
    for c in conns:
        c.close()
    return slowest * 1000


slowest = [one_round() for _ in range(rounds)]
print(f"{count} connections opened at once, one poll each ({rounds} rounds): slowest first answer "
      f"median {statistics.median(slowest):.1f} ms, max {max(slowest):.1f} ms")
