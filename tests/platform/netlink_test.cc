// Rtnetlink requests against the kernel, in a network namespace of a forked child: an
// acknowledged change, the kernel's refusal as its errno, and a dump that sees the change.
#include "platform/netlink.h"

#include <net/if.h>
#include <linux/if.h>

#include <string>

#include <gtest/gtest.h>

#include "support/network_namespace.h"

namespace platform_netlink_test {

using platform::netlink::Message;
using platform::netlink::Socket;

int netlink_steps() {
  auto socket = Socket::open();
  if (!socket) return 10;
  // lo is index 1 in a new namespace: its alias set, then read back by a dump.
  Message set(RTM_SETLINK, 0);
  set.body<ifinfomsg>().ifi_index = 1;
  set.add_string(IFLA_IFALIAS, "home-gateway");
  if (auto done = socket->request(set); !done) return 11;
  Message missing(RTM_SETLINK, 0);
  missing.body<ifinfomsg>().ifi_index = 999'999;
  missing.add_string(IFLA_IFALIAS, "nowhere");
  auto refused = socket->request(missing);
  if (refused || refused.error().code() != ENODEV) return 12;
  std::string alias;
  int links = 0;
  auto dumped = socket->dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWLINK) return true;
    ++links;
    if (static_cast<const ifinfomsg*>(NLMSG_DATA(&h))->ifi_index != 1) return true;
    platform::netlink::for_each_attribute(h, sizeof(ifinfomsg), [&](const rtattr& a) {
      if (a.rta_type == IFLA_IFALIAS) alias = std::string(platform::netlink::attribute_text(a));
    });
    return true;
  });
  if (!dumped) return 13;
  if (alias != "home-gateway" || links < 1) return 14;
  // The same socket serves the next request after a dump.
  Message again(RTM_SETLINK, 0);
  again.body<ifinfomsg>().ifi_index = 1;
  again.add_u32(IFLA_MTU, 60'000);
  if (auto done = socket->request(again); !done) return 15;
  return 0;
}

TEST(Netlink, RequestsAreAcknowledgedOrRefusedWithTheKernelsErrnoAndDumpsSeeTheirChanges) {
  int status = support::status_in_own_namespace(netlink_steps);
  if (status == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(status, 0);
}

}  // namespace platform_netlink_test
