/*
 * Joins the two halves of a connection with a pair of bounded channels and runs them together on
 * one strand. Queries flow from the device side to the resolver side, and answers come back the
 * other way. Each half runs in a small wrapper that records a failure in a shared slot and cancels
 * the token both halves hold. The result is read from that slot only after both halves have ended
 * and the observer, if there is one, has finished.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/serve.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mesh_vpn/userspace_gateway/home_dns/tcp/local_io.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/dns_observer.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

namespace asio = boost::asio;

namespace {

using Outcome = common::Result<void, VpnError>;

// Runs one side; its failure, the first of the connection, ends the other side.
asio::awaitable<Outcome> side(asio::awaitable<Outcome> work, common::rt::CancellationToken connection,
                              std::shared_ptr<std::optional<VpnError>> first) {
  auto ended = co_await std::move(work);
  if (!ended) {
    // The error is stored before the cancel, so the cancellation error the other side then returns
    // finds the slot taken. Both wrappers run on one strand with no suspension between check and
    // store, so no lock is needed.
    if (!*first) *first = ended.error();
    connection.cancel();
  }
  co_return ended;
}

}  // namespace

asio::awaitable<Outcome> serve(ipstack_bridge::tcp::TcpStream& stream, ServeInputs inputs) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto connection = inputs.cancel.child();
  auto [query_tx, query_rx] = common::rt::bounded_channel<HomeDnsTcpQuery>(kQueryChannelCapacity);
  // With room for one answer, the resolver side waits to send the next until the device side has
  // taken the last.
  auto [response_tx, response_rx] = common::rt::bounded_channel<HomeDnsTcpResponse>(1);
  auto first = std::make_shared<std::optional<VpnError>>();
  std::shared_ptr<home_forwarder::dns_observer::DnsObserver> observer;
  if (inputs.observe) {
    observer = home_forwarder::dns_observer::DnsObserver::create(strand, inputs.budget, inputs.share,
                                                                 inputs.authorization, connection);
  }

  // The resolver holds the only response sender: once it has ended, the device side sees the
  // channel close after the last answer.
  auto local = local_io::serve({.authorization = inputs.authorization,
                                .budget = inputs.budget,
                                .share = inputs.share,
                                .cancel = connection,
                                .stream = &stream,
                                .queries = std::move(query_tx),
                                .responses = std::move(response_rx),
                                .observer = observer});
  auto resolver = serve_connection({.authorization = inputs.authorization,
                                    .cancel = connection,
                                    .queries = std::move(query_rx),
                                    .responses = std::move(response_tx),
                                    .upstream = std::move(inputs.upstream),
                                    .mdns = inputs.mdns,
                                    .observer = observer});
  // Waiting for all means a clean end of one side does not cut off the other, which can still
  // drain its channel. It also keeps `stream`, lent to the device side as a raw pointer, valid for
  // as long as that side runs.
  auto [order, e1, local_end, e2, resolver_end] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, side(std::move(local), connection, first), asio::deferred),
          asio::co_spawn(strand, side(std::move(resolver), connection, first), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  (void)local_end;
  (void)resolver_end;
  if (observer) co_await observer->finish();
  // An exception from either side goes to the caller ahead of a stored error.
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
  if (*first) co_return std::unexpected(std::move(**first));
  co_return Outcome();
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
