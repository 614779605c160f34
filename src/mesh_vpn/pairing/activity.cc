#include "mesh_vpn/pairing/activity.h"

#include <limits>

#include "common/log.h"
#include "mesh_vpn/label.h"

namespace mesh_vpn::pairing::host::activity {

namespace {

constexpr std::string_view kTarget = "mesh_vpn::pairing::host::activity";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

bool allow_line(Limiter& limiter, common::rt::Clock::Instant now) {
  // A clock read earlier than the window's start counts as no time passed.
  const bool within = limiter.started && (now < limiter.window_start || now - limiter.window_start < kWindow);
  if (within) {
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
  limiter.started = true;
  limiter.allowed = 1;
  limiter.suppressed = 0;
  return true;
}

void Log::record(std::string_view client, const Activity& activity) {
  {
    std::lock_guard hold(mutex_);
    if (!allow_line(limiter_, clock_->now())) return;
  }
  const std::string label = label::abbreviate_label(client);
  std::visit(Overloaded{
                 [&](const Arrived&) { common::log::debug(kTarget, "Home pairing request arrived", {{"client", label}}); },
                 [&](const Dropped& dropped) {
                   common::log::info(kTarget, "Home pairing request dropped",
                                     {{"client", label}, {"reason", dropped.reason}});
                 },
                 [&](const Answered&) { common::log::debug(kTarget, "Home pairing request answered", {{"client", label}}); },
                 [&](const AnswerFailed& failed) {
                   common::log::warn(kTarget, "Home pairing answer could not be sent",
                                     {{"client", label}, {"error", failed.error}});
                 },
             },
             activity);
}

}  // namespace mesh_vpn::pairing::host::activity
