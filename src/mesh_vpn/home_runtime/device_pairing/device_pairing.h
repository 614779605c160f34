// Device pairing from the Home runtime's side: the service a run's pairing works with, the
// readiness precheck, the opening of an invitation, and the whole preparation of a pairing that
// the administration starts (relay confirmation, invitation, the website's window).
//
//   auto service = device_pairing::DevicePairingService::create(*config->ostrevane, *runtime, key);
//   auto record = device_pairing::precheck(*runtime);             // or host_stopped / account_not_linked
//   auto opened = co_await device_pairing::prepare(runtime, read_key);
//   if (opened) show(opened->code);                               // a secret: never logged
//
// It stands on the service floor: it joins the Home runtime's state with the website's window
// call and answers in the administration's refusal kinds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/watch.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/controller/refusal.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/storage/identity.h"

namespace mesh_vpn::home_runtime::device_pairing {

using controller::DevicePairingRefusal;

struct DevicePairingService {
  config::OstrevaneHostConfig settings;
  std::string host_identity;  // identity text of `signing_key`
  storage::identity::SigningKey signing_key;
  home_runtime::ReportingClient reporting;
  std::shared_ptr<DeviceRegistry> device_registry;
  // The device-pairing channel, on which this service tells its changes.
  std::shared_ptr<common::rt::Watch<std::uint64_t>> changes;

  // Cannot fail: every member is taken as it is, the identity text made from the key.
  static DevicePairingService create(config::OstrevaneHostConfig settings, const home_runtime::HomeHostRuntime& runtime,
                                     storage::identity::SigningKey signing_key);
};

// The run's record when the host is ready for a new device: host_stopped while no run is
// attached, account_not_linked without a linked host identifier or when the website reported
// that identifier as unknown. Takes the run state, then the status record, one after the other.
common::Result<HomeRuntimeAttachment, DevicePairingRefusal> precheck(const HomeHostRuntime& runtime);

// An invitation the administration shows. `code` holds the invitation's secret: never log it.
struct OpenedInvitation {
  std::string code;
  std::chrono::nanoseconds lifetime{0};
  std::array<std::uint8_t, 16> invitation_id{};
};

// The precheck, then a new invitation for the host's identity (busy while one is inviting or
// comparing, or when the pairing host refuses), its code text (internal when it cannot be
// written; the invitation then runs to its deadline), the status observer told.
common::Result<OpenedInvitation, DevicePairingRefusal> open_invitation(HomeHostRuntime& runtime);

// How long the preparation waits for a host report that covers the registry's revision.
inline constexpr std::chrono::seconds kConfirmationWait{60};

// Reads the host's identity key at a path (off the asynchronous threads); internal when it
// cannot.
using KeyReader = std::function<boost::asio::awaitable<common::Result<storage::identity::SigningKey, DevicePairingRefusal>>(
    std::filesystem::path)>;

// The preparation of a pairing, in this order: the precheck; a wait of at most 60 s on the
// pairing host's clock until the host report covers the registry's current revision, accepted
// with nothing pending or rejected (else pairing_unavailable and WARN "Ostrevane device changes
// did not reach relay confirmation before pairing"); the precheck again, on the same run
// (changed otherwise); the report judged (rejected as unknown host: account_not_linked, any other
// refusal: pairing_unavailable); the account link; the invitation opened; the key read and
// checked against the host identity (internal); the website's window (pairing_unavailable, with
// WARN "Ostrevane device pairing preparation failed" and the error); the run state read again;
// the invitation limited to the window (changed when it went meanwhile). A refusal after the
// invitation was opened fails it (byte 3 for account_not_linked, else 5) and tells the observer.
boost::asio::awaitable<common::Result<OpenedInvitation, DevicePairingRefusal>> prepare(
    std::shared_ptr<HomeHostRuntime> runtime, KeyReader read_key);

}  // namespace mesh_vpn::home_runtime::device_pairing
