"""A scripted home resolver for the Home DNS over UDP tests, run in the LAN namespace.

    home_dns_responder.py MODE PORT

It binds 192.168.77.53:PORT, prints "ready", then answers the first query by MODE and prints the
query it got as hex ("query <hex>"):
  forged   a reply from 192.168.77.99 (scapy, to the query's source port), one from another port of
           192.168.77.53, a reply with another ID, then the right answer (A 192.0.2.7); the
           forged and wrong ones say 192.0.2.66
  silent   reads every query and answers none, printing "got N" after the Nth
  flood    replies with another ID every 5 ms until killed
  size N   one reply of exactly N bytes that answers the query (a padded unknown-type record)
  echo     the right answer (A 192.0.2.7)
"""
import socket
import sys
import time

import dns.message
import dns.rrset

mode, port = sys.argv[1], int(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("192.168.77.53", port))
print("ready", flush=True)
if mode == "silent":
    count = 0
    while True:
        sock.recvfrom(65535)
        count += 1
        print("got %d" % count, flush=True)
wire, source = sock.recvfrom(65535)
print("query " + wire.hex(), flush=True)
query = dns.message.from_wire(wire)


def answer(address, qid=None):
    reply = dns.message.make_response(query)
    if qid is not None:
        reply.id = qid
    reply.answer.append(dns.rrset.from_text(query.question[0].name, 60, "IN", "A", address))
    return reply.to_wire()


if mode == "forged":
    from scapy.all import IP, UDP, Raw, send  # noqa: E402
    send(IP(src="192.168.77.99", dst=source[0]) / UDP(sport=port, dport=source[1]) / Raw(answer("192.0.2.66")),
         verbose=False)
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("192.168.77.53", 0))
    other.sendto(answer("192.0.2.66"), source)
    sock.sendto(answer("192.0.2.66", query.id ^ 0x5555), source)
    time.sleep(0.05)
    sock.sendto(answer("192.0.2.7"), source)
elif mode == "flood":
    wrong = answer("192.0.2.66", query.id ^ 0x5555)
    while True:
        sock.sendto(wrong, source)
        time.sleep(0.005)
elif mode == "size":
    size = int(sys.argv[3])
    reply = dns.message.make_response(query)
    reply.use_edns(False)
    base = reply.to_wire()
    # One record of type 65280 (unknown, not inspected) whose RDATA pads the reply to `size`.
    padding = size - len(base) - 11
    record = b"\x00" + (65280).to_bytes(2, "big") + b"\x00\x01" + (0).to_bytes(4, "big") + padding.to_bytes(2, "big")
    wire_reply = bytearray(base + record + b"\x00" * padding)
    wire_reply[6:8] = (1).to_bytes(2, "big")
    sock.sendto(bytes(wire_reply), source)
else:
    sock.sendto(answer("192.0.2.7"), source)

