"""A scripted home resolver over TCP for the Home DNS-over-TCP tests, run in the LAN namespace.

    home_dns_tcp_resolver.py MODE PORT

It listens on 192.168.77.53:PORT, prints "ready", and serves connections one after another by
MODE, printing "connection N" for each accepted one and "query <id>" for each query read:
  reverse N   reads N queries, then answers them last first (A 192.0.2.<order received>)
  close N     reads N queries and closes the connection; later connections are answered at once
  unmatched   reads one query and sends answers with another ID until the connection ends
  big         answers each query with a reply of exactly 65,535 bytes
  silent      reads queries and never answers
  delay MS    answers each query MS milliseconds after it came, in order
"""
import socket
import struct
import sys
import threading
import time

import dns.message
import dns.rrset

mode, port = sys.argv[1], int(sys.argv[2])
arg = int(sys.argv[3]) if len(sys.argv) > 3 else 0
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("192.168.77.53", port))
listener.listen(8)
print("ready", flush=True)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_query(conn):
    prefix = read_exact(conn, 2)
    if prefix is None:
        return None
    wire = read_exact(conn, struct.unpack(">H", prefix)[0])
    query = dns.message.from_wire(wire)
    print("query %d" % query.id, flush=True)
    return query


def send(conn, wire):
    conn.sendall(struct.pack(">H", len(wire)) + wire)


def answer(query, address, qid=None):
    reply = dns.message.make_response(query)
    if qid is not None:
        reply.id = qid
    reply.answer.append(dns.rrset.from_text(query.question[0].name, 60, "IN", "A", address))
    return reply.to_wire()


def big(query):
    reply = dns.message.make_response(query)
    reply.use_edns(False)
    base = reply.to_wire()
    padding = 65535 - len(base) - 11
    record = b"\x00" + (65280).to_bytes(2, "big") + b"\x00\x01" + (0).to_bytes(4, "big") + padding.to_bytes(2, "big")
    wire = bytearray(base + record + b"\x00" * padding)
    wire[6:8] = (1).to_bytes(2, "big")
    return bytes(wire)


def serve(conn, number):
    if mode == "reverse":
        queries = [read_query(conn) for _ in range(arg)]
        for i, q in reversed(list(enumerate(queries))):
            send(conn, answer(q, "192.0.2.%d" % (i + 1)))
    elif mode == "close" and number == 1:
        for _ in range(arg):
            read_query(conn)
        conn.close()
        return
    elif mode == "unmatched":
        q = read_query(conn)
        wrong = answer(q, "192.0.2.66", q.id ^ 0x5555)
        try:
            while True:
                send(conn, wrong)
        except OSError:
            pass
        return
    elif mode == "silent":
        while read_query(conn) is not None:
            pass
        return
    elif mode == "delay":
        # One sender, in arrival order: a thread per answer could wake out of order under load.
        pending = []
        ready = threading.Condition()

        def sender():
            while True:
                with ready:
                    while not pending:
                        ready.wait()
                    item = pending.pop(0)
                if item is None:
                    return
                due, q = item
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                send(conn, answer(q, "192.0.2.7"))

        thread = threading.Thread(target=sender, daemon=True)
        thread.start()
        while True:
            q = read_query(conn)
            with ready:
                pending.append(None if q is None else (time.monotonic() + arg / 1000, q))
                ready.notify()
            if q is None:
                break
        thread.join()
        return
    while True:
        q = read_query(conn)
        if q is None:
            break
        send(conn, big(q) if mode == "big" else answer(q, "192.0.2.7"))


number = 0
while True:
    conn, _ = listener.accept()
    number += 1
    print("connection %d" % number, flush=True)
    try:
        serve(conn, number)
    except (OSError, ValueError) as error:
        print("error %s" % error, flush=True)
