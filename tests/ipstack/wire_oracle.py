"""Crafted packets for the stack's wire format tests, built by scapy as an independent oracle.

Prints one line per case: its name and the packet's bytes in hex. Exits 77 without scapy.
"""
import sys

try:
    from scapy.all import IP, IPv6, UDP, TCP, ICMP, Raw, IPOption_NOP  # noqa: F401
    from scapy.layers.inet6 import (ICMPv6DestUnreach, ICMPv6EchoRequest, ICMPv6ND_NS, ICMPv6PacketTooBig,
                                     IPv6ExtHdrHopByHop, Pad1, RouterAlert, ICMPv6MLQuery2, ICMPv6MLReport2,
                                     ICMPv6MLDMultAddrRec)
    from scapy.layers.inet import in4_chksum
except ImportError as err:
    print(f"scapy cannot be imported: {err}", file=sys.stderr)
    sys.exit(77)

S4, D4 = "10.0.0.2", "10.0.0.1"
S6, D6 = "fd00::2", "fd00::1"
cases = {}


def add(name, pkt):
    cases[name] = bytes(pkt)


def add_upper4(name, layer):
    cases[name] = bytes(IP(src=S4, dst=D4) / layer)[20:]


def add_upper6(name, layer):
    cases[name] = bytes(IPv6(src=S6, dst=D6) / layer)[40:]


ip4 = IP(src=S4, dst=D4, ttl=20)
ip6 = IPv6(src=S6, dst=D6, hlim=20)

# IPv4
add("ipv4_trailing", bytes(ip4 / UDP(sport=1000, dport=9) / b"hello") + b"\0" * 7)
add("ipv4_options", IP(src=S4, dst=D4, options=[IPOption_NOP()] * 4) / UDP(sport=1, dport=9) / b"x")
add("ipv4_more_fragments", IP(src=S4, dst=D4, flags="MF") / UDP(sport=1, dport=9))
add("ipv4_offset_8", IP(src=S4, dst=D4, frag=1) / UDP(sport=1, dport=9))
add("ipv4_bad_checksum", IP(src=S4, dst=D4, chksum=0x1234) / UDP(sport=1, dport=9))
add("ipv4_emit", IP(src=S4, dst=D4, ttl=20, flags="DF", id=0, proto=17) / Raw(b"\0" * 10))

# UDP
add("udp4_zero_checksum", ip4 / UDP(sport=5, dport=9, chksum=0) / b"data")
add("udp6_zero_checksum", ip6 / UDP(sport=5, dport=9, chksum=0) / b"data")
add("udp_dst_port_0", ip4 / UDP(sport=5, dport=0) / b"data")
add("udp_length_7", ip4 / UDP(sport=5, dport=9, len=7) / b"data")
add("udp_length_past_buffer", ip4 / UDP(sport=5, dport=9, len=100) / b"data")
add("udp_bad_checksum", ip4 / UDP(sport=5, dport=9, chksum=0x4321) / b"data")
add_upper4("udp4_emit", UDP(sport=40000, dport=53) / b"hello, world")
add_upper6("udp6_emit", UDP(sport=40000, dport=53) / b"hello, world!")
# A payload that makes the computed checksum zero: scapy sends 0xFFFF, so must we.
probe = UDP(sport=7, dport=9, chksum=0) / b"\0\0"
c = in4_chksum(17, IP(src=S4, dst=D4), bytes(probe))
cases["udp_zero_sum_payload"] = c.to_bytes(2, "big")
add("udp_zero_sum_emit", IP(src=S4, dst=D4) / UDP(sport=7, dport=9) / c.to_bytes(2, "big"))

# TCP
add("tcp_syn_fin", ip4 / TCP(sport=1000, dport=80, flags="SF"))
add("tcp_fin_rst", ip4 / TCP(sport=1000, dport=80, flags="FR"))
add("tcp_src_port_0", ip4 / TCP(sport=0, dport=80, flags="S"))
add("tcp_dst_port_0", ip6 / TCP(sport=1000, dport=0, flags="S"))
add("tcp_window_scale_15", ip4 / TCP(sport=1000, dport=80, flags="S", options=[("WScale", 15)]))
add("tcp_sack_4_blocks", ip4 / TCP(sport=1000, dport=80, flags="A", ack=5,
                                    options=[("SAck", (1, 2, 3, 4, 5, 6, 7, 8))]))
