// A pairing host with an invitation started, its enrollment queue attached, on a hand-moved
// clock; devices that answer it through pairing::host::handle_message as the host loop's
// pairing step calls it, each over a secure session of its own.
//
//   PairingRig rig;
//   support::PairingPeer phone = rig.device();
//   EXPECT_EQ(rig.answer(phone, phone.begin()), "challenge");
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "mesh_vpn/pairing/approved_pairing.h"
#include "mesh_vpn/pairing/host.h"
#include "mesh_vpn/pairing/host_messages.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/pairing_peer.h"

namespace pairing_rig {

namespace host = mesh_vpn::pairing::host;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline std::string new_identity() { return relay_lib::crypto::asymmetric::generate_signing_key().second.text(); }

inline host::SecureSessionRef session_of(common::rt::Clock& clock, std::uint8_t tag, std::chrono::seconds life = 1h) {
  host::SecureSessionRef ref{.expires = clock.now() + life, .session_key = {}};
  ref.session_key.fill(tag);
  return ref;
}

template <class ClockType = common::rt::ManualClock>
struct Rig {
  std::shared_ptr<ClockType> clock = std::make_shared<ClockType>();
  std::shared_ptr<host::PairingHost> pairing = host::new_pairing_host(clock);
  std::shared_ptr<pairing_testing::FakeTransport> transport = std::make_shared<pairing_testing::FakeTransport>();
  std::optional<host::EnrollmentSender> sender;
  std::optional<host::EnrollmentReceiver> queue;
  const std::string host_identity = new_identity();
  std::optional<host::PairingInvitation> invitation;
  // The session every device sends over unless another is given.
  host::SecureSessionRef session = session_of(*clock, 1);

  // `start`: the invitation is started at once.
  explicit Rig(bool start = true) {
    auto [tx, rx] = common::rt::bounded_channel<host::PairId>(1);
    sender.emplace(tx);
    queue.emplace(std::move(rx));
    host::attach_enrollment_queue(*pairing, std::move(tx));
    if (start) invitation = host::start_invitation(*pairing, host_identity).value();
  }
  // A device that read the invitation.
  support::PairingPeer device(std::string name = "Phone") {
    support::PairingPeer peer(new_identity(), std::move(name));
    peer.use_invitation(invitation->host_identity, invitation->invitation_id, invitation->secret);
    return peer;
  }
  common::Result<Bytes, mesh_vpn::VpnError> send(const support::PairingPeer& device, const Bytes& frame,
                                                 std::optional<host::SecureSessionRef> session = std::nullopt) {
    return host::handle_message(*pairing, transport, device.identity(), session.value_or(this->session), frame);
  }
  // What the device read of the answer, or the refusal's text.
  std::string answer(support::PairingPeer& device, const Bytes& frame,
                     std::optional<host::SecureSessionRef> session = std::nullopt) {
    auto answered = send(device, frame, session);
    return answered ? device.take(*answered) : answered.error().detail();
  }
  host::PairingSnapshot shown() { return host::current_snapshot(*pairing); }
  std::uint64_t revision() { return host::lock_state(*pairing)->revision; }
};

}  // namespace pairing_rig
