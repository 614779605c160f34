// The relay client's fixed failure texts that several of its operations raise: the stream-send
// timeout, the managed open timeout (which reads differently once the packet's signed deadline
// has passed), the failures of its poisoned locks, an unsupported live payload and an encryption
// failure. A lock failure takes the guard that found the lock poisoned and releases it before
// the error is handed back, so that a failed caller never blocks a later reader or writer.
//
//   std::unique_lock hold(state.mutex);
//   if (state.mutex.poisoned())
//     return std::unexpected(failure_text::lock_poisoned(hold, failure_text::kBandwidthAssignmentLock));
//   auto text = failure_text::managed_open_timeout(clock.now(), deadline);
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace relay_lib::failure_text {

inline constexpr std::string_view kStreamSendTimedOut = "send_message (uni) timed out after 5s";
inline constexpr std::string_view kManagedOpenTimedOut = "managed transport open timed out";
inline constexpr std::string_view kManagedExpired = "managed packet timestamp expired before emission";
inline constexpr std::string_view kUnsupportedLivePayload = "unsupported live payload";

// The shared states whose lock can be found poisoned, as the failure names them.
inline constexpr std::string_view kRelayIdentityLock = "relay identity lock poisoned";
inline constexpr std::string_view kRouteGraphLock = "route graph lock poisoned";
inline constexpr std::string_view kBandwidthAssignmentLock = "relay bandwidth assignment lock poisoned";

// The open of a managed packet's transport did not complete in time: timed out while `now` is
// strictly before the signed deadline, expired from the deadline on.
inline std::string managed_open_timeout(std::chrono::steady_clock::time_point now,
                                        std::chrono::steady_clock::time_point deadline) {
  return std::string(now < deadline ? kManagedOpenTimedOut : kManagedExpired);
}

// The failure of a caller that found its lock poisoned: the guard (a unique or shared lock) is
// released here, before the text is returned in place of the guarded data.
template <typename Guard>
std::string lock_poisoned(Guard& guard, std::string_view text) {
  if (guard.owns_lock()) guard.unlock();
  return std::string(text);
}

inline std::string encryption_failed(std::string_view cause) { return "Encryption failed: " + std::string(cause); }

}  // namespace relay_lib::failure_text
