/*
 * Ties the packet sender to the mesh and to the Home authorizations: it finds where a packet goes,
 * checks that its authorization still holds and hands the payload over. Destination lookup and
 * sending have an immediate form, ending in `_now`, beside an awaiting one; a lookup that would
 * have to wait returns nullopt and is left to the awaiting form. Opaque authorization handles are
 * turned back into their records, and records are compared by pointer, so an equal address or
 * identity is not enough. A run's shutdown and the retirement of expired leases are here too.
 */
#include "mesh_vpn/service/outbound.h"

#include <utility>

#include <fmt/format.h>

#include "common/rt/select.h"
#include "common/rt/watch.h"
#include "mesh_vpn/admission/home_admission/lifecycle.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn/service/packet_gates.h"
#include "mesh_vpn/service/packet_path.h"
#include "mesh_vpn/wire/home_packet.h"

namespace mesh_vpn::service {

namespace {

namespace asio = boost::asio;
using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::HomeAuthorizationInner;
using sender::SharedBytes;

// Gives null when the handle is empty or holds another kind of view, so callers must test the
// result. The record returned shares ownership with the handle.
std::shared_ptr<HomeAuthorizationInner> authorization_record_of(const sender::AuthorizationHandle& handle) {
  return std::dynamic_pointer_cast<HomeAuthorizationInner>(
      std::const_pointer_cast<admission::home_authorization::HomeAuthorizationView>(handle));
}

SharedBytes identity_bytes_of(std::string_view text) { return std::make_shared<const sender::Bytes>(text.begin(), text.end()); }

class MeshPayloadSender final : public sender::VpnPayloadSender {
 public:
  explicit MeshPayloadSender(std::shared_ptr<HostMesh> mesh) : mesh_(std::move(mesh)) {}
  // `destination` is dereferenced without a test, so it must be set. Its bytes are copied into a
  // string that the send takes over, as the send may outlive this call's arguments.
  asio::awaitable<common::Result<void, VpnError>> send_vpn_payload(SharedBytes destination,
                                                                  sender::Bytes payload) override {
    std::string target(destination->begin(), destination->end());
    co_return co_await mesh_->send_payload(std::move(target), std::move(payload));
  }
  // The payload is passed on by reference, where the awaiting form moves its own copy into the
  // mesh.
  common::rt::NowOrRest<common::Result<void, VpnError>> send_vpn_payload_now(SharedBytes destination,
                                                                             sender::Bytes& payload) override {
    // The destination's text in room the thread keeps: a send keeps no reference to it (its
    // rest outlives this call). Assigned from its characters: an assignment from the vector's
    // iterators would build a temporary string first, an allocation a send.
    thread_local std::string target;
    target.assign(reinterpret_cast<const char*>(destination->data()), destination->size());
    return mesh_->send_payload_now(target, payload);
  }

 private:
  std::shared_ptr<HostMesh> mesh_;
};

// Keeps its own copy of the context, which the lookups take by reference. The adapter, the packet
// and the origin must therefore stay alive until an awaited lookup finishes.
class ContextDestinations final : public sender::TunnelDestinations {
 public:
  explicit ContextDestinations(ServiceContext context) : context_(std::move(context)) {}
  asio::awaitable<common::Result<SharedBytes, VpnError>> tunnel_destination(
      const sender::InspectedPacket& packet, const sender::PacketOrigin& origin) override {
    co_return co_await home::tunnel_destination(context_, packet, origin);
  }
  std::optional<common::Result<SharedBytes, VpnError>> tunnel_destination_now(
      const sender::InspectedPacket& packet, const sender::PacketOrigin& origin) override {
    return home::tunnel_destination_now(context_, packet, origin);
  }

