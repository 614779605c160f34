/*
 * Builds a small home network from two network namespaces and runs real or homemade services on
 * its LAN side for tests. create() must succeed first, since the start functions run inside its
 * namespaces and bind addresses it put on lan0. The two daemons are child processes whose start
 * functions poll from outside until they respond, while the UDP echo is a thread of this process
 * using a socket made in the LAN namespace. InNamespace moves just the calling thread, so code
 * here enters a namespace briefly to make a socket or look up an interface and then returns.
 */
#include "support/home_lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace support {

namespace {

using namespace std::chrono_literals;

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

// Polls `ready` every 50 ms for at most `limit`.
template <typename F>
bool eventually(F&& ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline catches a condition that came true during the final sleep;
  // with a zero limit, `ready` still runs once. A slow `ready` is not interrupted, so the wait can
  // overrun `limit` by its duration.
  return ready();
}

// A one-shot multicast DNS query for the A record of `name` from 192.168.77.1; true once an
// answer with this query's ID comes back within 300 ms. Runs in the host namespace.
bool mdns_answers(const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The group address alone does not say which link to use; naming home0's address makes the query
  // leave there without relying on a route for multicast.
  in_addr source{};
  ::inet_pton(AF_INET, "192.168.77.1", &source);
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &source, sizeof source);
  // This timeout applies to each recv, so unrelated datagrams arriving in between can stretch the
  // whole wait.
  timeval wait{0, 300'000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<std::uint8_t> q{0x51, 0x7e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // Each label is written as a length byte and its characters: "printer.local" (13 characters)
  // gives 7 "printer" with start moving to 8, then 5 "local" with start at 14, which ends the
  // loop.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The zero byte closes the name; then come type 1 (A) and class 1 (IN), both big-endian.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  sockaddr_in group{};
  group.sin_family = AF_INET;
  // The socket is not bound to 5353 itself, so it sends from an ephemeral port. A responder treats
  // that as a legacy query and replies straight to this socket with the query's ID, which the
  // check below relies on.
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  bool answered = false;
  if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) > 0) {
    std::uint8_t buffer[1500];
    for (int i = 0; i < 8 && !answered; ++i) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) break;
      // The length test comes first so that only bytes of a full 12-byte header are read. The high
      // bit of byte 2 marks a response, and byte 7 is the low byte of the answer count, so an
      // empty reply does not count.
      answered = n >= 12 && buffer[0] == 0x51 && buffer[1] == 0x7e && (buffer[2] & 0x80) != 0 && buffer[7] > 0;
    }
  }
  ::close(fd);
  return answered;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

