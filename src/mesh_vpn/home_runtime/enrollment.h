// Device enrollment of a Home host: a device that confirmed its pairing is stored in the device
// registry as awaiting confirmation, carried to the product website by the next host report,
// admitted into the run's device allowlist once the website's answer confirms it, and marked
// confirmed; the pairing then ends as paired, or as failed with the reason. A run that fails after
// storing the registration discards every unconfirmed registration and restores the allowlist;
// one that succeeds after its pairing ended withdraws the registration again.
//
//   workers.spawn(enrollment::task(std::move(inputs.enrollment_queue), runtime, run, token));
//
// The task takes confirmed pairings off the run's enrollment queue one at a time; each runs as a
// task of its own, so that a run that throws is contained and the next pair id is still served.
// Registry writes run on the Home runtime's blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/mesh/host_reporting/report_state.h"
#include "mesh_vpn/pairing/host.h"
#include "mesh_vpn/pairing/pairing.h"

namespace mesh_vpn::admission {
class AdmissionState;
}
namespace mesh_vpn::home_runtime {
class HomeHostRuntime;
}

namespace mesh_vpn::home_runtime::enrollment {

// Why an enrollment did not succeed; the byte is the failure kind of the pairing that ends, one
// table with what the device and the administration read.
using EnrollmentFailure = pairing::PairingFailure;
std::string_view failure_name(EnrollmentFailure failure);  // "Unspecified", "Capacity", ...

// A subscription to the runtime's host report state: only values stored after it was taken count.
struct ReportReceiver {
  std::shared_ptr<const mesh::host_reporting::ReportStateChannel> channel;
  std::uint64_t seen = 0;  // the channel version already seen

  static ReportReceiver subscribe(std::shared_ptr<const mesh::host_reporting::ReportStateChannel> channel);
};

// Waits for the first report state that answers for the device's registration (a state with a
// pending flag, for registry revision `revision` or later), logs INFO "Ostrevane answered the device
// report" and gives its verdict: accepted and listing the device: success; accepted without it,
// rejected as invalid metadata or other: Rejected; unavailable: RegistrationUnavailable; rejected
// for identity ownership: IdentityOwnership; unknown host: AccountNotLinked. Never ends by itself
// otherwise: the caller bounds it by the pairing deadline and the run's cancellation.
boost::asio::awaitable<common::Result<void, EnrollmentFailure>> report_device(ReportReceiver& receiver,
                                                                            std::string device_identity,
                                                                            std::uint64_t revision);

// One confirmed pairing's enrollment.
struct RunInputs {
  pairing::host::ConfirmedPairing confirmed;
  std::shared_ptr<HomeHostRuntime> runtime;
  std::shared_ptr<admission::AdmissionState> run;
  common::rt::CancellationToken token;
  pairing::host::PairId pair_id{};
};

// Enrolls the device and ends its pairing through pairing::host::finish, exactly once; the
// outcome is reported there and in the log. Cancellation counts only while it waits for the
// website's answer and right after.
boost::asio::awaitable<void> run(RunInputs inputs);

// Serves the run's enrollment queue until `token` is cancelled or the queue closes (a later run
// replaced its sender): success. A pair id whose commit fails ends that pairing as failed
// (Unspecified) with WARN "Home pairing could not start enrollment"; a run that throws or is
// aborted: ERROR "Home device enrollment task failed". While a run goes on, neither the queue nor
// the token is watched here.
boost::asio::awaitable<common::Result<void, VpnError>> task(pairing::host::EnrollmentReceiver queue,
                                                          std::shared_ptr<HomeHostRuntime> runtime,
                                                          std::shared_ptr<admission::AdmissionState> run,
                                                          common::rt::CancellationToken token);

}  // namespace mesh_vpn::home_runtime::enrollment