 private:
  ServiceContext context_;
};

common::ip_network::IpAddress record_tunnel_ipv4(const HomeAuthorizationInner& record) {
  return asio::ip::address_v4(record.grant().tunnel_ipv4);
}

}  // namespace

namespace {

// The handle the guard watches: the one bound to the batch's live session when it is this
// authorization's, else the record's own.
std::optional<HomeAuthorization> guarded_handle(const sender::AuthorizationHandle& authorization,
                                                const std::shared_ptr<const void>& live_session) {
  auto record = authorization_record_of(authorization);
  if (!record) return std::nullopt;
  if (live_session) {
    // The pointer carries no type, so a live session passed in must point to a HomeAuthorization;
    // nothing checks this here.
    const auto& bound = *static_cast<const HomeAuthorization*>(live_session.get());
    // Compared by record, not by content: a handle bound to another session of the same device
    // does not match, and a fresh handle on the batch's own record is used instead.
    if (bound.inner() == record) return bound;
  }
  return HomeAuthorization(record);
}

// check_valid_now of a record already found: the bound handle checked where it stands.
common::Result<void, VpnError> check_record(std::shared_ptr<HomeAuthorizationInner> record,
                                            const std::shared_ptr<const void>& live_session) {
  // Makes the same choice as `guarded_handle`, but uses the bound handle by reference instead of
  // returning a copy.
  if (live_session) {
    const auto& bound = *static_cast<const HomeAuthorization*>(live_session.get());
    if (bound.inner() == record) return admission::home_authorization::check_while_valid(bound);
  }
  return admission::home_authorization::check_while_valid(HomeAuthorization(std::move(record)));
}

}  // namespace

// Every path fills the optional, so the answer is always final. A handle without a Home record is
// answered with the demand for readmission.
std::optional<common::Result<void, VpnError>> AuthorizationSendGuard::check_valid_now(
    const sender::AuthorizationHandle& authorization, const std::shared_ptr<const void>& live_session) const {
  auto record = authorization_record_of(authorization);
  if (!record) return std::unexpected(VpnError::home_readmission_required());
  return check_record(std::move(record), live_session);
}

// There are three outcomes: no record leaves the hold empty, a permit leaves `refused` false, and
// a record that gives no permit sets `refused`. In the last two `resolved` is set, so a later
// check need not look the record up again.
sender::NowHold AuthorizationSendGuard::hold_now(const sender::AuthorizationHandle& authorization) const {
  sender::NowHold hold;
  auto record = authorization_record_of(authorization);
  if (!record) return hold;  // the check refuses it
  hold.permit = record->try_hold_in_flight();
  hold.refused = !hold.permit;
  hold.resolved = std::move(record);
  return hold;
}

std::optional<common::Result<void, VpnError>> AuthorizationSendGuard::check_held_now(
    const sender::NowHold& hold, const sender::AuthorizationHandle& authorization,
    const std::shared_ptr<const void>& live_session) const {
  // Only this guard's hold_now fills `resolved`, always with the authorization's record.
  if (!hold.resolved) return check_valid_now(authorization, live_session);
  // Undoes the type erasure of `resolved`. The static cast is right only while `hold_now` stores a
  // HomeAuthorizationInner there.
  return check_record(
      std::const_pointer_cast<HomeAuthorizationInner>(std::static_pointer_cast<const HomeAuthorizationInner>(hold.resolved)),
      live_session);
}

// Runs the send under the authorization's guard. An asio awaitable starts only when awaited, so
// when no record is found the operation is dropped without having begun.
asio::awaitable<common::Result<void, VpnError>> AuthorizationSendGuard::run_while_valid(
    const sender::AuthorizationHandle& authorization, const std::shared_ptr<const void>& live_session,
    asio::awaitable<common::Result<void, VpnError>> operation) {
  auto handle = guarded_handle(authorization, live_session);
  if (!handle) co_return std::unexpected(VpnError::home_readmission_required());
  // run_while_valid in this frame: the guard's core around the send, with no frame between.
  std::optional<common::Result<void, VpnError>> result;
  // The guard takes an operation without a result, so the send's own result is written to `result`
  // in this frame. The lambda captures nothing: its coroutine uses only its parameters and does
  // not depend on the lambda object.
  auto store = [](std::optional<common::Result<void, VpnError>>& out,
                  asio::awaitable<common::Result<void, VpnError>> op) -> asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  auto guarding = admission::home_authorization::guard_while_valid(*handle, store(result, std::move(operation)));
  auto guarded = co_await std::move(guarding);
  // The guard's error wins over whatever the send may have stored. Only after the guard succeeds
  // is `result` read, which relies on the wrapped operation having finished by then.
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  co_return std::move(*result);
}

// Only a cancelled revocation counts as retired; a handle without a Home record gives false.
bool AuthorizationSendGuard::retired(const sender::AuthorizationHandle& authorization) const {
  auto record = authorization_record_of(authorization);
  return record && record->revocation().is_cancelled();
}

std::shared_ptr<sender::VpnPayloadSender> mesh_payload_sender(std::shared_ptr<HostMesh> mesh) {
  return std::make_shared<MeshPayloadSender>(std::move(mesh));
}

common::Result<std::shared_ptr<HomeAuthorizationInner>, VpnError> unexpected_home_admission(
    const std::shared_ptr<HomeAuthorizationInner>& authorization) {
  if (!authorization) return std::unexpected(VpnError::security("Unexpected Home admission"));
  return authorization;
}

// Returns a reference to the caller's string, not a copy, so the optional must outlive the result
// and stay unchanged while it is used.
common::Result<std::reference_wrapper<const std::string>, VpnError> home_gateway_required(
    const std::optional<std::string>& gateway) {
  if (!gateway) return std::unexpected(VpnError::config("Home gateway is missing"));
  return std::cref(*gateway);
}

void bump_admission_counter(common::rt::Watch<std::uint64_t>& counter) {
  // One writer: nothing can store between the read and the store.
  counter.store(counter.snapshot().first + 1);
}

// The authorization is revoked, and the revocation awaited, before the transport is stopped. The
// run's own stop function takes precedence over the engine; with neither, only the revocation
// happens.
asio::awaitable<void> stop_run(ClientRun run) {
  if (run.authorization) {
    co_await run.authorization->inner()->revoke();
    run.authorization.reset();
  }
  if (run.stop_transport) {
    co_await run.stop_transport();
  } else if (run.engine) {
    co_await mesh::stop_transport(*run.engine);
  }
}

namespace home {

namespace {

// The lookup of a Home packet's destination under the lease table's read lock: only the lease of
// the packet's very session counts (the address may already belong to the next device).
common::Result<SharedBytes, VpnError> home_destination_in(const admission::ClientLeases& table,
                                                         const HomeAuthorizationInner& record) {
  // The record's tunnel IPv4 address finds the lease, and the record's pointer then confirms it.
  // If the address has passed from device A to device B, A's record finds B's lease, the pointers
  // differ, and the result is an error instead of B's identity.
  auto found = table.by_address.find(admission::address_key(record_tunnel_ipv4(record)));
  if (found == table.by_address.end() || !found->second->home || found->second->home->authorization().get() != &record)
    return std::unexpected(VpnError::security("Home tunnel has no destination identity"));
  // The bytes are shared, so the result stays usable after the table's lock is released.
  return found->second->identity_bytes;
}

}  // namespace

std::optional<common::Result<SharedBytes, VpnError>> tunnel_destination_now(const ServiceContext& context,
                                                                           const sender::InspectedPacket& packet,
                                                                           const sender::PacketOrigin& origin) {
  // Without an authorization the classic road looks its lease up with waits of its own.
  if (!origin.authorization) return std::nullopt;
  const HomePacket headers{.bytes = packet.bytes, .source = packet.source, .destination = packet.destination};
  // A context with no client authorization of its own is the host's. The side sets the direction
  // of the header check: packets leave the device on a client and go to the device on a host.
  const bool host_side = context.home_client_authorization == nullptr;
  if (!host_side) {
    // The origin must carry the very handle the context holds now, so a packet tied to an earlier
    // authorization is refused.
    if (origin.authorization != context.home_client_authorization)
      return std::unexpected(VpnError::security("Home client authorization changed"));
    const auto& own = *context.home_client_authorization;
    auto checked = wire::home_packet::check_headers(headers, packet_rules(own), HomePacketDirection::FromDevice);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto gateway = home_gateway_required(context.gateway_identity);
    if (!gateway) return std::unexpected(std::move(gateway.error()));
    return identity_bytes_of(gateway->get());
  }
  auto record = authorization_record_of(origin.authorization);
  if (!record) return std::unexpected(VpnError::security("Home tunnel has no destination identity"));
  auto checked = wire::home_packet::check_headers(headers, packet_rules(*record), HomePacketDirection::ToDevice);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // A revoked or expired session emits nothing more, whoever holds its address now.
  if (auto valid = record->revalidate(); !valid) return std::unexpected(std::move(valid.error()));
  // A destination already found is used without a table lookup, but only after the header check
  // and the revalidation above.
  if (origin.destination) return origin.destination;
  if (!context.gateway_admission) return std::unexpected(VpnError::state("gateway admission is unavailable"));
  // Does not wait for the lock: nullopt here sends the caller to the awaiting form.
  auto table = context.gateway_admission->leases.try_read();
  if (!table) return std::nullopt;  // a writer holds the table: the lookup waits its turn
  return home_destination_in(**table, *record);
}

asio::awaitable<common::Result<SharedBytes, VpnError>> tunnel_destination(const ServiceContext& context,
                                                                         const sender::InspectedPacket& packet,
                                                                         const sender::PacketOrigin& origin) {
  // Any answer of the immediate form, an error included, is final. Only nullopt goes on, either
  // because the lease table was locked or because the packet has no authorization.
  if (auto now = tunnel_destination_now(context, packet, origin)) co_return std::move(*now);
  if (origin.authorization) {
    // Only the lease table's lock was not free: the checks before it hold as they were answered.
    auto record = authorization_record_of(origin.authorization);
    // The admission state and the record are used without a test because the immediate form has
    // already returned an error when either is absent.
    auto table = co_await context.gateway_admission->leases.read();
    co_return home_destination_in(*table, *record);
  }
  // Without an authorization only a classic gateway may go on, and the destination is found by the
  // packet's own address.
  const auto& state = context.gateway_admission;
  if (!state || !state->classic_gateway)
    co_return std::unexpected(VpnError::security("Home packet is missing authorization"));
  auto lease = co_await admission::leases::live_lease_by_address(*state, packet.destination);
  if (!lease)
    co_return std::unexpected(
        VpnError::security(fmt::format("destination {} is not a connected client", packet.destination.to_string())));
  // The address must equal the lease's tunnel address of the same family: an IPv4 destination is
  // compared with `tunnel_ipv4` only, an IPv6 one with `tunnel_ipv6` only.
  const bool same = packet.destination.is_v4()
                        ? packet.destination.to_v4().to_bytes() == lease->tunnel_ipv4
                        : packet.destination.to_v6().to_bytes() == lease->tunnel_ipv6;
  if (!same)
    co_return std::unexpected(
        VpnError::security(fmt::format("destination {} is outside the client lease", packet.destination.to_string())));
  // Whether the packet's source is an internet address is passed along, so the forwarding check
  // can depend on it. Its error becomes the lookup's error.
  auto forwarding =
      co_await admission::leases::require_forwarding(*state, lease, admission::leases::is_internet_address(packet.source));
  if (!forwarding) co_return std::unexpected(std::move(forwarding.error()));
  co_return lease->identity_bytes;
}

std::shared_ptr<sender::TunnelDestinations> tunnel_destinations(const ServiceContext& context) {
  return std::make_shared<ContextDestinations>(context);
}

VpnError retirement_unsupported() { return VpnError::state("Packet device does not support Home retirement"); }

// Loops until stopped or until a retirement fails. A stop gives success, and a failure is returned
// and ends the loop. The shared pointers are held by value, so the state and the device live as
// long as the coroutine.
asio::awaitable<common::Result<void, VpnError>> run_retirement(std::shared_ptr<admission::AdmissionState> state,
                                                              std::shared_ptr<PacketDeviceRoad> device,
                                                              common::rt::CancellationToken stop) {
  namespace lifecycle = admission::home_admission::lifecycle;
  for (;;) {
    // The stop is looked at only between rounds; once a round has its expired leases, it works
    // through all of them unless one fails.
    if (stop.is_cancelled()) co_return common::Result<void, VpnError>{};
    // The run's stop wins when both are ready.
    auto woke = co_await common::rt::select_biased(stop.cancelled(), lifecycle::wait_until_due(*state));
    if (woke.index() == 0) co_return common::Result<void, VpnError>{};
    for (auto& lease : co_await lifecycle::retire_expired(*state)) {
      // Tested only when a lease has expired, so a run without a device goes on until there is
      // something to retire.
      if (!device) co_return std::unexpected(retirement_unsupported());
      auto retired = co_await device->retire_home(lease);
      if (!retired) co_return std::unexpected(std::move(retired.error()));
      // A lease is forgotten only after the device has retired it. If the device fails, this lease
      // is not forgotten and the rest of the round is not reached.
      co_await lifecycle::forget_retired(*state, lease);
    }
  }
}

}  // namespace home

}  // namespace mesh_vpn::service
