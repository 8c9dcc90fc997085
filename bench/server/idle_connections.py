"""Holds <count> kept-alive connections to the server open, each after one answered request,
until killed: clients that stay connected but send nothing more. Creates <ready file> once
they are all open.
usage: idle_connections.py <port> <count> <ready file>"""
import http.client
import signal
import sys

port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
connections = []
for _ in range(count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    # An unknown path needs no key; the connection stays open after the answer.
    conn.request("GET", "/", headers={"Origin": "tovak://app"})
    conn.getresponse().read()
    connections.append(conn)
open(ready, "w").close()
signal.pause()
