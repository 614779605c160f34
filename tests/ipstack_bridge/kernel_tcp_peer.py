#!/usr/bin/python3
"""The device side of the stack's kernel TCP tests, run inside the device namespace.

  kernel_tcp_peer.py echo HOST PORT BYTES [BLACKHOLE_SECONDS]
      sends BYTES of a fixed pseudo-random stream, half-closes, reads the echo to its end and
      compares the SHA-256 of both; with BLACKHOLE_SECONDS, drops every packet from HOST (nft)
      for that long once a third is sent: the drop is in place before any more is sent, so what
      HOST echoes of the rest goes unacknowledged until it ends.
  kernel_tcp_peer.py sink HOST PORT BYTES
      reads until the stack closes (it sends BYTES and closes first), then closes.
  kernel_tcp_peer.py many HOST PORT COUNT BYTES PARALLEL
      COUNT echo connections of BYTES each, PARALLEL at a time, each byte-exact.
  kernel_tcp_peer.py limit HOST PORT HELD EXTRA SECONDS [HOLD]
      opens HELD connections and keeps them, then EXTRA connects at once, each given SECONDS; counts
      the extra connects that succeeded, timed out or were refused (a reset) and the held ones
      that saw a reset; with HOLD, keeps the held connections that many seconds more first.
  kernel_tcp_peer.py reset HOST PORT [MOST]
      connects, sends a few bytes and expects the stack's reset; counts the resets that arrived
      (one, or up to MOST).
  kernel_tcp_peer.py refused HOST PORT
      expects connect() to be refused at once (the stack answers the SYN with a reset).
  kernel_tcp_peer.py broadcast-echo DEVICE SOURCE
      sends an ICMP echo request to 255.255.255.255 out of DEVICE and expects the echo reply on
      the device from SOURCE (read from the device itself: the kernel drops a source in 0.0.0.0/8).
Prints one JSON line; exits 0 when what it saw is what it expected.
"""
import hashlib
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time

BLOCK = random.Random(79).randbytes(1_000_003)


def stream(total):
    sent = 0
    while sent < total:
        start = sent % len(BLOCK)
        piece = BLOCK[start:start + min(65536, total - sent)]
        yield piece
        sent += len(piece)


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def blackhole_open(host):
    proto = "ip6" if ":" in host else "ip"
    ruleset = f"table inet hole {{\n  chain in {{\n    type filter hook input priority 0;\n    {proto} saddr {host} drop\n  }}\n}}\n"
    subprocess.run(["nft", "-f", "-"], input=ruleset, text=True, check=True)


def blackhole_close_after(seconds, errors):
    time.sleep(seconds)
    try:
        subprocess.run(["nft", "delete", "table", "inet", "hole"], check=True)
    except Exception as e:  # noqa: BLE001 - reported to the test
        errors.append(f"blackhole: {e!r}")


def echo(host, port, total, hole_seconds):
    ok, report = echo_run(host, port, total, hole_seconds)
    print(json.dumps(report))
    return ok


def echo_run(host, port, total, hole_seconds):
    s = socket.socket(family(host), socket.SOCK_STREAM)
    s.settimeout(120)
    s.connect((host, port))
    sent_hash = hashlib.sha256()
    got_hash = hashlib.sha256()
    got = 0
    errors = []

    def reader():
        nonlocal got
        try:
            while True:
                data = s.recv(1 << 20)
                if not data:
                    return
                got += len(data)
                got_hash.update(data)
        except Exception as e:  # noqa: BLE001 - reported to the test
            errors.append(f"recv: {e!r}")

    t = threading.Thread(target=reader)
    t.start()
    hole = None
    sent = 0
    try:
        for piece in stream(total):
            s.sendall(piece)
            sent_hash.update(piece)
            sent += len(piece)
            if hole_seconds and hole is None and sent >= total // 3:
                # In place before the next send, so that the stack's echo of what follows meets
                # it: set up meanwhile by a thread, under load it could come when the stack had
                # nothing left to send.
                try:
                    blackhole_open(host)
                except Exception as e:  # noqa: BLE001 - reported to the test
                    errors.append(f"blackhole: {e!r}")
                    break
                hole = threading.Thread(target=blackhole_close_after, args=(hole_seconds, errors))
                hole.start()
        s.shutdown(socket.SHUT_WR)
    except Exception as e:  # noqa: BLE001
        errors.append(f"send: {e!r}")
    t.join(180)
    if hole:
        hole.join()
    s.close()
    ok = not errors and got == total and got_hash.digest() == sent_hash.digest()
    return ok, {"sent": sent, "received": got, "same": got_hash.digest() == sent_hash.digest(), "errors": errors}


