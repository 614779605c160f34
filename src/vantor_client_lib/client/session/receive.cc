#include "vantor_client_lib/client/session/receive.h"

#include <algorithm>
#include <chrono>

#include "common/rt/select.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/signed_timestamp.h"
#include "relay_lib/telemetry/packet_path.h"

namespace vantor_client_lib::client::session::receive {
namespace {

namespace asio = boost::asio;
namespace rt = common::rt;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace metrics = relay_lib::metrics;
namespace packet_path = relay_lib::telemetry::packet_path;
using Failed = std::unexpected<std::string>;

// Completes with the first signal to fire, looked at in the fixed order after every wake-up.
asio::awaitable<Stop> wait_for_stop(const DownloadDelivery& d) {
  for (;;) {
    auto waiter = d.stops->wake().waiter();
    if (auto stop = d.stops->first_stop()) co_return *stop;
    co_await waiter.wait();
  }
}

// The work raced against the stop signals, which win when both are ready; a signal that has
// already fired keeps the work from starting at all.
template <typename T>
asio::awaitable<std::variant<Stop, T>> race_stops(const DownloadDelivery& d, asio::awaitable<T> work) {
  if (auto stop = d.stops->first_stop()) co_return *stop;
  auto first = co_await rt::select_biased(wait_for_stop(d), std::move(work));
  if (first.index() == 0) co_return std::get<0>(first);
  co_return std::move(std::get<1>(first));
}

// The work, or none once `deadline` passed first; the work is looked at first.
template <typename T>
asio::awaitable<std::optional<T>> until_deadline(rt::Clock& clock, rt::Clock::Instant deadline, asio::awaitable<T> work) {
  auto first = co_await rt::select_biased(std::move(work), clock.sleep_until(deadline));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// For reads during the call only: the clock is held by the caller, and a capture of one pointer
// fits in the function without a heap block.
relay_lib::signed_timestamp::Clocks clocks_of(const std::shared_ptr<rt::Clock>& clock) {
  return {.monotonic = [raw = clock.get()] { return common::Instant(raw->now()); }};
}

// The end of an admitted delivery: the commit, unless the session ran out meanwhile.
DeliveryResult commit(OpenedSessionPacket& packet, common::Instant admission_deadline, const std::shared_ptr<rt::Clock>& clock) {
  if (common::Instant(clock->now()) >= admission_deadline)
    return Failed("authenticated session expired before download delivery");
  auto committed = sa::commit_live_frame(std::move(packet.payload), packet.session, packet.sequence,
                                         [raw = clock.get()] { return common::Instant(raw->now()); });
  if (!committed) return Failed(committed.error().text());
  // The packet gives its payload and sender to the delivery.
  return DeliveredPayload{
      .sender = std::move(packet.sender), .payload = std::move(*committed), .valid_until = admission_deadline};
}

// The earlier of the packet's expiry and its session's deadline.
common::Result<common::Instant, std::string> admission_deadline_of(const OpenedSessionPacket& packet,
                                                                   const std::shared_ptr<rt::Clock>& clock) {
  auto expiry = relay_lib::signed_timestamp::expiry_after(packet.signed_timestamp, clocks_of(clock));
  if (!expiry) return std::unexpected(std::move(expiry.error()));
  return std::min(*expiry, packet.session_deadline);
}

// Steps from the expiry to the commit; every error ends the delivery with its text.
asio::awaitable<DeliveryResult> admit_and_commit(DownloadFrame frame, std::shared_ptr<rt::Clock> clock) {
  auto& packet = frame.packet;
  auto admission_deadline = admission_deadline_of(packet, clock);
  if (!admission_deadline) co_return Failed(std::move(admission_deadline.error()));
  if (frame.download_pacing) {
    auto admitted =
        co_await frame.download_pacing->wait_for_admission(frame.byte_size, admission_deadline->time_point(), *clock);
    if (!admitted) co_return Failed(std::move(admitted.error()));
    if (*admitted == DownloadAdmission::Expired) co_return Failed("assigned download rate admission expired");
  }
  co_return commit(packet, *admission_deadline, clock);
}

// The phase measurement and the commit record around a delivery's steps.
struct DeliveryPhase {
  metrics::receive_phases::ReceivePhaseTimer timer;
  std::optional<std::uint64_t> trace_start;

  explicit DeliveryPhase(const DownloadFrame& frame,
                         metrics::Clock::time_point start = metrics::Clock::now())
      : timer(metrics::receive_phases::start_phase(metrics::SendPhaseMetrics::global(), kDownloadAdmissionCommit, start)) {
    timer.add(metrics::ReceiveItem::Frames, 1);
    timer.add(metrics::ReceiveItem::EncodedBytes, frame.byte_size);
    if (frame.packet.trace) trace_start = packet_path::now_us();
  }
  void finish(const DownloadFrame& frame, const DeliveryResult& result) {
    if (frame.packet.trace && trace_start)
      trace_delivery_commit({.stage = "endpoint_commit_returned",
                             .block_digest = *frame.packet.trace,
                             .successful = result.has_value(),
                             .trace_start_us = *trace_start});
    timer.finish(result ? metrics::Outcome::Succeeded : metrics::Outcome::Failed);
  }
};

asio::awaitable<DeliveryResult> run_delivery(DownloadFrame frame, std::shared_ptr<rt::Clock> clock) {
  DeliveryPhase phase(frame);
  auto result = co_await admit_and_commit(frame, clock);
  phase.finish(frame, result);
  co_return result;
}

// The delivery in one pass when none of its steps would wait: the races of the stop signals and
// the live deadline give the work's own result then (the stop signals were looked at first; the
// work is looked at before the deadline), so they are not run. None when the pacing would wait
// (nothing was taken from it).
std::optional<DeliveryResult> deliver_at_once(const DownloadDelivery& d, DownloadFrame& frame) {
  auto admission_deadline = admission_deadline_of(frame.packet, d.clock);
  if (admission_deadline && frame.download_pacing) {
    auto admitted = frame.download_pacing->admit_at_once(frame.byte_size);
    if (!admitted) return std::nullopt;
    if (!*admitted) admission_deadline = std::unexpected(std::move(admitted->error()));
    else if (**admitted == DownloadAdmission::Expired)
      admission_deadline = std::unexpected(std::string("assigned download rate admission expired"));
  }
  // The dispatch's phase ends as the delivery's begins: one reading for both.
  const auto handed_on = metrics::Clock::now();
  if (auto pending = std::exchange(frame.timer, std::nullopt)) pending->finish(metrics::Outcome::Succeeded, handed_on);
  DeliveryPhase phase(frame, handed_on);
  DeliveryResult result = admission_deadline ? commit(frame.packet, *admission_deadline, d.clock)
                                             : DeliveryResult(Failed(std::move(admission_deadline.error())));
  phase.finish(frame, result);
  return result;
}

asio::awaitable<DeliveryResult> bounded_delivery(const DownloadDelivery& d, DownloadFrame frame) {
  if (auto pending = std::exchange(frame.timer, std::nullopt)) pending->finish(metrics::Outcome::Succeeded);
  if (!d.live_deadline) co_return co_await run_delivery(frame, d.clock);
  auto delivered = co_await until_deadline(*d.clock, d.live_deadline->time_point(), run_delivery(frame, d.clock));
  if (!delivered) co_return Failed("live receive deadline expired");
  co_return std::move(*delivered);
}

asio::awaitable<DispatchOutcome> bounded_dispatch(const DownloadDelivery& d, common::Instant deadline,
                                                 asio::awaitable<bool> dispatch) {
  auto handled = co_await until_deadline(*d.clock, deadline.time_point(), std::move(dispatch));
  if (!handled) co_return DispatchTimedOut{};
  co_return *handled;
}

}  // namespace

std::optional<DownloadDeliveryOutcome> deliver_download_now(const DownloadDelivery& delivery, DownloadFrame frame) {
  if (auto stop = delivery.stops->first_stop()) return DownloadDeliveryOutcome(*stop);
  if (auto done = deliver_at_once(delivery, frame)) return DownloadDeliveryOutcome(std::move(*done));
  return std::nullopt;
}

asio::awaitable<DownloadDeliveryOutcome> deliver_download(DownloadDelivery delivery, DownloadFrame frame) {
  if (auto now = deliver_download_now(delivery, frame)) co_return std::move(*now);
  auto raced = co_await race_stops(delivery, bounded_delivery(delivery, frame));
  if (raced.index() == 0) co_return std::get<0>(raced);
  co_return std::move(std::get<1>(raced));
}

asio::awaitable<DispatchOutcome> dispatch_packet(DownloadDelivery delivery, common::Instant deadline,
                                                asio::awaitable<bool> dispatch) {
  auto raced = co_await race_stops(delivery, bounded_dispatch(delivery, deadline, std::move(dispatch)));
  if (raced.index() == 0) co_return std::get<0>(raced);
  co_return std::get<1>(raced);
}

}  // namespace vantor_client_lib::client::session::receive
