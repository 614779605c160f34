// Home DNS over UDP: one strict query of an admitted device forwarded to the home network's
// resolver from a socket of its own, and only a matching answer of at most 4,096 bytes handed back.
//
//   auto answer = co_await home_dns::forward_udp(resolver, std::move(query), authorization, cancel);
//   if (!answer) servfail(answer.error());          // the query's own error, Io, a guard's error
//   else if (!*answer) no_answer();                 // nothing matching within 5 s of the send
//   else deliver(std::move(**answer));              // as it came: a SERVFAIL or TC answer too
//
// The query must pass the strict check; an EDNS payload size above 4,096 is lowered to 4,096
// before it is sent. One parse of the query serves every check and the match of its answer. The socket is connected to the resolver, so only its datagrams arrive; the
// send and every receive are bounded as guarded steps are (home_dns/guarded.h), under one
// authorization guard from the send to the answer. A datagram over 4,096 bytes
// fails the query before its content is looked at; one that does not answer this query is
// skipped (DEBUG "strict Home DNS ignored a non-matching UDP response") and the wait goes on
// until the same deadline, so a flood of them cannot hold the query open.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/result.h"
#include "common/unique_fd.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/userspace_gateway/home_dns/query_scope.h"
#include "mesh_vpn/userspace_gateway/home_mdns.h"
#include "mesh_vpn/userspace_stack/dns_message.h"

namespace mesh_vpn::userspace_gateway::home_dns {

inline constexpr std::size_t kUdpDnsLimit = 4096;

boost::asio::awaitable<common::Result<std::optional<userspace_stack::dns_message::Bytes>, VpnError>> forward_udp(
    boost::asio::ip::udp::endpoint resolver, userspace_stack::dns_message::Bytes query,
    admission::home_authorization::HomeAuthorization authorization, common::rt::CancellationToken cancel);

// forward_udp among the other queries of the scope's device, under its authorization and
// cancellation: the same checks, outcomes and errors, with the scope's deadlines and guard in
// place of the query's own. The query is read in place (it must outlive the call) and copied
// only when its payload size has to change.
boost::asio::awaitable<common::Result<std::optional<userspace_stack::dns_message::Bytes>, VpnError>> forward_udp(
    QueryScope& scope, boost::asio::ip::udp::endpoint resolver, userspace_stack::dns_message::Message query);

// One query of a device's DNS-over-TCP connection answered by datagram: a local address question
// ("printer.local", A or AAAA) through the Home mDNS query, never the resolver, even when
// multicast DNS finds nothing (`Security` "Home multicast DNS scope is unavailable" without a
// context); any other question through forward_udp with its EDNS payload size set to exactly
// 4,096, or `State` "Home DNS has no configured resolver" without one.
boost::asio::awaitable<common::Result<std::optional<userspace_stack::dns_message::Bytes>, VpnError>> resolve_datagram(
    std::optional<boost::asio::ip::udp::endpoint> resolver, userspace_stack::dns_message::Bytes query,
    admission::home_authorization::HomeAuthorization authorization, const home_mdns::HomeMdns* mdns,
    common::rt::CancellationToken cancel);

// resolve_datagram among the other queries of the scope's device (forward_udp above; the query
// read in place likewise).
boost::asio::awaitable<common::Result<std::optional<userspace_stack::dns_message::Bytes>, VpnError>> resolve_datagram(
    QueryScope& scope, std::optional<boost::asio::ip::udp::endpoint> resolver, userspace_stack::dns_message::Message query,
    const home_mdns::HomeMdns* mdns);

// resolve_datagram(scope, ...) kept as a record of the caller's instead of a task: its socket, the
// query's parse and the wait for the answer live in the record, which the scope's readiness and
// deadlines drive on the scope's strand, with no coroutine, hand-off or timer of its own. The same
// checks, in the same order, and the same outcomes.
class ScopedExchange : public QueryScope::Reader {
 public:
  using Outcome = common::Result<std::optional<userspace_stack::dns_message::Bytes>, VpnError>;

  // Under the scope's authorization and cancellation.
  explicit ScopedExchange(const QueryScope& scope) : authorization_(scope.authorization()), cancel_(scope.cancel()) {}

  // Starts the exchange of `query` (which the record keeps until finished() has been called) with
  // `resolver`. False, with nothing sent and nothing to come, when it cannot run without a task:
  // a local address question, no resolver, a scope not running, a send that would wait or a
  // socket the scope cannot watch; resolve_datagram(scope, ...) then does it all. True when
  // finished() has been called (a query refused before its send: inside this call) or will be,
  // once, on the scope's strand.
  static bool start(QueryScope& scope, const std::shared_ptr<ScopedExchange>& exchange,
                    const std::optional<boost::asio::ip::udp::endpoint>& resolver, userspace_stack::dns_message::Message query);

 protected:
  virtual void finished(Outcome outcome) = 0;
  const admission::home_authorization::HomeAuthorization& authorization() const { return authorization_; }

 private:
  void readable() override;
  void ended(QueryScope::Ended why, const VpnError& stopped) override;
  // The outcome of the exchange, once: after the guard's look and the cancellation's, as the
  // task's end makes them.
  void finish(Outcome outcome);

  QueryScope::ReaderPlace place_;
  common::UniqueFd socket_;
  userspace_stack::dns_message::ParsedMessage parsed_;
  boost::asio::ip::udp::endpoint resolver_;
  admission::home_authorization::HomeAuthorization authorization_;
  common::rt::CancellationToken cancel_;
  bool done_ = false;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns
