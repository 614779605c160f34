// The authorization guard's watch as a callback arm of a caller's own race: for an operation whose
// waits are all callback arms (race.h), the guard costs no spawned task and no frame of its own.
// The operation checks before it starts and after it ends, and puts the watch beside each wait:
//
//   if (auto ok = check_while_valid(handle); !ok) co_return std::unexpected(ok.error());
//   for (;;) {
//     if (auto work = take_ready()) return finish(check_while_valid(handle), *work);
//     GuardRun run;
//     auto next = co_await rt::first_of(rt::Race::Fixed, rt::arm::ready(rx), while_valid(handle, run));
//     if (next.index() == 1) co_return std::unexpected(guard_error(run));
//   }
//
// Checked so, the operation answers as run_while_valid around it would: the watch ends its wait
// once the authorization is revoked, its endpoint link ended, its state broken or its deadline
// passed unextended, and the check after the step gives a revocation ready together with the
// result the last word.
//
// Include only in files that use it: it pulls in race.h.
#pragma once

#include <optional>
#include <type_traits>
#include <variant>

#include "common/rt/race.h"
#include "mesh_vpn/admission/home_authorization.h"

namespace mesh_vpn::admission::home_authorization {

// What the watch and its caller share; touched by one of them at a time (the watch while it
// runs, the caller once the race has ended).
struct GuardRun {
  Instant deadline{};
  std::optional<VpnError> ended;
  bool stopped = false;  // the caller's stop token ended it
};

// Why a watch that won its race ended the operation: the validity's error, else
// `HomeReadmissionRequired`.
VpnError guard_error(const GuardRun& run);

namespace watch_detail {

inline auto link_condition(const EndpointLink& link) {
  return common::rt::arm::when([&link] { return *link.end_waiter(); }, [&link] { return link.ended(); });
}

// The link's end as a race's arm: a wait on the link's own Notify where it has one, else its
// wait_ended() raced as a task.
class LinkArm {
 public:
  using value_type = void;
  explicit LinkArm(const EndpointLink& link) : arm_(make(link)) {}
  LinkArm(LinkArm&&) noexcept = default;

  static constexpr bool kPolls = true;
  bool poll() {
    return std::visit([](auto& a) { return a.poll(); }, arm_);
  }
  void start(common::rt::race_detail::Hook hook, const boost::asio::any_io_executor& strand) {
    std::visit([&](auto& a) { a.start(hook, strand); }, arm_);
  }
  void abort(boost::asio::cancellation_type type, bool) {
    std::visit([&](auto& a) { a.abort(type, true); }, arm_);  // the wait takes nothing
  }

 private:
  using Condition = decltype(link_condition(std::declval<const EndpointLink&>()));
  using Arm = std::variant<Condition, common::rt::race_detail::TaskArm<void>>;
  static Arm make(const EndpointLink& link) {
    if (link.end_waiter()) return Arm(std::in_place_index<0>, link_condition(link));
    return Arm(std::in_place_index<1>, link.wait_ended());
  }
  Arm arm_;
};

// The watch of a guarded operation: it evaluates, waits for the first of the sources that can
// end the guard, and ends (with its value) only when the validity has ended or the stop token
// was cancelled, with the reason in `run`. A change or an extended deadline starts a fresh
// evaluation and wait, with no coroutine: each wait is a race of callback arms completed in
// place. Only the sources a guard has are watched: a handle without an endpoint link has no
// link, a guard without a stop token no token. The sources' losers let go of their waits (none
// of them takes anything). The handle, the run and the token must outlive the race.
class WatchArm {
  using Hook = common::rt::race_detail::Hook;
  template <typename... A>
  using RaceOf = common::rt::race_detail::RaceOf<A...>;
  using CancelledArm = common::rt::race_detail::CancelledArm;
  using NotifiedArm = common::rt::race_detail::NotifiedArm;
  using ClockArm = common::rt::race_detail::ClockArm;

 public:
  using value_type = void;
  WatchArm(const HomeAuthorization& handle, GuardRun& run, const common::rt::CancellationToken* stop)
      : handle_(&handle), run_(&run), stop_(stop) {}
  WatchArm(WatchArm&& other) noexcept : handle_(other.handle_), run_(other.run_), stop_(other.stop_) {}  // unstarted
  WatchArm& operator=(WatchArm&&) = delete;

  static constexpr bool kPolls = false;
  bool poll() { return false; }
  void start(Hook hook, const boost::asio::any_io_executor& strand);
  void abort(boost::asio::cancellation_type, bool);

 private:
  const HomeAuthorizationInner& inner() const { return *handle_->inner(); }
  const EndpointLink* link() const { return handle_->binding() ? handle_->binding()->endpoint.link.get() : nullptr; }
  // One evaluation, then its wait: the change waiter is armed before it, so no change is missed.
  void evaluate();
  void wait();
  template <typename Sources>
  void begin(Sources& sources);
  // Once the sources' race has ended: the sources in their fixed order, the authorization's own
  // before the caller's stop; then a change or a deadline that moved starts anew.
  void after(bool destroyed);

  std::variant<std::monostate, RaceOf<CancelledArm, NotifiedArm, ClockArm>,
               RaceOf<CancelledArm, NotifiedArm, ClockArm, CancelledArm>,
               RaceOf<CancelledArm, LinkArm, NotifiedArm, ClockArm>,
               RaceOf<CancelledArm, LinkArm, NotifiedArm, ClockArm, CancelledArm>>
      sources_;
  const HomeAuthorization* handle_;
  GuardRun* run_;
  const common::rt::CancellationToken* stop_;
  Hook hook_;
  const boost::asio::any_io_executor* strand_ = nullptr;
  std::optional<common::rt::Notify::Waiter> change_;
  bool aborted_ = false;
};

}  // namespace watch_detail

// The watch over `handle` as an arm of the caller's race; it ends only when the validity has
// ended (its reason in `run`). `handle` and `run` must outlive the race.
inline watch_detail::WatchArm while_valid(const HomeAuthorization& handle, GuardRun& run) {
  return watch_detail::WatchArm(handle, run, nullptr);
}

}  // namespace mesh_vpn::admission::home_authorization
