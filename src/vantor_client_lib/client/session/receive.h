// The download delivery of one authenticated live frame, the last step before its payload leaves
// the relay client: the recipient's assigned download rate admits it within the time the packet
// and its session are valid, its sequence number is committed to the session's replay window,
// and the payload comes back to the identity worker, which hands it to the sink. A stop signal
// (shutdown, connection closed, identity changed, lane retired, endpoint retired) ends it first.
//
//   auto outcome = co_await receive::deliver_download({.stops = &stops,
//       .live_deadline = message.live_deadline, .clock = clock}, frame);
//   if (auto* stop = std::get_if<receive::Stop>(&outcome)) refuse(receive::text(*stop));
//
// The replay window is written only by the commit: a delivery that ends before it leaves the
// frame's sequence number free. Nothing is logged here but the packet-path trace record of the
// commit. What the delivery takes from the live receive engine is stated in download.h, on this
// side: the client stands below the network layer that feeds it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/instant.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "vantor_client_lib/client/session/download.h"

namespace vantor_client_lib::client::session::receive {

// The signals a delivery races, owned by the worker that runs it.
struct DownloadDelivery {
  const StopRace* stops = nullptr;
  std::optional<common::Instant> live_deadline;  // the frame's staging deadline
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
};

// A committed payload with what its hand-over needs.
struct DeliveredPayload {
  std::string sender;
  std::vector<std::uint8_t> payload;
  common::Instant valid_until{};  // the earlier of the packet's expiry and its session's deadline
};

using DeliveryResult = common::Result<DeliveredPayload, std::string>;
using DownloadDeliveryOutcome = std::variant<Stop, DeliveryResult>;

// Finished errors: "live receive deadline expired", the signed timestamp's texts, "assigned
// download rate admission expired", a pacing text, "authenticated session expired before
// download delivery", the commit's texts ("Session record is duplicate or stale", ...).
boost::asio::awaitable<DownloadDeliveryOutcome> deliver_download(DownloadDelivery delivery, DownloadFrame frame);
// deliver_download without a wait, for a caller that runs the frame in place: its outcome when
// none of its steps would wait, else none, with nothing taken from the frame or its pacing (the
// frame then goes to deliver_download).
std::optional<DownloadDeliveryOutcome> deliver_download_now(const DownloadDelivery& delivery, DownloadFrame frame);

struct DispatchTimedOut {};
using DispatchOutcome = std::variant<Stop, bool, DispatchTimedOut>;

// The hand-over of a decoded data packet to the application (`dispatch`, not yet started: it
// answers whether the packet reached its consumer), raced against the same stop signals and
// bounded by `deadline`.
boost::asio::awaitable<DispatchOutcome> dispatch_packet(DownloadDelivery delivery, common::Instant deadline,
                                                       boost::asio::awaitable<bool> dispatch);

}  // namespace vantor_client_lib::client::session::receive