def sink(host, port, total):
    s = socket.socket(family(host), socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect((host, port))
    got = 0
    while True:
        data = s.recv(1 << 16)
        if not data:
            break
        got += len(data)
    s.close()
    # When the connection ended, on the monotonic clock the test's own steady clock reads too.
    print(json.dumps({"received": got, "ended": time.monotonic()}))
    return got == total


def many(host, port, count, total, parallel):
    results = []
    lock = threading.Lock()
    todo = list(range(count))

    def worker():
        while True:
            with lock:
                if not todo:
                    return
                todo.pop()
            try:
                ok, report = echo_run(host, port, total, 0)
            except Exception as e:  # noqa: BLE001
                ok, report = False, {"errors": [repr(e)]}
            with lock:
                results.append((ok, json.dumps(report)))

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    good = sum(1 for ok, _ in results if ok)
    bad = [line for ok, line in results if not ok][:3]
    print(json.dumps({"connections": len(results), "byte_exact": good, "failures": bad}))
    return good == count


def limit(host, port, held, extra, seconds, hold=0):
    kept = []
    for _ in range(held):
        s = socket.socket(family(host), socket.SOCK_STREAM)
        s.settimeout(30)
        s.connect((host, port))
        s.sendall(b"held")
        kept.append(s)
    outcome = {"connected": 0, "timed_out": 0, "refused": 0, "other": []}
    lock = threading.Lock()

    def attempt():
        s = socket.socket(family(host), socket.SOCK_STREAM)
        s.settimeout(seconds)
        try:
            s.connect((host, port))
            key = "connected"
        except socket.timeout:
            key = "timed_out"
        except ConnectionRefusedError:
            key = "refused"
        except Exception as e:  # noqa: BLE001
            with lock:
                outcome["other"].append(repr(e))
            return
        with lock:
            outcome[key] += 1
        if key == "connected":
            time.sleep(0.5)
        s.close()

    threads = [threading.Thread(target=attempt) for _ in range(extra)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(hold)
    resets = 0
    import select
    readable, _, _ = select.select(kept, [], [], 0.5)
    for s in readable:
        s.setblocking(False)
        try:
            s.recv(1)
        except ConnectionResetError:
            resets += 1
        except Exception:  # noqa: BLE001
            pass
    for s in kept:
        s.close()
    outcome["held_reset"] = resets
    print(json.dumps(outcome))
    return not outcome["other"]


def rst_counter(action):
    subprocess.run(["nft", action, "table", "inet", "rstcount"], check=True)
    if action == "add":
        subprocess.run(["nft", "add", "chain", "inet", "rstcount", "in",
                        "{ type filter hook input priority 0; }"], check=True)
        subprocess.run(["nft", "add", "rule", "inet", "rstcount", "in", "tcp", "flags", "&", "rst", "==", "rst",
                        "counter"], check=True)


def reset(host, port, most=1):
    rst_counter("add")
    s = socket.socket(family(host), socket.SOCK_STREAM)
    s.settimeout(30)
    error = None
    try:
        # The reset may come right behind the handshake's answer, before connect() has looked:
        # then connect() itself reports it.
        s.connect((host, port))
        s.sendall(b"reset me")
        while s.recv(1 << 16):
            pass
    except ConnectionResetError:
        error = "reset"
    except Exception as e:  # noqa: BLE001
        error = repr(e)
    time.sleep(1)
    listing = subprocess.run(["nft", "list", "table", "inet", "rstcount"], capture_output=True, text=True).stdout
    packets = int(listing.split("counter packets ")[1].split()[0])
    subprocess.run(["nft", "delete", "table", "inet", "rstcount"], check=True)
    s.close()
    print(json.dumps({"error": error, "resets": packets}))
    return error == "reset" and 1 <= packets <= most


def refused(host, port):
    s = socket.socket(family(host), socket.SOCK_STREAM)
    s.settimeout(20)
    try:
        s.connect((host, port))
    except ConnectionRefusedError:
        print(json.dumps({"refused": True}))
        return True
    except Exception as e:  # noqa: BLE001
        print(json.dumps({"refused": False, "error": repr(e)}))
        return False
    print(json.dumps({"refused": False}))
    return False


def broadcast_echo(device, source):
    from scapy.layers.inet import ICMP, IP
    eth_p_all, eth_p_ip = 0x0003, 0x0800
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(eth_p_all))
    s.bind((device, 0))
    s.settimeout(1)
    request = IP(src="10.0.0.2", dst="255.255.255.255", ttl=64) / ICMP(type=8, id=0x4f, seq=1) / (b"x" * 24)
    s.sendto(bytes(request), (device, eth_p_ip))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            frame = s.recv(65535)
        except socket.timeout:
            continue
        p = IP(frame)
        if ICMP in p and p[ICMP].type == 0 and p[ICMP].id == 0x4F:
            print(json.dumps({"from": p.src, "to": p.dst}))
            return p.src == source and p.dst == "10.0.0.2"
    print(json.dumps({"from": None}))
    return False


def main():
    if sys.argv[1] == "broadcast-echo":
        ok = broadcast_echo(sys.argv[2], sys.argv[3])
        sys.stdout.flush()
        os._exit(0 if ok else 1)
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "echo":
        hole = float(sys.argv[5]) if len(sys.argv) > 5 else 0
        ok = echo(host, port, int(sys.argv[4]), hole)
    elif mode == "sink":
        ok = sink(host, port, int(sys.argv[4]))
    elif mode == "many":
        ok = many(host, port, int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    elif mode == "limit":
        ok = limit(host, port, int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]),
                   float(sys.argv[7]) if len(sys.argv) > 7 else 0)
    elif mode == "reset":
        ok = reset(host, port, int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    else:
        ok = refused(host, port)
    sys.stdout.flush()
    os._exit(0 if ok else 1)


if __name__ == "__main__":
    main()
