// A device pairing started without the administration page, for the tests of the real
// executable. A test build (CMake OSTREVANE_TEST_SEAMS) reads OSTREVANE_TEST_PAIRING_INVITATION,
// the path of a file that must not exist yet: once a Home host run has its pairing host ready,
// one invitation is started with the host's identity and its text (which holds the invitation's
// secret) is written there as a new private file. Users' builds never read it.
//
//   test_pairing::spawn_invitation(executor, inputs.home_runtime, inputs.token);
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/rt/cancellation.h"

namespace mesh_vpn::home_runtime {
class HomeHostRuntime;
}

namespace ostrevane_host::daemon::test_pairing {

inline constexpr const char* kInvitationVariable = "OSTREVANE_TEST_PAIRING_INVITATION";

// Nothing unless a test build has the variable set; then, beside the run, tries every 50 ms
// until the invitation started (and is written) or `token` is cancelled.
void spawn_invitation(boost::asio::any_io_executor executor, std::shared_ptr<mesh_vpn::home_runtime::HomeHostRuntime> runtime,
                      common::rt::CancellationToken token);

}  // namespace ostrevane_host::daemon::test_pairing
