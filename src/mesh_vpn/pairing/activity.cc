/*
 * Turns pairing activities into log lines under one shared budget. Log::record asks admit for a
 * place while holding the mutex, then either writes the activity's INFO line or a DEBUG line that
 * the budget does not count. The free record function forwards to the log owned by a pairing host.
 */
#include "mesh_vpn/pairing/activity.h"

#include <limits>

#include "common/log.h"
#include "mesh_vpn/label.h"
#include "mesh_vpn/pairing/host.h"

namespace mesh_vpn::pairing::host::activity {

namespace {

constexpr std::string_view kTarget = "mesh_vpn::pairing::host::activity";

// Merges the lambdas into one overload set for std::visit; an Activity alternative without a
// matching lambda fails to compile.
template <class... F>
struct ActivityVisitor : F... {
  using F::operator()...;
};

}  // namespace

// Takes no lock itself, so callers sharing a limiter must serialize. With 40 lines in one window,
// 32 pass and 8 are counted; the first line at 60 s or later reports the 8 and opens the next
// window.
bool admit(Limiter& limiter, common::rt::Clock::Instant now) {
  if (now < limiter.window_start || now - limiter.window_start < kWindow) {
    if (limiter.allowed >= kLinesPerWindow) {
      if (limiter.suppressed < std::numeric_limits<std::uint32_t>::max()) ++limiter.suppressed;
      return false;
    }
    ++limiter.allowed;
    return true;
  }
  if (limiter.suppressed != 0)
    common::log::info(kTarget, "Home pairing activity lines were suppressed",
                      {{"suppressed", limiter.suppressed}, {"window_seconds", kWindow.count()}});
  limiter.window_start = now;
  // The line that opens the window uses up one of its places.
  limiter.allowed = 1;
  limiter.suppressed = 0;
  return true;
}

void Log::record(std::string_view client, const Activity& activity) {
  const std::string label = label::abbreviate_label(client);
  bool admitted = false;
  {
    // The summary of the window before is written under the lock, so that it comes first.
    std::lock_guard hold(mutex_);
    admitted = admit(limiter_, clock_->now());
  }
  if (!admitted) {
    common::log::debug(kTarget, "Home pairing activity line suppressed", {{"client", label}});
    return;
  }
  // Written after the lock is released, so lines of concurrent callers may appear in either order.
  std::visit(ActivityVisitor{
                 [&](const Arrived&) { common::log::info(kTarget, "Home pairing request arrived", {{"client", label}}); },
                 [&](const Dropped& dropped) {
                   common::log::info(kTarget, "Home pairing request dropped", {{"client", label}, {"reason", dropped.reason}});
                 },
                 [&](const Answered& answered) {
                   common::log::info(kTarget, "Home pairing request answered",
                                     {{"client", label}, {"request", answered.request}, {"answer", answered.answer}});
                 },
                 [&](const Refused& refused) {
                   common::log::info(kTarget, "Home pairing request refused", {{"client", label}, {"error", refused.error}});
                 },
                 [&](const AnswerFailed& failed) {
                   common::log::info(kTarget, "Home pairing answer could not be sent",
                                     {{"client", label}, {"error", failed.error}});
                 },
             },
             activity);
}

void record(PairingHost& host, std::string_view client, const Activity& activity) { host.activity.record(client, activity); }

}  // namespace mesh_vpn::pairing::host::activity
