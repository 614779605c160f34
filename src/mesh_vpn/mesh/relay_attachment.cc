/*
 * Vets a relay's resolved addresses against the tunnel routes, then connects to the permitted ones
 * while watching whether attaching has become held. prepare wraps resolve_underlay and connect
 * wraps attach_relay; the permitted list passes between them through prepared_underlays_, under
 * the relay string. Each attachment therefore needs its own successful preparation first, with
 * exactly the same string. attach_relay looks at the hold and the overlap again, because relays
 * may connect in between and the final remote address is known only after connecting.
 */
#include "mesh_vpn/mesh/relay_attachment.h"

#include <array>
#include <utility>

#include "common/rt/select.h"
#include "mesh_vpn/mesh/relay_readiness.h"
#include "quic/core/streams/admission.h"
#include "mesh_vpn/status.h"
#include "relay_lib/transport/quic_client/connect.h"
#include "relay_lib/transport/quic_client/quic_client.h"

namespace mesh_vpn::mesh::engine {
namespace {

namespace asio = boost::asio;
namespace quic_client = relay_lib::transport::quic_client;
using Client = std::shared_ptr<quic_client::QuicClient>;

constexpr std::string_view kHeld = "relay attachment held until the mesh session settles";

// Brings the QUIC library's address into the type the tunnel routes are compared in; for IPv4 only
// the first four octets carry the address.
common::ip_network::IpAddress to_ip(const ::quic::core::IpAddress& ip) {
  const auto octets = ip.octets();
  if (ip.is_v4()) {
    return boost::asio::ip::address_v4(std::array<unsigned char, 4>{octets[0], octets[1], octets[2], octets[3]});
  }
  return common::ip_network::ipv6_from_bytes(std::span<const std::uint8_t, 16>(octets.data(), 16));
}

}  // namespace

// An explicit null resolver or clock is replaced here, so later code dereferences both without a
// check. `runtime` and `readiness` have no such default and must be given.
RelayAttachmentPolicy::RelayAttachmentPolicy(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.resolver) parts_.resolver = quic_client::system_resolver();
  if (!parts_.clock) parts_.clock = common::rt::Clock::steady();
}

RelayAttachmentPolicy::~RelayAttachmentPolicy() = default;

// With no relay connected the answer is false even before the session settles, which lets the
// first relay attach. One connected relay and an unsettled session give true; once settled, any
// number of relays gives false.
bool RelayAttachmentPolicy::held() const {
  // connected_relays() is 0 once stopped or when the manager is gone.
  return parts_.readiness->connected_relays() > 0 && !parts_.runtime->session_settled();
}

bool RelayAttachmentPolicy::overlaps(const ::quic::core::SocketAddress& address) const {
  const auto ip = to_ip(address.ip);
  for (const auto& route : parts_.tunnel_routes)
    if (route.prefix_length != 0 && route.contains(ip)) return true;
  return false;
}

asio::awaitable<common::Result<void, VpnError>> RelayAttachmentPolicy::resolve_underlay(std::string relay) {
  // Looked at before resolving, so a held preparation does no lookup, registers nothing and leaves
  // an earlier prepared list in place.
  if (held()) co_return std::unexpected(VpnError::mesh(std::string(kHeld)));
  auto resolved = co_await quic_client::resolve(relay, *parts_.resolver);
  if (!resolved) co_return std::unexpected(VpnError::mesh(std::move(resolved.error().message)));
  std::vector<::quic::core::SocketAddress> permitted;
  for (const auto& address : *resolved)
    if (!overlaps(address)) permitted.push_back(address);
  if (permitted.empty()) {
    co_return std::unexpected(VpnError::mesh("no permitted underlay address for " + relay +
                                             "; resolved addresses overlap a requested tunnel route"));
  }
  // Runs before the list is stored, so addresses whose registration failed never become available
  // to attach_relay. The list is copied into the call because it is still needed below.
  if (parts_.register_underlay) {
    auto registered = co_await parts_.register_underlay(permitted);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
  }
  prepared_underlays_.insert(std::move(relay), std::move(permitted));
  co_return common::Result<void, VpnError>{};
}

