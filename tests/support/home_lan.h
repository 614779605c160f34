// A home network in two named network namespaces (`dns-host-…`, `dns-lan-…`, removed with the
// value) joined by a veth pair: the host side holds 192.168.77.1/24 on `home0`, the LAN side
// 192.168.77.53 (the resolver), 192.168.77.20 (the printer) and 192.168.77.99 (a forger) on
// `lan0`. The real home services run in the LAN namespace: dnsmasq as the home resolver and
// avahi-daemon (own configuration, no D-Bus, a hosts file bound over /etc/avahi/hosts in a mount
// namespace of its own) as the multicast DNS responder, which sends from 192.168.77.20 (the
// address added last, the one avahi takes for lan0). On request, a UDP echo of ours answers on
// 192.168.77.2:7 (added to lan0 then: start it after avahi-daemon).
//
//   auto lan = support::HomeLan::create();
//   if (!lan) GTEST_SKIP() << lan.error();                        // not root, no netns, no dnsmasq
//   ASSERT_TRUE(lan->start_dnsmasq({"/example.test/192.0.2.7"}));
//   support::InNamespace inside(lan->host_ns());                   // this thread's new sockets are on the host side
//
// Every wait is bounded; the services are killed when the value goes.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/tun_rig.h"

namespace support {

// The calling thread inside a named namespace until the value goes (sockets made meanwhile stay
// there). Aborts when it cannot return: the thread would stay in the namespace.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name);
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  ~InNamespace();
  bool entered() const { return own_ >= 0 && entered_; }

 private:
  int own_ = -1;
  bool entered_ = false;
};

class HomeLan {
 public:
  static common::Result<std::unique_ptr<HomeLan>, std::string> create();
  HomeLan(const HomeLan&) = delete;
  HomeLan& operator=(const HomeLan&) = delete;
  ~HomeLan();

  const std::string& host_ns() const { return host_.name(); }
  const std::string& lan_ns() const { return lan_.name(); }
  // home0's interface index in the host namespace.
  unsigned host_interface_index() const { return host_index_; }

  // dnsmasq on 192.168.77.53:53 with --log-queries and `addresses` as its --address settings;
  // returns once it listens.
  bool start_dnsmasq(const std::vector<std::string>& addresses);
  // What dnsmasq has logged so far.
  std::string dnsmasq_log();
  // avahi-daemon on lan0 publishing `hosts` lines ("192.168.77.20 printer.local"); returns once it
  // answers a one-shot query for the first host's name.
  bool start_avahi(const std::vector<std::string>& hosts);
  // What avahi-daemon has written so far.
  std::string avahi_log();
  // A UDP echo on 192.168.77.2:7: one socket on a thread of its own sends each datagram's bytes
  // back to its sender as they arrive, so a flow's order is kept. Returns once it is bound.
  bool start_udp_echo();
  // The host side's inbound block of the administration port, as a firewall's default inbound
  // policy has it: `iifname != lo tcp dport 58443 drop` in chain input of table inet ostrevane
  // (the table the Windows tool stand-in keeps the host's own rule in, ahead of this one), so that
  // the LAN side reaches 192.168.77.1:58443 only once the host allowed it. Loopback stays open: a
  // local client whose own port happens to be 58443 would otherwise never get its answers.
  bool block_administration_port() const;
  // Runs a shell command in the LAN namespace; its exit status.
  int run_in_lan(const std::string& command) const { return lan_.run(command); }
  int run_in_host(const std::string& command) const { return host_.run(command); }

 private:
  HomeLan(NamedNamespace host, NamedNamespace lan) : host_(std::move(host)), lan_(std::move(lan)) {}
  NamedNamespace host_;
  NamedNamespace lan_;
  unsigned host_index_ = 0;
  TempDir dir_;
  std::unique_ptr<ChildProcess> dnsmasq_;
  std::unique_ptr<ChildProcess> avahi_;
  std::atomic<bool> echo_stop_{false};
  std::thread echo_;
};

}  // namespace support
