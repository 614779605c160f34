// MemberSharingState: what the Home directory reads of one admitted Home lease, as one small
// handle on the lease's own fields: whether the device is excluded from the directory, its
// capability bits, its session, whether it hides itself from the other members, the newest
// directory revision it was sent, and its request for a fresh directory frame.
//
//   auto read = admission::sharing_state(*lease);            // none: a classic lease
//   if (read && read->state.takes_part()) send_directory(read->state, read->hidden);
//   read->state.raise_revision(revision);                    // after a delivery, never lowers it
//   if (read->state.take_resend()) ...                       // one fresh frame asked for
//
// Every field is an atomic or read under the lease's own lock, so that admission (which sets
// them) and the directory task (which reads them) never wait for each other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <string>

#include <boost/asio/awaitable.hpp>

#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/home_ids.h"

namespace mesh_vpn::admission {

// The capability bit of a device that takes part in the Home directory.
inline constexpr std::uint64_t kDirectoryCapability = 0x20;

class MemberSharingState {
 public:
  explicit MemberSharingState(std::shared_ptr<HomeLease> lease) : lease_(std::move(lease)) {}

  bool excluded() const { return lease_->directory_excluded.load(std::memory_order_acquire) != 0; }
  std::uint64_t capabilities() const { return lease_->creating_request().request.supported_capabilities; }
  bool takes_part() const { return (capabilities() & kDirectoryCapability) != 0; }
  const HomeSessionId& session() const { return lease_->session_id(); }
  // 1 while the device hides itself from the other members, 0 otherwise; none when the lease's
  // lock is broken.
  std::optional<std::uint8_t> hidden() const;
  std::uint64_t last_revision() const { return lease_->directory_revision.load(std::memory_order_acquire); }
  // Raises the last directory revision to `revision` (an atomic maximum: it never goes down).
  void raise_revision(std::uint64_t revision) const;
  // Takes the request for a fresh frame and clears it, in one exchange.
  bool take_resend() const { return lease_->directory_stale.exchange(false, std::memory_order_acq_rel); }

  const std::shared_ptr<HomeLease>& lease() const { return lease_; }

 private:
  std::shared_ptr<HomeLease> lease_;
};

// A lease's sharing state with its hidden byte, read once.
struct SharingRead {
  MemberSharingState state;
  std::uint8_t hidden = 0;
};

// The sharing state of a Home lease; none for a classic lease or when the lease's lock is broken.
std::optional<SharingRead> sharing_state(const ClientLease& lease);

class AdmissionState;

// The sharing state of `identity`'s current lease (none without one). With `refresh`, the lease
// records the activity first, as the device's own traffic would; a lease that cannot (it went
// meanwhile) gives none.
boost::asio::awaitable<std::optional<SharingRead>> current_sharing_state(AdmissionState& state, std::string identity,
                                                                         bool refresh);

}  // namespace mesh_vpn::admission
