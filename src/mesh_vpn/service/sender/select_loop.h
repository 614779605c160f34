// The selection loops of a VPN run's outbound queue: one per traffic class (DNS first, then the
// rest), each taking the batches the queue selects for its class and keeping up to 16 batch
// sends in flight, so that DNS answers never wait behind bulk traffic and a slow peer holds at
// most 16 payloads of a class.
//
//   auto ended = co_await sender::select_loop({engine, guard}, queue, run_token, runtime, 1);
//
// A loop ends when the run's token is cancelled (it closes the queue and logs INFO "VPN packet
// batching stopped" with the totals of the sends that completed), when the queue is stopped by
// anyone else (no log), or with the error of the queue or of a batch send. Sends still in flight
// when it ends are aborted unfinished: their payloads are not sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/sender/sender.h"

namespace mesh_vpn::service::sender {

inline constexpr std::size_t kSendsInFlight = 16;

// What every batch send of a loop goes through.
struct BatchSendServices {
  std::shared_ptr<VpnPayloadSender> engine;
  std::shared_ptr<HomeSendGuard> guard;
};

boost::asio::awaitable<common::Result<void, VpnError>> select_loop(BatchSendServices services,
                                                                   std::shared_ptr<VpnOutboundQueue> queue,
                                                                   common::rt::CancellationToken token,
                                                                   std::shared_ptr<status::VpnRuntimeState> runtime,
                                                                   std::uint8_t cls);

}  // namespace mesh_vpn::service::sender