asio::awaitable<common::Result<Client, VpnError>> RelayAttachmentPolicy::attach_relay(
    std::string relay, relay_lib::config::QuicConfig settings) {
  // The list leaves the table before anything else can fail, so after any later error, even one in
  // the configuration, the relay must be prepared again.
  auto addresses = prepared_underlays_.remove(relay);
  if (!addresses) co_return std::unexpected(VpnError::state("relay underlay for " + relay + " was not prepared"));
  auto built = quic_client::build_client_config(settings);
  if (!built) co_return std::unexpected(VpnError::mesh(std::move(built.error())));
  auto client = std::make_shared<quic_client::QuicClient>(std::move(*built));

  // The connect only fills the client, so abandoning it for the hold watcher leaves nothing
  // behind once the client is dropped.
  auto connecting = [](Client client, std::vector<::quic::core::SocketAddress> addresses,
                       std::shared_ptr<common::rt::Clock> clock) -> asio::awaitable<std::optional<std::string>> {
    // The result is inverted: a text means the connect failed, none means the client is connected.
    auto connected = co_await quic_client::connect_addresses(*client, std::move(addresses), std::move(clock));
    if (!connected) co_return std::move(connected.error().message);
    co_return std::nullopt;
  };
  // Registered before each look at the rule, so a publication in between is never missed.
  auto watching = [](const RelayAttachmentPolicy* policy) -> asio::awaitable<void> {
    // Ends only when attaching becomes held. As long as it does not, each readiness notice just
    // leads to another look, and the connect decides the race.
    for (;;) {
      auto next = policy->parts_.readiness->changed().waiter();
      if (policy->held()) co_return;
      co_await next.wait();
    }
  };
  auto raced = co_await common::rt::select_random(connecting(client, std::move(*addresses), parts_.clock), watching(this));
  // Index 1 is the watcher: another relay was connected before the session settled, so this
  // attempt is given up even though its own connect had not failed.
  if (raced.index() == 1) co_return std::unexpected(VpnError::mesh(std::string(kHeld)));
  if (auto& failed = std::get<0>(raced)) co_return std::unexpected(VpnError::mesh(std::move(*failed)));

  // A successful connect does not guarantee that the client still has its connection here, and the
  // lines below dereference it.
  if (!client->connection()) co_return std::unexpected(VpnError::mesh("relay connection disappeared"));
  const auto remote = client->connection()->remote_address();
  // Tests the address actually in use, so a remote that differs from the vetted list is still kept
  // out of the tunnel.
  if (overlaps(remote)) {
    quic_client::log_transport_closing(*client);
    co_return std::unexpected(VpnError::mesh("resolved underlay overlaps a requested tunnel route"));
  }
  // From here on the connection takes only the stream data its pacing can send soon, so the
  // relay's batched sender holds the rest where it can still be reordered or dropped.
  if (auto activated = client->connection()->activate_pacing_admission(); !activated)
    co_return std::unexpected(VpnError::mesh(std::string(::quic::core::streams::text(activated.error()))));
  // Recorded as the last step, so an attempt that failed earlier leaves the table as it was.
  attached_relays_.insert(std::move(relay), remote);
  co_return client;
}

std::optional<std::vector<::quic::core::SocketAddress>> RelayAttachmentPolicy::prepared(std::string_view relay) const {
  return prepared_underlays_.get(relay);
}

// Tells where the relay was last attached, not that the connection is still up: no operation of
// this class removes an entry.
std::optional<::quic::core::SocketAddress> RelayAttachmentPolicy::attached(std::string_view relay) const {
  return attached_relays_.get(relay);
}

asio::awaitable<common::Result<void, std::string>> RelayAttachmentPolicy::prepare(std::string relay_key) {
  auto prepared = co_await resolve_underlay(std::move(relay_key));
  if (!prepared) co_return std::unexpected(prepared.error().text());
  co_return common::Result<void, std::string>{};
}

asio::awaitable<common::Result<Client, std::string>> RelayAttachmentPolicy::connect(std::string address) {
  // The address is the table key, so it must be the string given to prepare; another spelling of
  // the same relay fails as not prepared.
  auto attached = co_await attach_relay(std::move(address), parts_.quic);
  if (!attached) co_return std::unexpected(attached.error().text());
  co_return std::move(*attached);
}

}  // namespace mesh_vpn::mesh::engine