add("tcp_sack_length_12", ip4 / TCP(sport=1000, dport=80, flags="A", options=[(5, b"\0" * 10)]))
add("tcp_mss_cut_short", ip4 / TCP(sport=1000, dport=80, flags="S", dataofs=6) / b"\x01\x01\x02\x04")
add("tcp_timestamps_length_6", ip6 / TCP(sport=1000, dport=80, flags="A", options=[(8, b"\0" * 4)]) / b"abc")
add("tcp_bad_checksum", ip4 / TCP(sport=1000, dport=80, flags="S", chksum=0x1111))
add_upper4("tcp_synack_emit", TCP(sport=80, dport=1000, seq=4294967280, ack=17, flags="SA", window=65535,
                           options=[("MSS", 1460), ("WScale", 7), ("SAckOK", b"")]))
add_upper6("tcp_data_emit", TCP(sport=443, dport=50000, seq=1, ack=2, flags="PA", window=512,
                         options=[("SAck", (100, 200, 300, 400)), ("Timestamp", (7, 9))]) / b"payload")

# ICMPv4
add("icmp_timestamp_request", ip4 / ICMP(type=13))
add("icmp_echo_code_1", ip4 / ICMP(type=8, code=1))
add("icmp_unreachable_short_quote", ip4 / ICMP(type=3, code=3) / IP(src=D4, dst=S4, len=60, proto=17) / b"12345678")
add("icmp_unreachable", ip4 / ICMP(type=3, code=3) / IP(src=D4, dst=S4, ttl=9, proto=17) / UDP(sport=9, dport=5))
add("icmp_echo_emit", ICMP(type=8, id=0x1234, seq=7) / b"ping")
add("icmp_time_exceeded_emit", ICMP(type=11, code=0) /
    IP(src=D4, dst=S4, ttl=1, proto=6, flags="DF", id=0, len=40) / (b"\xaa" * 8))

# ICMPv6
add("icmp6_neighbor_solicitation", ip6 / ICMPv6ND_NS(tgt=D6))
add("icmp6_type_200", ip6 / ICMPv6EchoRequest(type=200))
add("icmp6_too_big_code_1", ip6 / ICMPv6PacketTooBig(code=1, mtu=1280) / IPv6(src=D6, dst=S6) / (b"x" * 8))
add("icmp6_unreachable", ip6 / ICMPv6DestUnreach(code=4) / IPv6(src=D6, dst=S6, nh=17, plen=8, hlim=3) / (b"u" * 8))
data = bytes(range(256)) * 8
add_upper6("icmp6_error_emit", ICMPv6DestUnreach(code=4) / IPv6(src=D6, dst=S6, nh=17, plen=2008, hlim=64) /
    data[:1192])
add_upper6("icmp6_echo_emit", ICMPv6EchoRequest(id=3, seq=4, data=b"hello"))

# Hop-by-hop options and multicast listener messages
add("hbh_six_pad1", IPv6(src=S6, dst=D6, nh=0) / IPv6ExtHdrHopByHop(nh=59, options=[Pad1()] * 6))
add("hbh_router_alert_length_3", IPv6(src=S6, dst=D6, nh=0) / IPv6ExtHdrHopByHop(nh=59, options=[RouterAlert(optlen=3, value=0)]))
add("hbh_router_alert_2", IPv6(src=S6, dst=D6, nh=0) / IPv6ExtHdrHopByHop(nh=59, options=[RouterAlert(value=2)]))
add("mld_query", ip6 / ICMPv6MLQuery2(mrd=1000, mladdr="ff02::fb", S=1, QRV=2, QQIC=125,
                                      sources=["fd00::9"]))
add_upper6("mld_query_emit", ICMPv6MLQuery2(mrd=1000, mladdr="ff02::fb", S=1, QRV=2, QQIC=125))
add_upper6("mld_report_emit", ICMPv6MLReport2(records=[ICMPv6MLDMultAddrRec(rtype=4, dst="ff02::fb"),
                                                       ICMPv6MLDMultAddrRec(rtype=3, dst="ff02::1:3")]))

for name, value in cases.items():
    print(name, value.hex())
