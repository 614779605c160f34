// The owned tunnel adapter of kernel forwarding (KernelGateway::create_owned_tunnel, gateway.h).
#include <linux/rtnetlink.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "common/hex.h"
#include "common/io_error.h"
#include "mesh_vpn/kernel_gateway/gateway.h"
#include "platform/netlink.h"

namespace mesh_vpn::kernel_gateway {

namespace {

VpnError creation_error(const std::string& error) {
  return VpnError::tun("cannot create owned Windows tunnel: " + error + "; administrator permission is required");
}

std::string step_error(std::string_view step, const common::IoError& error) {
  return std::string(step) + ": " + error.text();
}

// The IPv6 MTU of `link`, which follows the link MTU unless set apart: set to `mtu` when it
// differs. A link whose MTU IPv6 cannot carry (below 1,280) has no IPv6 settings at all.
common::Result<void, std::string> set_ipv6_mtu(const std::string& link, std::uint16_t mtu) {
  const std::string path = "/proc/sys/net/ipv6/conf/" + link + "/mtu";
  const std::string step = "cannot set the IPv6 MTU of " + link;
  std::ifstream in(path);
  unsigned value = 0;
  if (!(in >> value)) return std::unexpected(step_error(step, common::IoError(in.is_open() ? EIO : ENOENT)));
  if (value == mtu) return {};
  std::ofstream out(path);
  out << mtu;
  out.flush();
  if (!out) return std::unexpected(step_error(step, common::IoError(EINVAL)));
  return {};
}

struct LinkFacts {
  std::string alias;
  bool has_alias = false;
  std::uint32_t index = 0;
};

}  // namespace

common::Result<OwnedTunnel, VpnError> KernelGateway::create_owned_tunnel(const boost::asio::any_io_executor& executor,
                                                                        std::string_view name, const common::uuid::Uuid& guid,
                                                                        const config::AppConfig& config,
                                                                        const std::filesystem::path& library) {
  // The library is the platform's driver only by name here: it is checked to be there, and
  // nothing of it is loaded.
  struct stat library_facts{};
  if (::stat(library.c_str(), &library_facts) != 0)
    return std::unexpected(creation_error(step_error("cannot find the TUN driver library " + library.string(),
                                                     common::IoError::last())));
  const std::string link = "vtl" + common::hex::encode(std::span(guid).first(6));
  // Exclusive: a link of this name that someone left or planted is refused, never carried on.
  // A batch's datagrams of one flow for the host go to the kernel as one write where it can cut
  // them up again; the reads stay plain packets, which is what the gateway's reads take.
  auto tun = platform::tun::open_tun(executor, {.name = link, .mtu = config.mtu, .exclusive = true, .udp_segments = true});
  if (!tun) return std::unexpected(creation_error(tun.error().text()));
  // From here the device is the link's only holder: returning without it removes the link.
  const std::uint32_t index = (*tun)->interface_index();

  auto socket = platform::netlink::Socket::open();
  if (!socket) return std::unexpected(creation_error(step_error("cannot open rtnetlink", socket.error())));
  platform::netlink::Message set(RTM_SETLINK, 0);
  auto& body = set.body<ifinfomsg>();
  body.ifi_family = AF_UNSPEC;
  body.ifi_index = static_cast<int>(index);
  set.add_u32(IFLA_MTU, config.mtu);
  set.add_string(IFLA_IFALIAS, name);
  if (auto done = socket->request(set); !done)
    return std::unexpected(creation_error(step_error("cannot set the alias and MTU of " + link, done.error())));
  if (auto ipv6 = set_ipv6_mtu(link, config.mtu); !ipv6) return std::unexpected(creation_error(ipv6.error()));

  platform::netlink::Message get(RTM_GETLINK, 0);
  get.body<ifinfomsg>().ifi_index = static_cast<int>(index);
  LinkFacts facts;
  auto read = socket->request(get, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    facts.index = static_cast<std::uint32_t>(info->ifi_index);
    platform::netlink::for_each_attribute(h, sizeof(ifinfomsg), [&](const rtattr& a) {
      if (a.rta_type != IFLA_IFALIAS) return;
      facts.alias = std::string(platform::netlink::attribute_text(a));
      facts.has_alias = true;
    });
  });
  if (!read) return std::unexpected(VpnError::tun("cannot inspect owned tunnel name: " + read.error().text()));
  if (!facts.has_alias)
    return std::unexpected(VpnError::tun("cannot inspect owned tunnel name: " + link + " reports no alias"));
  if (facts.index == 0)
    return std::unexpected(VpnError::tun("cannot inspect owned tunnel index: " + common::IoError(ENODEV).text()));
  return OwnedTunnel{.name = std::move(facts.alias), .interface_index = facts.index, .device = std::move(*tun)};
}

}  // namespace mesh_vpn::kernel_gateway
