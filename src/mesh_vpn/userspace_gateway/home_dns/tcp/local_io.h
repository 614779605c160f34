// The device side of one Home DNS-over-TCP connection: reads the device's length-prefixed queries
// from its stream, admits each against the Home budget and the device's authorization, passes it
// to the resolver side and writes every answer back, framed the same way, one at a time.
//
//   auto side = local_io::serve({.authorization = a, .budget = b, .share = s, .cancel = token,
//                                .stream = &stream, .queries = query_tx, .responses = std::move(rx)});
//   auto ended = co_await std::move(side);
//
// A query's DNS-over-TCP share is reserved before its first byte is taken and is given back when
// its answer has been written. With the device's share spent and answers outstanding, reading
// pauses (DEBUG "Home DNS input paused until admitted response delivery releases capacity") until
// one is delivered; with nothing outstanding the refusal ends the connection. A frame must be
// complete within 5 s of its first byte; with nothing outstanding the connection ends after 5 s
// (10 s when observed) without a byte. A half-close at a frame boundary closes the query channel
// and the connection ends once every admitted query has its answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "ipstack_bridge/tcp/stream.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/pending.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/resolver.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/dns_observer.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io {

inline constexpr std::chrono::seconds kFrameTimeout{5};
inline constexpr std::chrono::seconds kIdleTimeout{5};
inline constexpr std::chrono::seconds kObservedIdleTimeout{10};

// The incremental reader of the device's query frames.
class FrameDecoder {
 public:
  struct Complete {
    home_budget::HomeFlowReservation reservation;
    std::vector<std::uint8_t> body;
  };
  struct Pushed {
    std::size_t taken = 0;
    std::optional<Complete> frame;
  };

  bool has_reservation() const { return reservation_.has_value(); }
  void hold(home_budget::HomeFlowReservation reservation) { reservation_.emplace(std::move(reservation)); }
  // A frame has begun (at least one prefix byte).
  bool in_progress() const { return prefix_count_ > 0; }
  std::optional<Instant> deadline() const { return deadline_; }

  // Takes bytes of one frame, never of the next: `State` "Home DNS input has no query
  // reservation"; `Protocol` "Home DNS TCP frame is incomplete or has an invalid length" for a
  // length of 0.
  common::Result<Pushed, VpnError> push(std::span<const std::uint8_t> bytes, Instant now);

 private:
  std::optional<home_budget::HomeFlowReservation> reservation_;
  std::array<std::uint8_t, 2> prefix_{};
  std::size_t prefix_count_ = 0;
  std::vector<std::uint8_t> body_;
  std::size_t body_count_ = 0;
  std::optional<Instant> deadline_;
};

struct LocalInputs {
  admission::home_authorization::HomeAuthorization authorization;
  std::shared_ptr<home_budget::HomeBudget> budget;
  std::shared_ptr<home_budget::HomeDeviceShare> share;
  common::rt::CancellationToken cancel;
  ipstack_bridge::tcp::TcpStream* stream = nullptr;
  std::optional<common::rt::BoundedSender<HomeDnsTcpQuery>> queries;
  common::rt::Receiver<HomeDnsTcpResponse> responses;
  std::shared_ptr<home_forwarder::dns_observer::DnsObserver> observer;  // none: not observed
};

boost::asio::awaitable<common::Result<void, VpnError>> serve(LocalInputs inputs);

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io
