/*
 * Builds a picture of the host's network from kernel dumps and a few files. Each rtnetlink query
 * goes through dump_until, which opens a socket, sends one request and feeds the answers to a
 * callback. list_adapters must dump links before addresses, because the addresses are attached to
 * adapters already keyed by interface index; DNS servers come last, from text files.
 * default_interface picks an index from the route dumps and then runs list_adapters to turn it
 * into a name. The dumps are separate snapshots, so an index seen in one may be absent from the
 * next.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>
// The C library's <net/if.h> (Asio's address header includes it) before the kernel's <linux/if.h>,
// which then leaves out what the first declared.
#include <net/if.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "platform/netlink.h"

namespace platform::network_interfaces {
namespace {

// `step` has to be a verb phrase, since it is placed inside the sentence: "list the routes" gives
// "cannot list the routes over rtnetlink". The system's own text stays attached as the cause.
common::Error netlink_failure(std::string_view step, const common::IoError& cause) {
  return common::Error(fmt::format("cannot {} over rtnetlink", step)).caused_by(common::Error(cause.text()));
}

// Sends one dump request and hands the answer messages to `each` until it returns false.
common::Result<void, common::Error> dump_until(std::uint16_t type, std::uint8_t family, std::string_view step,
                                              const std::function<bool(const nlmsghdr&)>& each) {
  // The socket lives for this one request, so a dump abandoned halfway leaves no unread answers
  // for the next one.
  auto socket = netlink::Socket::open();
  if (!socket) return std::unexpected(netlink_failure(step, socket.error()));
  auto dumped = socket->dump(type, family, each);
  if (!dumped) return std::unexpected(netlink_failure(step, dumped.error()));
  return {};
}

// Sends one dump request and hands every answer message to `each`.
common::Result<void, common::Error> dump(std::uint16_t type, std::uint8_t family, std::string_view step,
                                        const std::function<void(const nlmsghdr&)>& each) {
  // Always answering true turns the stoppable form into a full dump, so callbacks that need
  // everything can return void.
  return dump_until(type, family, step, [&](const nlmsghdr& h) {
    each(h);
    return true;
  });
}

// The unnamed pointer serves only to deduce Message. Its size tells the netlink helper where the
// attributes start, so callers must pass the header type that belongs to the message: ifinfomsg
// for links, ifaddrmsg for addresses, rtmsg for routes.
template <typename Message>
void for_each_attribute(const nlmsghdr& h, const Message*, const std::function<void(const rtattr&)>& each) {
  netlink::for_each_attribute(h, sizeof(Message), each);
}

// Family and payload size must agree before anything is copied; a 16-byte payload under AF_INET
// gives none. For IPv4 the last twelve bytes stay zero, which matters because the defaulted
// comparison of AddressBytes looks at all sixteen.
std::optional<AddressBytes> address_from(int family, const void* data, std::size_t size) {
  AddressBytes a;
  if (family == AF_INET && size == 4) {
    std::memcpy(a.bytes.data(), data, 4);
  } else if (family == AF_INET6 && size == 16) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), data, 16);
  } else {
    return std::nullopt;
  }
  return a;
}

// Yields the same layout as address_from, so an address read from text compares equal to the same
// one received from the kernel.
std::optional<AddressBytes> parse_address(std::string_view text) {
  auto parsed = common::ip_network::parse_address(text);
  if (!parsed) return std::nullopt;
  AddressBytes a;
  a.v6 = parsed->is_v6();
  if (a.v6) {
    std::ranges::copy(parsed->to_v6().to_bytes(), a.bytes.begin());
  } else {
    std::ranges::copy(parsed->to_v4().to_bytes(), a.bytes.begin());
  }
  return a;
}

// One server entry: "192.168.1.1", "192.168.1.1:53", "[fe80::1%3]:53", "fe80::1%eth0",
// "1.1.1.1#cloudflare-dns.com".
std::optional<AddressBytes> parse_server(std::string_view entry) {
  // The server name goes first, so that nothing in it can take part in the colon count or the
  // scope search below.
  if (auto hash = entry.find('#'); hash != std::string_view::npos) entry = entry.substr(0, hash);
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[fe80::1%3]:53" the bracket closes at position 10, so nine characters from position 1
    // remain: "fe80::1%3". The port falls away here and the scope further down.
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // Exactly one colon means IPv4 with a port, as an IPv6 text has at least two. A bare "fe80::1"
    // therefore passes through uncut.
    entry = entry.substr(0, entry.find(':'));
  }
  if (auto percent = entry.find('%'); percent != std::string_view::npos) entry = entry.substr(0, percent);
  return parse_address(entry);
}

// The words are views into `line`, so they are valid only as long as the caller's text is.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks bring the scan to the end with no word begun; the check keeps an empty word
    // from being added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Lines are passed without their '\n'. "a\nb" gives "a" and "b", a final '\n' adds no empty line,
// and empty lines in the middle are passed on.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    auto end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// An empty file gives an empty string and a file that cannot be opened gives none. list_adapters
// depends on that difference when it chooses between per-link and system DNS servers.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line of a small sysfs attribute, without its line end; none when it cannot be read.
std::optional<std::string> read_attribute(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // Longer lines are refused. In the colon-separated form a 20-byte hardware address takes 59
  // characters and still fits.
  if (line.size() > 64) return std::nullopt;
  return line;
}

// Whether the sysfs directory `sys` is the entry of the link with `index` and `hardware_address`.
bool sysfs_describes(const std::filesystem::path& sys, unsigned index, const std::vector<std::uint8_t>& hardware_address) {
  auto listed_index = read_attribute(sys / "ifindex");
  if (!listed_index || *listed_index != std::to_string(index)) return false;
  auto listed_address = read_attribute(sys / "address");
  if (!listed_address) return false;
  // Rebuilds the address in sysfs notation: the bytes 02 42 ac become "02:42:ac". A link without a
  // hardware address expects an empty line.
  std::string expected;
  for (std::size_t i = 0; i < hardware_address.size(); ++i) {
    expected += fmt::format("{}{:02x}", i == 0 ? "" : ":", hardware_address[i]);
  }
  return *listed_address == expected;
}

}  // namespace

// Keeps file order and duplicates. The first word must be exactly "nameserver", so a commented-out
// line does not match, and words after the address are ignored.
std::vector<AddressBytes> parse_resolv_conf(std::string_view text) {
  std::vector<AddressBytes> out;
  for_each_line(text, [&](std::string_view line) {
    auto w = words(line);
    if (w.size() >= 2 && w[0] == "nameserver") {
      if (auto a = parse_server(w[1])) out.push_back(*a);
    }
  });
  return out;
}

std::vector<AddressBytes> parse_resolved_link(std::string_view text) {
  std::vector<AddressBytes> out;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with("SERVERS=")) return;
    // Eight is the length of "SERVERS=". The rest of the line is a blank-separated list, and one
    // bad entry does not discard its neighbours.
    for (auto w : words(line.substr(8))) {
      if (auto a = parse_server(w)) out.push_back(*a);
    }
  });
  return out;
}

// Fails as a whole when either kernel dump fails, while an unreadable sysfs or resolver file only
// leaves details out. The ordered map makes the result ascend by interface index.
common::Result<std::vector<Adapter>, common::Error> SystemInterfaceLister::list_adapters() {
  std::map<int, Adapter> by_index;
  auto links = dump(RTM_GETLINK, AF_UNSPEC, "list the network links", [&](const nlmsghdr& h) {
    // The cast below is valid only for this message type, since other types carry a different
    // header.
    if (h.nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    Adapter adapter;
    adapter.index = static_cast<unsigned>(info->ifi_index);
    adapter.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    // Bridges and veth links report the Ethernet type too, so this alone does not make a link
    // physical; the device check below is needed as well.
    bool ethernet = info->ifi_type == ARPHRD_ETHER;
    for_each_attribute(h, info, [&](const rtattr& a) {
      const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(&a));
      std::size_t size = RTA_PAYLOAD(&a);
      switch (a.rta_type) {
        case IFLA_IFNAME:
          // The payload normally includes the terminating NUL. strnlen drops it and still stays
          // within the payload when there is none.
          adapter.name.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
          break;
        case IFLA_ADDRESS:
          adapter.hardware_address.assign(data, data + size);
          break;
        case IFLA_OPERSTATE:
          // Any state other than IF_OPER_UP counts as not up, including the unknown state that
          // loopback commonly reports.
          if (size >= 1) adapter.up = data[0] == IF_OPER_UP;
          break;
        default:
          break;
      }
    });
    // The sysfs entry tells what lies behind a link only when it describes this very link: sysfs
    // shows the network namespace that mounted it, so in another namespace an entry of the same
    // name belongs to some other link. Its interface index and hardware address must match.
    const auto sys = paths_.sys_class_net / adapter.name;
    // Passing an error code selects the overloads of exists that do not throw; a failed lookup
    // then reads as false.
    std::error_code ec;
    // With an empty name, `sys` would be the class directory itself instead of a link's entry.
    const bool same_link = !adapter.name.empty() && sysfs_describes(sys, adapter.index, adapter.hardware_address);
    bool has_device = same_link && std::filesystem::exists(sys / "device", ec);
    adapter.wireless =
        same_link && (std::filesystem::exists(sys / "wireless", ec) || std::filesystem::exists(sys / "phy80211", ec));
    adapter.physical = ethernet && has_device;
    by_index.emplace(info->ifi_index, std::move(adapter));
  });
  if (!links) return std::unexpected(links.error());

  auto addresses = dump(RTM_GETADDR, AF_UNSPEC, "list the interface addresses", [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    auto it = by_index.find(static_cast<int>(info->ifa_index));
    // The link may have appeared after the link dump, in which case there is no adapter to attach
    // the address to.
    if (it == by_index.end()) return;
    // The header holds only eight flag bits. IFA_FLAGS, when present, carries the full 32-bit set
    // and replaces this value.
    std::uint32_t flags = info->ifa_flags;
    std::optional<AddressBytes> local, address;
    for_each_attribute(h, info, [&](const rtattr& a) {
      if (a.rta_type == IFA_LOCAL) local = address_from(info->ifa_family, RTA_DATA(&a), RTA_PAYLOAD(&a));
      if (a.rta_type == IFA_ADDRESS) address = address_from(info->ifa_family, RTA_DATA(&a), RTA_PAYLOAD(&a));
      if (a.rta_type == IFA_FLAGS && RTA_PAYLOAD(&a) >= 4) std::memcpy(&flags, RTA_DATA(&a), 4);
    });
    // Tested after the attribute walk, because the flags are final only then. Such an address is
    // still being checked for duplicates or has failed that check.
    if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return;
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is always our own address.
    auto own = local ? local : address;
    if (own) it->second.addresses.push_back({*own, info->ifa_prefixlen});
  });
  if (!addresses) return std::unexpected(addresses.error());

  // Read once, as the same list serves every adapter that has no resolved file of its own.
  auto fallback = read_text(paths_.resolv_conf);
  std::vector<AddressBytes> system_servers = fallback ? parse_resolv_conf(*fallback) : std::vector<AddressBytes>{};
  std::vector<Adapter> out;
  for (auto& [index, adapter] : by_index) {
    // The file is named after the interface index, such as "2". A file that exists but lists no
    // servers leaves the adapter with none; the system servers are not substituted.
    if (auto link = read_text(paths_.resolved_links / std::to_string(index))) {
      adapter.dns_servers = parse_resolved_link(*link);
    } else {
      adapter.dns_servers = system_servers;
    }
    out.push_back(std::move(adapter));
  }
  return out;
}

common::Result<std::string, common::Error> SystemInterfaceLister::default_interface() {
  struct Candidate {
    std::uint32_t metric;
    int family;
    int index;
  };
  // With IPv4 routes of metric 600 on index 3 and 100 on index 2, and an IPv6 route of metric 50
  // on index 4, index 2 wins: metrics are compared only within one family. On equal metrics the
  // route seen first stays.
  std::optional<Candidate> best;
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    auto routes = dump(RTM_GETROUTE, family, "list the routes", [&](const nlmsghdr& h) {
      if (h.nlmsg_type != RTM_NEWROUTE) return;
      const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(&h));
      // A destination length of 0 matches every address, which makes it a default route. The type
      // test leaves out unreachable and blackhole routes, which carry no traffic.
      if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) return;
      // The header's table field has eight bits, so RTA_TABLE overrides it when present. A route
      // without RTA_PRIORITY keeps metric 0, the most preferred value.
      std::uint32_t table = info->rtm_table, metric = 0;
      int oif = 0;
      for_each_attribute(h, info, [&](const rtattr& a) {
        if (a.rta_type == RTA_TABLE && RTA_PAYLOAD(&a) >= 4) std::memcpy(&table, RTA_DATA(&a), 4);
        if (a.rta_type == RTA_OIF && RTA_PAYLOAD(&a) >= 4) std::memcpy(&oif, RTA_DATA(&a), 4);
        if (a.rta_type == RTA_PRIORITY && RTA_PAYLOAD(&a) >= 4) std::memcpy(&metric, RTA_DATA(&a), 4);
      });
      // A route that names no single output interface, such as a multipath one, leaves `oif` at 0
      // and is passed over.
      if (table != RT_TABLE_MAIN || oif == 0) return;
      // IPv4 routes first, then the lowest metric.
      if (!best || (best->family == AF_INET6 && family == AF_INET) ||
          (best->family == family && metric < best->metric)) {
        best = Candidate{metric, family, oif};
      }
    });
    if (!routes) return std::unexpected(routes.error());
  }
  if (!best) return std::unexpected(common::Error("no default route is configured"));
  // The routes give only an index. This later snapshot supplies the name, and the link may have
  // vanished in between, which ends in the error below.
  auto links = list_adapters();
  if (!links) return std::unexpected(links.error());
  for (const auto& adapter : *links) {
    if (static_cast<int>(adapter.index) == best->index) return adapter.name;
  }
  return std::unexpected(common::Error("the default route's interface is gone"));
}

// Unlike default_interface, this filters neither by table nor by route type.
common::Result<std::vector<Route>, common::Error> SystemInterfaceLister::list_routes(std::size_t limit) {
  std::vector<Route> routes;
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    auto listed = dump_until(RTM_GETROUTE, family, "list the routes", [&](const nlmsghdr& h) {
      if (h.nlmsg_type != RTM_NEWROUTE) return true;
      const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(&h));
      Route route;
      route.prefix = info->rtm_dst_len;
      for_each_attribute(h, info, [&](const rtattr& a) {
        // The kernel sends no RTA_DST for a default route, so the destination stays absent.
        if (a.rta_type == RTA_DST) route.destination = address_from(info->rtm_family, RTA_DATA(&a), RTA_PAYLOAD(&a));
        if (a.rta_type == RTA_OIF && RTA_PAYLOAD(&a) >= 4) std::memcpy(&route.interface_index, RTA_DATA(&a), 4);
      });
      routes.push_back(route);
      // With a limit of 2 the third entry makes this false and ends the dump, leaving three
      // entries as the sign of a longer table.
      return routes.size() <= limit;
    });
    if (!listed) return std::unexpected(listed.error());
    // Without this, the IPv6 dump would add one more entry before its callback could stop it,
    // breaking the bound of `limit` + 1.
    if (routes.size() > limit) break;
  }
  return routes;
}

}  // namespace platform::network_interfaces
