"""A multicast DNS responder that lies, for the Home mDNS tests, run in the LAN namespace.

    mdns_forger.py MODE [N]

It joins 224.0.0.251 on lan0, prints "ready", takes the first one-shot query and prints
"query <hex>", then by MODE:
  forged   answers (A 192.168.77.66) from 192.0.2.10:5353 (scapy) and from 192.168.77.99:53,
           then the true answer (A 192.168.77.99) from 192.168.77.99:5353, and prints "done"
  junk N   N junk datagrams from 192.168.77.99:5353, then the true answer
"""
import socket
import struct
import sys
import time

import dns.message
import dns.rrset

mode = sys.argv[1]
if mode == "forged":
    # Loaded before "ready": its import alone can take longer than a query's wait.
    from scapy.all import IP, UDP, Raw, send  # noqa: E402
group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
group.bind(("224.0.0.251", 5353))
group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton("192.168.77.99")))
print("ready", flush=True)
while True:
    wire, source = group.recvfrom(9000)
    if source[1] != 5353:
        break
print("query " + wire.hex(), flush=True)
query = dns.message.from_wire(wire)


def answer(address):
    reply = dns.message.make_response(query)
    reply.answer.append(dns.rrset.from_text(query.question[0].name, 120, "IN", "A", address))
    return reply.to_wire()


def sender(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("192.168.77.99", port))
    return s


if mode == "forged":
    send(IP(src="192.0.2.10", dst=source[0]) / UDP(sport=5353, dport=source[1]) / Raw(answer("192.168.77.66")),
         verbose=False)
    sender(53).sendto(answer("192.168.77.66"), source)
    time.sleep(0.05)
    sender(5353).sendto(answer("192.168.77.99"), source)
    print("done", flush=True)
elif mode == "junk":
    s = sender(5353)
    for _ in range(int(sys.argv[2])):
        s.sendto(b"junk", source)
    s.sendto(answer("192.168.77.99"), source)
