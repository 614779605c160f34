// HomeAuthorizationView: the Home authorization of one admitted Home device, as the code that
// only holds it sees it (the status record's Home DNS view): whether it is still current, whether Home DNS observations may still be
// stored for it, and the two values that the status record's Home DNS view shows. Home admission
// owns the record (home_authorization::HomeAuthorizationInner) and implements this interface;
// everybody else shares it through a `std::shared_ptr`, whose address is the authorization's
// identity. A light header: it names no asynchronous type.
//
//   if (auto ok = authorization->revalidate(); !ok) return std::unexpected(ok.error());
//   if (!authorization->home_dns_stopped()) store(observation);
#pragma once

#include <array>
#include <cstdint>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::admission::home_authorization {

class HomeAuthorizationView {
 public:
  virtual ~HomeAuthorizationView() = default;

  // Nothing while the authorization is still current; otherwise the error that says why not
  // (for example `State` "Home authorization state is unavailable" when its state lock is
  // broken). Safe to call from any thread, also while the caller holds its own locks.
  virtual common::Result<void, VpnError> revalidate() const = 0;

  // True once no further Home DNS observation may be stored for this authorization.
  virtual bool home_dns_stopped() const = 0;

  // The Home session of the admission (16 bytes) and the generation of its admitted policy.
  virtual std::array<std::uint8_t, 16> session_id() const = 0;
  virtual std::uint64_t policy_generation() const = 0;
};

}  // namespace mesh_vpn::admission::home_authorization
