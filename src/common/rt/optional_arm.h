// An arm of a race that may be absent: the arm when there is one, else a wait that never ends
// (an optional deadline, an optional channel, an optional task). An absent arm takes nothing and
// counts as never started, so a race keeps its arms, and their declared order, whatever is
// present, and still ends when its present arms end with their context going down. A race needs
// one present arm.
//
//   auto due = deadline ? std::optional(rt::arm::timer(*clock, *deadline)) : std::nullopt;
//   auto next = co_await rt::first_of(rt::Race::Fixed, rt::arm::cancelled(token), rt::arm::ready(rx),
//                                     rt::arm::optional(std::move(due)));
//
// Include only in files that use it: it pulls in the race.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_type.hpp>

#include "common/rt/race.h"

namespace common::rt {

namespace race_detail {

template <typename A>
class OptionalArm {
 public:
  using value_type = typename A::value_type;
  explicit OptionalArm(std::optional<A> arm) : arm_(std::move(arm)) {}
  OptionalArm(OptionalArm&& other) noexcept : arm_(std::move(other.arm_)) {}

  static constexpr bool kPolls = A::kPolls;
  bool poll() { return arm_ && arm_->poll(); }
  void start(Hook hook, const boost::asio::any_io_executor& strand) {
    if (arm_) {
      arm_->start(hook, strand);
      return;
    }
    hook.absent();
  }
  // Asked only of a present arm: an absent one never runs.
  void abort(boost::asio::cancellation_type type, bool drops) { arm_->abort(type, drops); }
  Value<value_type> take() { return arm_->take(); }

 private:
  std::optional<A> arm_;
};

}  // namespace race_detail

namespace arm {

// `a` as an arm when there is one (a callback arm, or an awaitable raced as a task), else a wait
// that never ends.
template <typename A>
race_detail::OptionalArm<race_detail::ArmOf<A>> optional(std::optional<A> a) {
  using Arm = race_detail::ArmOf<A>;
  if (!a) return race_detail::OptionalArm<Arm>(std::nullopt);
  return race_detail::OptionalArm<Arm>(std::optional<Arm>(race_detail::as_arm(std::move(*a))));
}

}  // namespace arm

}  // namespace common::rt
