// Probes of the home resolver: one fixed query for example.com sent over UDP and over TCP at the
// same time, each under its own timeout, and for each transport whether a valid answer came back.
// A valid answer is a response with no error code that repeats the question exactly; its records
// are not looked at.
//
//   auto probed = co_await home_setup::resolver::probe_home_resolver(policy, std::chrono::seconds(5));
//   if (probed && probed->udp == ProbeOutcome::Answered) ready(probed->tcp == ProbeOutcome::Answered);
//
// The probe never retries; retrying is its caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/home_setup/inventory.h"

namespace mesh_vpn::home_setup::resolver {

enum class ProbeOutcome : std::uint8_t { Answered, TimedOut, Failed };

struct ProbeResult {
  ProbeOutcome udp = ProbeOutcome::Failed;
  ProbeOutcome tcp = ProbeOutcome::Failed;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// ProbeTimeoutZero for a zero timeout, LoopbackConsent for a loopback strict resolver (127.0.0.0/8,
// ::1) without explicit acceptance, both before anything is sent; else both transports' outcomes.
// One query ID is drawn per attempt from the crypto random source. Dropping the attempt closes
// both sockets.
boost::asio::awaitable<common::Result<ProbeResult, HomeSetupError>> probe_home_resolver(
    const config::HostHomePolicy& policy, std::chrono::nanoseconds timeout);

// One transport's probe, without a timeout. UDP: a socket connected to the resolver (so only its
// datagrams arrive); a datagram whose ID is not the query's is skipped, the first one that has
// the query's ID decides. TCP: the query framed by its 16-bit length; an announced length of 11
// or less fails with "invalid DNS response length". An invalid answer fails with "invalid DNS
// response".
boost::asio::awaitable<common::Result<void, common::IoError>> probe_udp(config::SocketAddress resolver,
                                                                        std::span<const std::uint8_t> query);
boost::asio::awaitable<common::Result<void, common::IoError>> probe_tcp(config::SocketAddress resolver,
                                                                        std::span<const std::uint8_t> query);

// The answer checks of both transports: at least 12 bytes and as long as the query, the query's
// ID, QR set and RCODE 0 (other header bits not examined), one question, and the question bytes
// equal to the query's.
bool valid_answer(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query);

}  // namespace mesh_vpn::home_setup::resolver
