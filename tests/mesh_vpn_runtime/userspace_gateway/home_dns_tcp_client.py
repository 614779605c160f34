"""A device's DNS-over-TCP client for the Home DNS-over-TCP tests, run in a device namespace.

    home_dns_tcp_client.py OUT MODE [COUNT]

Connects to 10.77.0.1:53 and writes one line per answer to OUT: "<id> <rcode> <arcount>
<size> <last A address or ->", then "end clean" (the host closed in order), "end reset" or
"end timeout". Modes:
  burst N     sends N queries for q<i>.example.test (IDs 101...) at once, reads N answers
  twice N     sends N queries, reads N answers, then one more query and its answer
  halfclose   sends one query, closes its sending side, reads the answer and the end
  zero        sends the prefix 0x0000 and reads the end
  onebyte     sends one byte of a prefix and reads the end
  hold N      sends N queries and keeps the connection open, reading nothing, for 12 s
  idle        prints "connected" on its standard output once connected, sends nothing, reads
              the end, then "idle <whole seconds until the end>"
"""
import socket
import struct
import sys
import time

import dns.message
import dns.rdatatype

out, mode = sys.argv[1], sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 1
lines = []
s = socket.create_connection(("10.77.0.1", 53), timeout=20)


def query(i):
    q = dns.message.make_query("q%d.example.test" % i, "A")
    q.id = 100 + i
    wire = q.to_wire()
    return struct.pack(">H", len(wire)) + wire


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_answer():
    prefix = read_exact(2)
    if prefix is None:
        return False
    wire = read_exact(struct.unpack(">H", prefix)[0])
    arcount = struct.unpack(">H", wire[10:12])[0]
    rcode = wire[3] & 0x0F
    m = dns.message.from_wire(wire)
    address = "-"
    for rrset in m.answer:
        if rrset.rdtype == dns.rdatatype.A:
            address = str(list(rrset)[0])
    lines.append("%d %d %d %d %s" % (m.id, rcode, arcount, len(wire), address))
    return True


def read_end():
    try:
        rest = s.recv(1)
        lines.append("end clean" if rest == b"" else "end data")
    except ConnectionResetError:
        lines.append("end reset")
    except socket.timeout:
        lines.append("end timeout")


try:
    if mode == "burst":
        s.sendall(b"".join(query(i) for i in range(1, count + 1)))
        for _ in range(count):
            if not read_answer():
                break
        s.shutdown(socket.SHUT_WR)
        read_end()
    elif mode == "twice":
        s.sendall(b"".join(query(i) for i in range(1, count + 1)))
        for _ in range(count):
            read_answer()
        s.sendall(query(count + 1))
        read_answer()
    elif mode == "halfclose":
        s.sendall(query(1))
        s.shutdown(socket.SHUT_WR)
        read_answer()
        read_end()
    elif mode == "zero":
        s.sendall(b"\x00\x00")
        read_end()
    elif mode == "onebyte":
        s.sendall(b"\x00")
        read_end()
    elif mode == "hold":
        s.sendall(b"".join(query(i) for i in range(1, count + 1)))
        time.sleep(12)
    elif mode == "idle":
        # A test on a hand-moved clock moves it only once the handshake is done: the host's wait
        # begins with the connection's first segment, and a move before the host's answer has
        # left ends the connection before it is one.
        print("connected", flush=True)
        began = time.monotonic()
        read_end()
        lines.append("idle %d" % int(time.monotonic() - began))
except ConnectionResetError:
    lines.append("end reset")
open(out, "w").write("\n".join(lines) + "\n")
