// What the Home DNS and Home mDNS tests share: an admitted device's authorization on a clock of
// the test's choice, and DNS queries written byte by byte.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/ip_network.h"
#include "common/rt/clock.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/userspace_stack/dns_message.h"

namespace home_dns_fixture {

namespace auth = mesh_vpn::admission::home_authorization;

inline auth::HomeGrant grant() {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(7);
  mesh_vpn::AdmittedHomePolicy routes;
  routes.routes = {*common::ip_network::parse_network("192.168.77.0/24")};
  routes.virtual_dns = {*common::ip_network::parse_address("10.77.0.1")};
  routes.generation = 1;
  return auth::HomeGrant{.route_set = routes,
                         .attempt_id = *mesh_vpn::HomeAttemptId::create(bytes),
                         .session_id = *mesh_vpn::HomeSessionId::create(bytes),
                         .tunnel_ipv6 = bytes,
                         .tunnel_ipv4 = {10, 77, 0, 9}};
}

// An active authorization and its unbound handle.
struct Device {
  std::shared_ptr<common::rt::Clock> clock;
  std::shared_ptr<auth::HomeAuthorizationInner> inner;
  auth::HomeAuthorization handle;
  explicit Device(std::shared_ptr<common::rt::Clock> c = common::rt::Clock::steady())
      : clock(std::move(c)), inner(auth::HomeAuthorizationInner::create(grant(), {}, true, clock)), handle(inner) {}
};

// A standard query with RD set for `name` ("a.b"), class IN, with an OPT record advertising
// `edns` when it is given.
inline mesh_vpn::userspace_stack::dns_message::Bytes query(const std::string& name, std::uint16_t id,
                                                           std::uint16_t type = 1,
                                                           std::optional<std::uint16_t> edns = std::nullopt) {
  mesh_vpn::userspace_stack::dns_message::Bytes q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                                                  0x01, 0x00, 0, 1, 0, 0, 0, 0, 0,
                                                  static_cast<std::uint8_t>(edns ? 1 : 0)};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  if (edns) {
    q.insert(q.end(), {0, 0, 41, static_cast<std::uint8_t>(*edns >> 8), static_cast<std::uint8_t>(*edns), 0, 0, 0, 0, 0, 0});
  }
  return q;
}

// The dotted address in the last four bytes (an answer that ends with an A record).
inline std::string last_address(const mesh_vpn::userspace_stack::dns_message::Bytes& answer) {
  if (answer.size() < 4) return "<short>";
  const auto* a = answer.data() + answer.size() - 4;
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

}  // namespace home_dns_fixture
