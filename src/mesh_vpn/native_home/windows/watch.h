// The network change watch of the native Home code, kept in a slot its caller owns: opened when
// the slot is empty, polled without waiting, and dropped when it stops so that the next look
// opens it again.
//
//   watch::WatchSlot slot;
//   if (watch::reopen_network_watch(slot)) reinspect_home_environment();
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/network_watch.h"

namespace mesh_vpn::native_home::windows::watch {

using NetworkWatch = platform::network_watch::NetworkWatch;
using WatchSlot = std::optional<NetworkWatch>;

// Opens a watch of IP interfaces, routes and the resolver files; the failure's text says why.
common::Result<NetworkWatch, std::string> open_network_watch(
    const std::vector<std::filesystem::path>& resolver_files = platform::network_watch::default_resolver_files());

enum class PollOutcome { Nothing, Changed, Failed };
struct PollResult {
  PollOutcome outcome;
  std::string failure;  // "Home DNS configuration watch stopped" when the watch has ended
};
// One look without waiting.
PollResult poll_network_watch(NetworkWatch& watch);

// True when the caller should look at the network again: the slot was empty (a new watch is
// stored in it when one opens; an open failure is dropped and the slot stays empty), the watch
// signalled a change, or the watch failed (it is closed and the slot emptied). False when nothing
// happened since the last call.
bool reopen_network_watch(WatchSlot& slot, const std::vector<std::filesystem::path>& resolver_files =
                                               platform::network_watch::default_resolver_files());

}  // namespace mesh_vpn::native_home::windows::watch
