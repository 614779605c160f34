// The addresses of the relays' membership notices as the routing entries take them.
#include <gtest/gtest.h>

#include "relay_lib/dht/routing.h"

namespace dht_routing_test {

namespace routing = relay_lib::dht::routing;
using routing::NodeAddress;

// The host is split from the port, and brackets around it are dropped. The hostname field is
// filled when the host is not an IP address, even if it came in brackets. A port may carry a
// leading plus, but it has to lie in 1 to 65535, so 0 and 65536 are both refused.
TEST(NodeAddress, SocketAddressesHostNamesAndWhatNamesNoAddress) {
  struct Case {
    std::string text;
    std::optional<NodeAddress> parsed;
  };
  const std::vector<Case> cases{
      {"203.0.113.7:9000", NodeAddress{.host = "203.0.113.7", .port = 9000, .hostname = std::nullopt}},
      {"[2001:db8::1]:443", NodeAddress{.host = "2001:db8::1", .port = 443, .hostname = std::nullopt}},
      {"relay.example:7000", NodeAddress{.host = "relay.example", .port = 7000, .hostname = "relay.example"}},
      {"relay.example:+7000", NodeAddress{.host = "relay.example", .port = 7000, .hostname = "relay.example"}},
      {"[relay.example]:7000", NodeAddress{.host = "relay.example", .port = 7000, .hostname = "relay.example"}},
      {"203.0.113.7:+80", NodeAddress{.host = "203.0.113.7", .port = 80, .hostname = std::nullopt}},
      {"host:0", std::nullopt},
      {"203.0.113.7:0", std::nullopt},
      {"host:", std::nullopt},
      {"host:+", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:7000x", std::nullopt},
      {":7000", std::nullopt},
      {"[]:7000", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
      {std::string(64 * 1024, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because one case is 64 KiB long and would flood the failure output.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(routing::parse_node_address(c.text), c.parsed);
  }
  // A long host name is taken as it stands.
  const std::string long_name(64 * 1024, 'a');
  // The same 64 KiB of letters is refused in the table above for want of a port; with ":1" added
  // it parses, so length is no ground for refusal.
  auto parsed = routing::parse_node_address(long_name + ":1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host.size(), long_name.size());
}

}  // namespace dht_routing_test