InNamespace::InNamespace(const std::string& name) {
  // Network namespaces belong to threads, hence thread-self and not self. This must be opened
  // before setns, after which the same path would name the target.
  own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  // Without a descriptor for the way back the thread is not moved at all; entered() then reports
  // false.
  if (own_ >= 0 && target >= 0) entered_ = ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

InNamespace::~InNamespace() {
  // setns acts on the calling thread, so the value has to be destroyed on the thread that made it.
  if (entered_ && ::setns(own_, CLONE_NEWNET) != 0) std::abort();
  if (own_ >= 0) ::close(own_);
}

common::Result<std::unique_ptr<HomeLan>, std::string> HomeLan::create() {
  if (!installed("/usr/sbin/dnsmasq") || !installed("/usr/sbin/avahi-daemon")) {
    return std::unexpected("dnsmasq and avahi-daemon are not installed (scripts/setup)");
  }
  auto host = NamedNamespace::create("dns-host");
  if (!host) return std::unexpected(host.error());
  auto lan = NamedNamespace::create("dns-lan");
  if (!lan) return std::unexpected(lan.error());
  std::unique_ptr<HomeLan> rig(new HomeLan(std::move(*host), std::move(*lan)));
  const std::string link = "ip link add home0 type veth peer name lan0 netns " + rig->lan_ns() +
                           " && ip address add 192.168.77.1/24 dev home0 && ip link set home0 up";
  if (rig->host_.run(link) != 0) return std::unexpected("cannot make the home veth pair");
  const std::string addresses =
      "ip address add 192.168.77.53/24 dev lan0 && ip address add 192.168.77.99/24 dev lan0 && "
      "ip address add 192.168.77.20/24 dev lan0 && ip link set lan0 up";
  if (rig->lan_.run(addresses) != 0) return std::unexpected("cannot address lan0");
  {
    // if_nametoindex looks in the calling thread's namespace, so the lookup has to happen inside;
    // the block ends the stay straight after it.
    InNamespace inside(rig->host_ns());
    if (!inside.entered()) return std::unexpected("cannot enter " + rig->host_ns());
    rig->host_index_ = ::if_nametoindex("home0");
  }
  if (rig->host_index_ == 0) return std::unexpected("home0 has no interface index");
  return rig;
}

// The echo thread uses this object's stop flag, so it is joined before any member goes. Services
// never started are null and skipped.
HomeLan::~HomeLan() {
  echo_stop_ = true;
  if (echo_.joinable()) echo_.join();
  for (auto* child : {dnsmasq_.get(), avahi_.get()}) {
    if (!child) continue;
    child->signal(SIGTERM);
    (void)child->wait(5s);
  }
}

bool HomeLan::block_administration_port() const {
  return host_.run("nft add table inet ostrevane && nft add chain inet ostrevane input "
                   "'{ type filter hook input priority 0; policy accept; }' && nft add rule inet ostrevane input "
                   "iifname != lo tcp dport 58443 drop comment '\"default inbound block\"'") == 0;
}

bool HomeLan::start_dnsmasq(const std::vector<std::string>& addresses) {
  // With no resolv file and no hosts file, the answers come from the --address settings alone.
  // Staying in the foreground keeps dnsmasq the very process that the destructor signals, and its
  // log goes to stderr, where dnsmasq_log() reads it.
  std::vector<std::string> args = {"netns", "exec", lan_ns(), "/usr/sbin/dnsmasq", "--keep-in-foreground",
                                   "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=192.168.77.53",
                                   "--except-interface=lo", "--log-queries", "--log-facility=-", "--user=root",
                                   "--pid-file=" + (dir_.path() / "dnsmasq.pid").string()};
  for (const auto& a : addresses) args.push_back("--address=" + a);
  dnsmasq_ = std::make_unique<ChildProcess>("/usr/sbin/ip", args, child_environment({}));
  // The space after the port in the pattern keeps a longer port beginning with 53, such as 5353,
  // from matching.
  return eventually([&] { return lan_.run("ss -Hlun | grep -q '192.168.77.53:53 '") == 0; }, 10s);
}

std::string HomeLan::dnsmasq_log() { return dnsmasq_ ? dnsmasq_->errors() : std::string(); }

std::string HomeLan::avahi_log() {
  if (!avahi_) return {};
  avahi_->wait_for_line("\x01", 100ms);  // reads what is there
  return avahi_->output();
}

bool HomeLan::start_avahi(const std::vector<std::string>& hosts) {
  const auto conf = dir_.path() / "avahi-daemon.conf";
  write_text(conf,
             "[server]\nhost-name=dnslan\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lan0\nenable-dbus=no\n"
             "ratelimit-interval-usec=0\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-addresses=no\npublish-hinfo=no\n"
             "publish-workstation=no\n[reflector]\n[rlimits]\n");
  const auto hosts_file = dir_.path() / "hosts";
  std::string lines;
  for (const auto& h : hosts) lines += h + "\n";
  write_text(hosts_file, lines);
  // A mount namespace of avahi's own: the hosts file is bound there only, and /run is a fresh
  // tmpfs for its pid file and socket.
  const std::string script = "mount --make-rprivate / && mount --bind " + hosts_file.string() +
                             " /etc/avahi/hosts && mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
                             "exec /usr/sbin/avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " +
                             conf.string() + " 2>&1";
  // Each program in this chain replaces itself with the next, so SIGTERM to the child reaches
  // avahi-daemon and not a wrapping shell.
  avahi_ = std::make_unique<ChildProcess>("/usr/sbin/ip",
                                          std::vector<std::string>{"netns", "exec", lan_ns(), "/usr/bin/unshare", "-m",
                                                                   "/bin/sh", "-c", script},
                                          child_environment({}));
  // With no name to query there is nothing to wait for, so this returns before the daemon is known
  // to be up.
  if (hosts.empty()) return true;
  const auto first = hosts.front();
  const std::string name = first.substr(first.find(' ') + 1);
  InNamespace inside(host_ns());
  if (!inside.entered()) return false;
  return eventually([&] { return mdns_answers(name); }, 15s);
}

bool HomeLan::start_udp_echo() {
  if (echo_.joinable()) return true;
  if (lan_.run("ip address add 192.168.77.2/24 dev lan0") != 0) return false;
  int fd = -1;
  {
    // A socket stays in the namespace it was made in, so the bind below and the echo thread can
    // use it from outside.
    InNamespace inside(lan_ns());
    if (!inside.entered()) return false;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7);
  ::inet_pton(AF_INET, "192.168.77.2", &address.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  // Polls in steps of 100 ms so that the destructor's stop is seen without a wake-up of its own.
  echo_ = std::thread([this, fd] {
    ::pthread_setname_np(::pthread_self(), "home-echo");  // its CPU is told apart from the rig's
    std::vector<std::uint8_t> buffer(65536);
    while (!echo_stop_) {
      pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      // A timeout and a poll error both lead back to the stop check.
      if (::poll(&ready, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      // Zero is a valid length: an empty datagram is echoed as well.
      if (n >= 0) (void)::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
    ::close(fd);
  });
  return true;
}

}  // namespace support
