/*
 * Keeps one userspace stack per admitted device and moves packets in and out of it. Preparing a
 * session builds the stack, spawns its workers and registers it under its session id; committing
 * then checks that this session is still registered and running. Ingress finds the session by id
 * and writes into its sink, at once if possible, otherwise by an awaited remainder. Egress packets
 * share one queue and are checked against the registry again as they leave. Retirement and
 * shutdown take sessions out under the registry lock but revoke, cancel and join them after
 * releasing it. Ownership is decided by comparing authorization record pointers.
 */
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"

#include <algorithm>
#include <atomic>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/rt/deadline.h"
#include "common/rt/task_set.h"
#include "ipstack_bridge/stack/build.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {

using common::ip_network::IpNetwork;

// Copies field by field from a const source, so both sorts below reorder the copy alone and leave
// the host's configuration as it was.
HomeForwarderPolicy copy_home_policy(const config::HostHomePolicy& policy) {
  HomeForwarderPolicy copy;
  copy.display_name = policy.display_name;
  copy.selected_interface = policy.selected_interface;
  copy.approved_networks = policy.approved_networks;
  // An IPv4 address sorts before every IPv6 one.
  std::sort(copy.approved_networks.begin(), copy.approved_networks.end(), [](const IpNetwork& a, const IpNetwork& b) {
    return std::tie(a.address, a.prefix_length) < std::tie(b.address, b.prefix_length);
  });
  copy.strict_resolver = policy.strict_resolver;
  copy.generation = policy.generation;
  copy.allow_home_internet = policy.allow_home_internet;
  copy.loopback_resolver_explicitly_accepted = policy.loopback_resolver_explicitly_accepted;
  // Derived from the networks copied above, so this line has to follow that copy; on an empty copy
  // the ranges would not match approved_networks.
  copy.approved_ranges = addresses::address_ranges_from_networks(copy.approved_networks);
  // The order of a range table: family, then first address.
  std::sort(copy.approved_ranges.begin(), copy.approved_ranges.end(),
            [](const addresses::AddressRange& a, const addresses::AddressRange& b) {
              return std::tie(a.ipv6, a.first, a.last) < std::tie(b.ipv6, b.first, b.last);
            });
  return copy;
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder

// ---- the registry --------------------------------------------------------------------------


namespace mesh_vpn::userspace_gateway::home_forwarder {

namespace asio = boost::asio;

// Pairs the set that owns a session's worker task with a flag that says whether the task is over.
// The flag lets running() answer without waiting, while join() waits on the set.
struct HomeTaskEnd {
  explicit HomeTaskEnd(asio::any_io_executor executor) : set(std::move(executor)) {}
  common::rt::TaskSet<void> set;
  // The flag has its own shared pointer so that the running coroutine can hold it without holding
  // this struct. Holding the struct would make the task own the set that owns the task.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

namespace {

VpnError unavailable() { return VpnError::state("Home forwarder state is unavailable"); }

// What a session holds of the device's share of the budget: its stack reservation and its lease.
struct DeviceHold {
  std::shared_ptr<void> stack_reservation;
  // Members are destroyed in reverse order, so this lease reference is let go before the stack
  // reservation.
  std::shared_ptr<ipstack_bridge::tcp::socket_pool::TcpPoolLease> lease;
};

// Sets the flag from its destructor, so a normal return, an exception and the destruction of a
// suspended frame all count as the end. The release store pairs with the acquire load in
// running().
struct EndMark {
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndMark() { ended->store(true, std::memory_order_release); }
};

// Both parameters are taken by value because the frame outlives the call that spawns it. The mark
// is a local of this frame, so the flag turns true only after the body has finished or been
// abandoned.
asio::awaitable<void> marked(asio::awaitable<void> body, std::shared_ptr<std::atomic<bool>> ended) {
  EndMark mark{std::move(ended)};
  co_await std::move(body);
}

}  // namespace

HomeForwarderSession::HomeForwarderSession(LeaseHandle lease, HomeAuthorization authorization,
                                           common::rt::CancellationToken cancel, std::shared_ptr<void> reservation,
                                           ipstack_bridge::stack::PacketSink sink, std::shared_ptr<HomeTaskEnd> task)
    : lease_(std::move(lease)),
      authorization_(std::move(authorization)),
      cancel_(std::move(cancel)),
      reservation_(std::move(reservation)),
      sink_(std::move(sink)),
      task_(std::move(task)) {}

// The permit is a local and lives until the coroutine returns, so a second writer cannot slip in
// between taking the packet and the end of its send. The span is read only after the turn is won,
// so the caller must keep its bytes alive across that wait.
asio::awaitable<common::Result<void, VpnError>> HomeForwarderSession::write_ingress(std::span<const std::uint8_t> packet) {
  auto permit = co_await sink_lock_.acquire();
  if (!permit) co_return std::unexpected(VpnError::state("Home stack ingress failed: stack input closed"));
  auto copy = sink_.take(packet);
  auto sent = co_await sink_.send(std::move(copy));
  if (!sent) co_return std::unexpected(VpnError::state("Home stack ingress failed: " + sent.error().text()));
  co_return common::Result<void, VpnError>{};
}

// Takes the permit by value, so the turn won in write_ingress_now moves into this frame and no
// other writer touches the sink while the earlier packet is still pending.
asio::awaitable<common::Result<void, VpnError>> HomeForwarderSession::flush_ingress(common::rt::Semaphore::Permit permit) {
  auto flushed = co_await sink_.flush();
  // The turn is given up before the result is looked at, so a failed flush frees the next writer
  // just as a successful one does.
  permit.release();
  if (!flushed) co_return std::unexpected(VpnError::state("Home stack ingress failed: " + flushed.error().text()));
  co_return common::Result<void, VpnError>{};
}

asio::awaitable<common::Result<void, VpnError>> HomeForwarderSession::write_ingress_guarded(
    const HomeAuthorization& authorization, std::span<const std::uint8_t> packet) {
  // Alternative 0 is a final answer, success or error; alternative 1 means that a wait is needed.
  // The references are used again in the second case, so the authorization and the packet bytes
  // must outlive the whole await.
  auto step = write_ingress_now(authorization, packet);
  if (auto* done = std::get_if<0>(&step)) co_return std::move(*done);
  auto finishing = finish_ingress(authorization, packet, std::move(std::get<1>(step)));
  co_return co_await std::move(finishing);
}

std::variant<common::Result<void, VpnError>, HomeForwarderSession::IngressWait> HomeForwarderSession::write_ingress_now(
    const HomeAuthorization& authorization, std::span<const std::uint8_t> packet) {
  namespace auth = admission::home_authorization;
  // Checked before the sink is touched, so a packet under an authorization that is no longer valid
  // changes nothing in the stack.
  if (auto valid = auth::check_while_valid(authorization); !valid) return valid;
  auto permit = sink_lock_.try_acquire();
  if (!permit || sink_.has_pending()) return IngressWait{};  // nothing taken: the whole write waits
  // The optional has three states from here on: a success, an error, or empty for "would have to
  // wait". It starts filled with the outcome of start_send.
  std::optional<common::Result<void, common::IoError>> written = sink_.start_send(sink_.take(packet));
  // The flush is tried only after a successful start. A failed start keeps its error in the
  // variable, skips the flush and is reported below; an empty result can therefore come only from
  // poll_flush.
  if (*written) written = sink_.poll_flush();
  // The stack's queue is full: the wait for room runs under the guard, in the writer's turn.
  if (!written) return IngressWait{.flush = std::move(*permit)};
  // The turn ends here, before the second check, as nothing below uses the sink again.
  permit.reset();
  // This verdict comes before the write's own result: if the authorization ended meanwhile, the
  // caller gets that error even when the packet went in or the write itself failed.
  if (auto valid = auth::check_while_valid(authorization); !valid) return valid;
  if (!*written) return std::unexpected(VpnError::state("Home stack ingress failed: " + written->error().text()));
  return common::Result<void, VpnError>{};
}

asio::awaitable<common::Result<void, VpnError>> HomeForwarderSession::finish_ingress(const HomeAuthorization& authorization,
                                                                                    std::span<const std::uint8_t> packet,
                                                                                    IngressWait wait) {
  namespace auth = admission::home_authorization;
  // An empty flush means the sink has not seen this packet, so the write starts from the
  // beginning. With a permit present the packet is already in the sink, and writing it again would
  // deliver it twice.
  if (!wait.flush) co_return co_await auth::run_while_valid<void>(authorization, write_ingress(packet));
  auto flushing = flush_ingress(std::move(*wait.flush));
  co_return co_await auth::run_while_valid<void>(authorization, std::move(flushing));
}

// False has two causes: the workers have ended, or join() has already taken the task, even if that
// join is still waiting.
common::Result<bool, VpnError> HomeForwarderSession::running() const {
  common::PoisonGuard guard(task_mutex_);
  if (guard.poisoned()) return std::unexpected(unavailable());
  return task_ && !task_->ended->load(std::memory_order_acquire);
}

// Moves the task out under the mutex and waits after the mutex is released, so no lock is held
// across a suspension. A second caller finds nothing left and returns success at once, possibly
// before the first caller's wait is over.
asio::awaitable<common::Result<void, VpnError>> HomeForwarderSession::join(bool ignore_poison) {
  std::shared_ptr<HomeTaskEnd> task;
  {
    common::PoisonGuard guard(task_mutex_);
    // Returns before the move, so the task stays in place and a later call with ignore_poison can
    // still take it.
    if (guard.poisoned() && !ignore_poison) co_return std::unexpected(unavailable());
    task = std::move(task_);
  }
  if (!task) co_return common::Result<void, VpnError>{};
  auto ended = co_await task->set.join_next();
  // Only an outcome that holds an error is a failure; no outcome at all counts as a normal end.
  if (ended && !*ended) co_return std::unexpected(VpnError::state("Home forwarder join failed: " + ended->error().text()));
  co_return common::Result<void, VpnError>{};
}

// Delegates so that the channel is made once as a pair and its two ends can then be moved into two
// separate members.
HomeForwarder::HomeForwarder(asio::any_io_executor executor, std::uint16_t mtu,
                             std::shared_ptr<home_budget::HomeBudget> budget, common::rt::CancellationToken cancel)
    : HomeForwarder(std::move(executor), mtu, std::move(budget), std::move(cancel),
                    common::rt::bounded_channel<HomeEgressPacket>(kHomeEgressQueue)) {}

// Members are initialized in the order the class declares them, so cancel_ must stay declared
// before lifetime_, which is made as its child. The child is taken from the member because the
// parameter has been moved from by then.
HomeForwarder::HomeForwarder(asio::any_io_executor executor, std::uint16_t mtu,
                             std::shared_ptr<home_budget::HomeBudget> budget, common::rt::CancellationToken cancel,
                             std::pair<common::rt::BoundedSender<HomeEgressPacket>, common::rt::Receiver<HomeEgressPacket>> queue)
    : executor_(std::move(executor)),
      budget_(std::move(budget)),
      egress_tx_(std::move(queue.first)),
      cancel_(std::move(cancel)),
      egress_rx_(std::move(queue.second)),
      lifetime_(cancel_.child()),
      mtu_(mtu) {}

// Ends the wait in wake_on_cancel, which would otherwise stay suspended until the run's own token
// is cancelled. Sessions are neither cancelled nor joined here; that is the work of shutdown().
HomeForwarder::~HomeForwarder() { lifetime_.cancel(); }

std::shared_ptr<HomeForwarder> HomeForwarder::create(asio::any_io_executor executor, std::uint16_t mtu,
                                                     std::shared_ptr<home_budget::HomeBudget> budget,
                                                     common::rt::CancellationToken cancel,
                                                     std::shared_ptr<common::rt::Clock> stack_clock) {
  // The constructor is private, which rules out make_shared. Shared ownership is required, because
  // watch_cancellation calls weak_from_this().
  auto forwarder =
      std::shared_ptr<HomeForwarder>(new HomeForwarder(std::move(executor), mtu, std::move(budget), std::move(cancel)));
  forwarder->stack_clock_ = std::move(stack_clock);
  return forwarder;
}

std::size_t HomeForwarder::session_count() const {
  // A plain lock that does not ask about poison, so the count is still given when find() would
  // refuse.
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

// Three outcomes: an error when the registry is poisoned, a null pointer when the id is not
// registered, or the session. The returned pointer shares ownership, so the session survives a
// retirement that erases it after the lock is released.
common::Result<std::shared_ptr<HomeForwarderSession>, VpnError> HomeForwarder::find(const HomeSessionId& id) const {
  common::PoisonGuard guard(sessions_mutex_);
  if (guard.poisoned()) return std::unexpected(unavailable());
  auto found = sessions_.find(id.bytes());
  if (found == sessions_.end()) return std::shared_ptr<HomeForwarderSession>{};
  return found->second;
}

asio::awaitable<common::Result<HomeSessionKey, VpnError>> HomeForwarder::prepare_session(
    home_budget::HomeDeviceReservation device, LeaseHandle lease, HomeForwardingContext context) {
  if (!lease || !lease->home || !lease->home->authorization())
    co_return std::unexpected(VpnError::state("Home lease has no authorization"));
  const auto inner = lease->home->authorization();
  HomeAuthorization authorization(inner);
  const HomeSessionId id = inner->grant().session_id;
  const AdmittedHomePolicy& policy = inner->grant().route_set;
  // Checked before the reservation is moved and before anything is built, so a mismatch leaves no
  // stack or task behind.
  if (context.dns.kind != policy.dns_kind)
    co_return std::unexpected(VpnError::security("Home lease forwarding context is inconsistent"));

  // The lease is copied here and moved into the hold further down, while the reservation is moved
  // at once. stack_setup then takes the reservation out of this record.
  HomeDeviceRecord record{.tcp_lease = device.lease,
                          .mtu = mtu_,
                          .stack_reservation = std::make_shared<home_budget::HomeReservation>(std::move(device.reservation))};
  auto setup = stack_setup(record);
  if (!setup) co_return std::unexpected(std::move(setup.error()));
  if (policy.dns_kind != HomeDnsPolicy::CurrentNetwork) {
    if (!context.interface_scope) co_return std::unexpected(VpnError::state("Home lease has no selected interface"));
    // The scope is stored on the authorization record itself, so it is not undone if a later step
    // of this preparation fails.
    if (auto set = inner->set_mdns_scope(std::move(*context.interface_scope)); !set)
      co_return std::unexpected(std::move(set.error()));
  }
  setup->options.clock = stack_clock_;
  auto built = ipstack_bridge::stack::build(std::move(setup->options));
  if (!built) co_return std::unexpected(VpnError::state("cannot create Home userspace IP stack: " + built.error().text()));
  if (!built->tcp) co_return std::unexpected(VpnError::state("Home TCP/IP stack runner is unavailable"));
  if (!built->udp) co_return std::unexpected(VpnError::state("Home UDP forwarding is unavailable"));
  // The two halves part here: the sink stays with the session for packets from the device, and the
  // stream goes to the workers.
  auto [sink, stream] = std::move(built->stack).split();

  // A child of the run's token: cancelling the run reaches every session, while cancelling this
  // one leaves the others running.
  auto session_token = cancel_.child();
  // Owned by the session rather than by the workers, so this part of the device's budget is held
  // until the last session pointer is gone, even if the task ended earlier.
  auto hold = std::make_shared<DeviceHold>(DeviceHold{std::move(setup->stack_reservation), std::move(device.lease)});
  auto task = std::make_shared<HomeTaskEnd>(executor_);
  stack::WorkerInputs inputs{.udp = std::move(*built->udp),
                             .listener = std::move(built->tcp->listener),
                             .runner = std::move(built->tcp->runner),
                             .stream = std::move(stream),
                             .authorization = authorization,
                             .budget = budget_,
                             .share = std::make_shared<home_budget::HomeDeviceShare>(),
                             .egress = egress_tx_,
                             .session = session_token,
                             .dns = context.dns,
                             .mdns = context.mdns,
                             .tunnel_ipv6 = lease->tunnel_ipv6,
                             .tunnel_ipv4 = lease->tunnel_ipv4,
                             .mtu = mtu_};
  // The workers start before the session is registered. Any egress they queue in that gap finds no
  // matching session if it is read then, and next_egress drops it.
  task->set.spawn(marked(stack::run(std::move(inputs)), task->ended));
  auto session = std::make_shared<HomeForwarderSession>(lease, authorization, session_token, hold, std::move(sink), task);

  bool retired = false;
  {
    common::PoisonGuard guard(sessions_mutex_);
    // A broken registry: the session goes, its task ends with the authorization or the run.
    if (guard.poisoned()) co_return std::unexpected(unavailable());
    // A retirement cancels the revocation before it looks for the session: one that has looked
    // already would never find this one, which would keep the device's share until the run ends.
    retired = inner->revocation().is_cancelled();
    if (!retired) {
      // try_emplace leaves an existing entry alone, so a second preparation with the same id
      // cannot displace the first; it falls through and tears down its own stack.
      auto [at, inserted] = sessions_.try_emplace(id.bytes(), session);
      (void)at;
      if (inserted) co_return HomeSessionKey{.authorization = authorization, .session_id = id};
    }
  }
  // The registered session stays untouched; this one's outcome is of no interest.
  session_token.cancel();
  (void)co_await session->join();
  // Reached only after this session's task has been joined. A revoked authorization is reported as
  // needing readmission, and only otherwise is the cause a duplicate id.
  if (retired) co_return std::unexpected(VpnError::home_readmission_required());
  co_return std::unexpected(VpnError::state("Home forwarder session was prepared twice"));
}

common::Result<void, VpnError> HomeForwarder::commit_session(const HomeAuthorization& authorization,
                                                             const HomeSessionId& id) {
  common::PoisonGuard guard(sessions_mutex_);
  if (guard.poisoned()) return std::unexpected(unavailable());
  auto found = sessions_.find(id.bytes());
  if (found == sessions_.end()) return std::unexpected(VpnError::state("prepared Home forwarder is missing"));
  // Compares record pointers, so a new authorization with equal contents is still refused.
  if (found->second->authorization().inner() != authorization.inner())
    return std::unexpected(VpnError::security("prepared Home forwarder authorization changed"));
  // Takes the session's task mutex while the registry lock is held. Code that needs both must take
  // them in this order, or the two could deadlock.
  auto running = found->second->running();
  if (!running) return std::unexpected(std::move(running.error()));
  if (!*running) return std::unexpected(VpnError::state("prepared Home forwarder stopped before commit"));
  return {};
}

// Once the entry is erased, a failed join does not put it back: the caller gets the error, and the
// session is no longer registered.
asio::awaitable<common::Result<HomeSessionId, VpnError>> HomeForwarder::retire_session(const LeaseHandle& lease) {
  if (!lease || !lease->home) co_return std::unexpected(VpnError::state("Home lease has no session"));
  const auto inner = lease->home->authorization();
  if (!inner) co_return std::unexpected(VpnError::state("Home lease has no authorization"));
  const HomeSessionId id = inner->grant().session_id;
  std::shared_ptr<HomeForwarderSession> removed;
  {
    common::PoisonGuard guard(sessions_mutex_);
    if (guard.poisoned()) co_return std::unexpected(unavailable());
    auto found = sessions_.find(id.bytes());
    // Must come before the cancellation below: a lease whose record does not match the registered
    // one is turned away with neither authorization revoked.
    if (found != sessions_.end() && found->second->authorization().inner() != inner)
      co_return std::unexpected(VpnError::security("Home retirement authorization changed"));
    // Under the lock, so that a preparation of this authorization either registered its session
    // before (found here) or sees the revocation and registers nothing.
    inner->revocation().cancel();
    if (found != sessions_.end()) {
      removed = std::move(found->second);
      sessions_.erase(found);
    }
  }
  // Awaited after the registry lock is released, since it can suspend and other devices' lookups
  // need that lock. The local pointer keeps the session alive until its join is done.
  co_await inner->revoke();
  if (removed) {
    removed->cancel().cancel();
    auto joined = co_await removed->join();
    if (!joined) co_return std::unexpected(std::move(joined.error()));
  }
  co_return id;
}

asio::awaitable<common::Result<HomeEgressPacket, VpnError>> HomeForwarder::next_egress() {
  for (;;) {
    auto received = co_await receive_egress();
    if (!received) co_return std::unexpected(std::move(received.error()));
    // A copy of the pointer, not a reference, as the packet that holds the original is moved out
    // on success.
    const std::shared_ptr<admission::home_authorization::HomeAuthorizationInner> inner = received->authorization.inner();
    // Stale packets are dropped one at a time: if a retired device left three in the queue, three
    // passes discard them and the fourth returns the next device's packet or waits.
    if (inner->revocation().is_cancelled()) continue;
    auto session = find(inner->grant().session_id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    // Finding the id is not enough, since a newer session may be registered under it. A missing
    // session or another record falls through to the next pass, which drops the packet.
    if (*session && (*session)->authorization().inner() == inner) co_return std::move(received);
  }
}

std::optional<common::Result<HomeEgressPacket, VpnError>> HomeForwarder::try_next_egress(bool after_wait) {
  auto permit = egress_lock_.try_acquire();
  // Nullopt also covers the case where another call has the turn, so it does not prove that the
  // queue is empty.
  if (!permit) return std::nullopt;
  auto cancelled = [] { return std::unexpected(VpnError::state("Home forwarder was cancelled")); };
  // receive_egress's looks and next_egress's filter, in their order: a first look reads the
  // cancellation before the queue; a look after a wait takes a packet that came with it first.
  bool packet_first = after_wait;
  for (;;) {
    // The exemption holds for the first pass only. If the first packet after a wait turns out
    // stale, the next pass reads the cancellation before it takes another.
    if (!packet_first && cancel_.is_cancelled()) return cancelled();
    packet_first = false;
    auto queued = egress_rx_.try_receive();
    if (!queued) {
      if (cancel_.is_cancelled()) return cancelled();
      if (egress_rx_.drained()) return std::unexpected(VpnError::state("Home egress queue closed"));
      // The caller waits: the cancellation must reach its wait as it reaches receive_egress's.
      watch_cancellation();
      return std::nullopt;
    }
    const auto inner = queued->authorization.inner();
    // An item without a record is the wake-up queued by wake_on_cancel, not a packet. It has to be
    // caught before inner is dereferenced below.
    if (!inner) return cancelled();
    if (inner->revocation().is_cancelled()) continue;
    auto session = find(inner->grant().session_id);
    if (!session) return std::unexpected(std::move(session.error()));
    if (*session && (*session)->authorization().inner() == inner) return std::move(*queued);
  }
}

asio::awaitable<common::Result<HomeEgressPacket, VpnError>> HomeForwarder::receive_egress() {
  // The turn is tried without suspending first and awaited only when taken. The permit lasts until
  // this coroutine returns, so a call waiting for a packet keeps other readers out of the queue.
  auto permit = egress_lock_.try_acquire();
  if (!permit) {
    auto waited = co_await egress_lock_.acquire();
    if (!waited) co_return std::unexpected(VpnError::state("Home egress queue closed"));
    permit.emplace(std::move(*waited));
  }
  auto cancelled = [] { return std::unexpected(VpnError::state("Home forwarder was cancelled")); };
  if (cancel_.is_cancelled()) co_return cancelled();
  // A packet already queued is taken at once, with no wait registered.
  if (auto queued = egress_rx_.try_receive()) {
    if (!queued->authorization.inner()) co_return cancelled();
    co_return std::move(*queued);
  }
  watch_cancellation();
  for (;;) {
    // Registered before the queue is looked at: a packet, or the cancellation's wake-up, that
    // comes after the look still ends the wait. One wait, so no race is spawned per packet.
    auto waiter = egress_rx_.item_waiter();
    // A packet queued at the same moment as the cancellation is taken, not dropped; the next
    // call reads the cancellation.
    if (auto queued = egress_rx_.try_receive()) {
      if (!queued->authorization.inner()) co_return cancelled();
      co_return std::move(*queued);
    }
    if (cancel_.is_cancelled()) co_return cancelled();
    // Looked at after the queue and the cancellation, so remaining packets are delivered first and
    // a cancelled run is reported as cancelled rather than closed.
    if (egress_rx_.drained()) co_return std::unexpected(VpnError::state("Home egress queue closed"));
    // Waking up proves nothing by itself; the loop registers a new waiter and looks again.
    co_await waiter.wait();
  }
}

void HomeForwarder::watch_cancellation() {
  // The flag is a plain bool, so callers must hold the egress turn, as both of them do. One watch
  // is enough because it waits for a single cancellation.
  if (cancel_watched_) return;
  cancel_watched_ = true;
  // Only a weak pointer goes into the detached task; a strong one would keep the forwarder alive
  // until the run is cancelled, and its destructor could not end the watch.
  asio::co_spawn(executor_, wake_on_cancel(weak_from_this(), lifetime_), asio::detached);
}

// The forwarder's cancellation reaches a waiting receive through the queue's own wake-up: an
// item without an authorization, which only the receive sees. When the queue is full the item is
// not needed: a receive that waited has been woken by the packets that filled it.
asio::awaitable<void> HomeForwarder::wake_on_cancel(std::weak_ptr<HomeForwarder> weak,
                                                    common::rt::CancellationToken lifetime) {
  co_await lifetime.cancelled();
  // The token fires for the run's cancellation and for the destructor alike; whether the weak
  // pointer can still be locked tells the two apart.
  auto forwarder = weak.lock();
  if (!forwarder) co_return;  // the forwarder went, and its receives with it
  HomeEgressPacket wake{.packet = {}, .authorization = HomeAuthorization(nullptr)};
  (void)forwarder->egress_tx_.try_send(std::move(wake));
}

asio::awaitable<common::Result<void, VpnError>> HomeForwarder::shutdown() {
  std::vector<std::shared_ptr<HomeForwarderSession>> all;
  {
    // Poison is not asked about here, so a broken registry can still be emptied and its sessions
    // stopped.
    std::lock_guard lock(sessions_mutex_);
    for (auto& [id, session] : sessions_) all.push_back(std::move(session));
    sessions_.clear();
  }
  // Every session is cancelled before any is awaited, so they wind down side by side. Cancelling
  // and joining in one loop would leave the last device running until all earlier ones had ended.
  for (const auto& session : all) {
    session->authorization().inner()->revocation().cancel();
    session->cancel().cancel();
  }
  std::optional<VpnError> first;
  for (const auto& session : all) {
    co_await session->authorization().inner()->revoke();
    auto joined = co_await session->join(/*ignore_poison=*/true);
    // A failure is noted but does not leave the loop, so the remaining sessions are still revoked
    // and joined; later errors are discarded.
    if (!joined && !first) first = std::move(joined.error());
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return common::Result<void, VpnError>{};
}

asio::awaitable<common::Result<void, VpnError>> HomeForwarder::check_packet_source(
    const HomeAuthorization& authorization, std::span<const std::uint8_t> packet) {
  auto step = check_packet_source_now(authorization, packet);
  if (auto* done = std::get_if<0>(&step)) co_return std::move(*done);
  auto finishing = finish_packet_source(authorization, packet, std::move(std::get<1>(step)));
  co_return co_await std::move(finishing);
}

std::variant<common::Result<void, VpnError>, HomeForwarder::SourceWait> HomeForwarder::check_packet_source_now(
    const HomeAuthorization& authorization, std::span<const std::uint8_t> packet) {
  // The limit itself passes: 65,575 bytes go on to the inspection, 65,576 are refused before any
  // header is read.
  if (packet.size() > kHomeFrameLimit)
    return std::unexpected(VpnError::packet("Home frame length " + std::to_string(packet.size()) + " exceeds " +
                                            std::to_string(kHomeFrameLimit)));
  auto inspected = admission::inspection::inspect_tunnel_packet(packet, mtu_);
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  const auto& inner = authorization.inner();
  const auto& grant = inner->grant();
  const auto& source = inspected->source;
  // The packet's own IP version picks the address to compare, so an IPv6 source is checked against
  // the granted IPv6 address only, and an IPv4 source against the IPv4 one.
  const bool owned = source.is_v4() ? source.to_v4().to_bytes() == grant.tunnel_ipv4
                                    : source.to_v6().to_bytes() == grant.tunnel_ipv6;
  if (!owned) return std::unexpected(VpnError::security("Home packet source does not match its authorization"));
  auto session = find(grant.session_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) return std::unexpected(VpnError::security("Home forwarder is not current"));
  // The id matched, but the session may belong to a newer record. Without this check a packet
  // under an old authorization would enter the new session's stack.
  if ((*session)->authorization().inner() != inner)
    return std::unexpected(VpnError::security("Home packet authorization does not own its stack"));
  auto written = (*session)->write_ingress_now(authorization, packet);
  if (auto* done = std::get_if<0>(&written)) return std::move(*done);
  // The session pointer travels with the remainder, so a retirement during the wait cannot destroy
  // the sink and semaphore that the remainder still uses.
  return SourceWait{.session = std::move(*session), .ingress = std::move(std::get<1>(written))};
}

asio::awaitable<common::Result<void, VpnError>> HomeForwarder::finish_packet_source(const HomeAuthorization& authorization,
                                                                                   std::span<const std::uint8_t> packet,
                                                                                   SourceWait wait) {
  // Moved into a local declared before the awaitable, so it is destroyed after it: finish_ingress
  // runs on this session and may hold a permit of its semaphore. The function is static and does
  // not need the forwarder to stay alive.
  auto session = std::move(wait.session);
  auto finishing = session->finish_ingress(authorization, packet, std::move(wait.ingress));
  co_return co_await std::move(finishing);
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
