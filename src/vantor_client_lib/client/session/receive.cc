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

relay_lib::signed_timestamp::Clocks clocks_of(const std::shared_ptr<rt::Clock>& clock) {
  return {.monotonic = [clock] { return common::Instant(clock->now()); }};
}

// Steps from the expiry to the commit; every error ends the delivery with its text.
asio::awaitable<DeliveryResult> admit_and_commit(DownloadFrame frame, std::shared_ptr<rt::Clock> clock) {
  auto& packet = frame.packet;
  auto expiry = relay_lib::signed_timestamp::expiry_after(packet.signed_timestamp, clocks_of(clock));
  if (!expiry) co_return Failed(std::move(expiry.error()));
  const common::Instant admission_deadline = std::min(*expiry, packet.session_deadline);
  if (frame.download_pacing) {
    auto admitted =
        co_await frame.download_pacing->wait_for_admission(frame.byte_size, admission_deadline.time_point(), *clock);
    if (!admitted) co_return Failed(std::move(admitted.error()));
    if (*admitted == DownloadAdmission::Expired) co_return Failed("assigned download rate admission expired");
  }
  if (common::Instant(clock->now()) >= admission_deadline)
    co_return Failed("authenticated session expired before download delivery");
  auto committed = sa::commit_live_frame(std::move(packet.payload), packet.session, packet.sequence,
                                         [clock] { return common::Instant(clock->now()); });
  if (!committed) co_return Failed(committed.error().text());
  co_return DeliveredPayload{.sender = packet.sender, .payload = std::move(*committed), .valid_until = admission_deadline};
}

asio::awaitable<DeliveryResult> run_delivery(DownloadFrame frame, std::shared_ptr<rt::Clock> clock) {
  auto timer = metrics::receive_phases::start_phase(metrics::SendPhaseMetrics::global(), kDownloadAdmissionCommit);
  timer.add(metrics::ReceiveItem::Frames, 1);
  timer.add(metrics::ReceiveItem::EncodedBytes, frame.byte_size);
  std::optional<std::uint64_t> trace_start;
  if (frame.packet.trace) trace_start = packet_path::now_us();
  auto result = co_await admit_and_commit(frame, clock);
  if (frame.packet.trace && trace_start)
    trace_delivery_commit({.stage = "endpoint_commit_returned",
                           .block_digest = *frame.packet.trace,
                           .successful = result.has_value(),
                           .trace_start_us = *trace_start});
  timer.finish(result ? metrics::Outcome::Succeeded : metrics::Outcome::Failed);
  co_return result;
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

asio::awaitable<DownloadDeliveryOutcome> deliver_download(DownloadDelivery delivery, DownloadFrame frame) {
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
