#include "mesh_vpn/native_home/windows/watch.h"

#include "common/result.h"

namespace mesh_vpn::native_home::windows::watch {

common::Result<NetworkWatch, std::string> open_network_watch(const std::vector<std::filesystem::path>& resolver_files) {
  return NetworkWatch::open(resolver_files);
}

PollResult poll_network_watch(NetworkWatch& watch) {
  switch (watch.poll()) {
    case platform::network_watch::Poll::Nothing: return {PollOutcome::Nothing, {}};
    case platform::network_watch::Poll::Changed: return {PollOutcome::Changed, {}};
    case platform::network_watch::Poll::Stopped: break;
  }
  return {PollOutcome::Failed, "Home DNS configuration watch stopped"};
}

bool reopen_network_watch(WatchSlot& slot, const std::vector<std::filesystem::path>& resolver_files) {
  if (!slot) {
    if (auto opened = open_network_watch(resolver_files)) slot.emplace(std::move(*opened));
    return true;
  }
  switch (poll_network_watch(*slot).outcome) {
    case PollOutcome::Nothing: return false;
    case PollOutcome::Changed: return true;
    case PollOutcome::Failed: break;
  }
  slot.reset();
  return true;
}

}  // namespace mesh_vpn::native_home::windows::watch
