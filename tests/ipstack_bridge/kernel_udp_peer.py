"""The device side of the kernel UDP test, run inside the device's network namespace.

Sends COUNT datagrams in lockstep (each waits for its echo), odd ones over IPv6, sizes from 0 to
1,472 bytes with a pattern both sides compute, to 198.51.100.7:9 and [2001:db8::7]:9. An empty
datagram gets no echo. The echoes are checked byte for byte; a raw socket sees the IPv4 replies'
headers, which scapy reads (TTL 20, Don't Fragment, identification 0); the hop limit of the IPv6
replies comes with each datagram. At the end the namespace's UDP checksum error counters are 0.
Exit 0 when all holds; otherwise the first difference on standard error.
"""
import socket
import sys

from scapy.layers.inet import IP

COUNT = int(sys.argv[1])


def size(i):
    return i * 1472 // (COUNT - 1)


def pattern(i):
    return bytes((i + j * 31) & 0xFF for j in range(size(i)))


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
v4.bind(("10.0.0.2", 40000))
v4.connect(("198.51.100.7", 9))
v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
v6.bind(("fd00::2", 40000))
v6.connect(("2001:db8::7", 9))
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
raw.setblocking(False)
headers = 0


def drain_raw():
    """Reads the IPv4 reply headers seen so far: the raw socket's buffer holds only a few hundred."""
    global headers
    while True:
        try:
            packet = IP(raw.recv(65535))
        except BlockingIOError:
            return
        if packet.src != "198.51.100.7":
            continue
        headers += 1
        if packet.ttl != 20 or packet.flags != "DF" or packet.id != 0:
            fail(f"an IPv4 reply with TTL {packet.ttl}, flags {packet.flags}, identification {packet.id}")


for s in (v4, v6):
    s.settimeout(5)

for i in range(COUNT):
    s = v6 if i % 2 else v4
    data = pattern(i)
    s.send(data)
    if not data:
        continue
    try:
        echo, ancillary, _, _ = s.recvmsg(2048, socket.CMSG_SPACE(4))
    except socket.timeout:
        fail(f"datagram {i} ({len(data)} bytes) got no echo")
    if echo != data:
        fail(f"datagram {i}: the echo differs ({len(echo)} bytes back of {len(data)})")
    if s is v6:
        hops = [int.from_bytes(d, sys.byteorder) for level, kind, d in ancillary if kind == socket.IPV6_HOPLIMIT]
        if hops != [20]:
            fail(f"datagram {i}: IPv6 hop limit {hops}")
    else:
        drain_raw()

# Nothing more may come: an empty datagram is never echoed.
for s in (v4, v6):
    s.settimeout(0.3)
    try:
        extra = s.recv(2048)
        fail(f"an unexpected datagram of {len(extra)} bytes")
    except socket.timeout:
        pass

drain_raw()
expected = sum(1 for i in range(0, COUNT, 2) if size(i) > 0)
if headers != expected:
    fail(f"{headers} IPv4 reply headers seen, {expected} expected")


def counter(path, name):
    with open(path) as f:
        lines = [line.split() for line in f]
    for a, b in zip(lines, lines[1:]):
        if a[0] == name + ":" and b[0] == name + ":" and "InCsumErrors" in a:
            return int(b[a.index("InCsumErrors")])
    for parts in lines:
        if parts[0] == name + "InCsumErrors":
            return int(parts[1])
    fail(f"no {name} InCsumErrors counter")


if counter("/proc/net/snmp", "Udp") != 0 or counter("/proc/net/snmp6", "Udp6") != 0:
    fail("the kernel counted UDP checksum errors")
print("peer done")
