// A relay's RELAY_ERROR notice: the connected relay tells that it cannot reach a peer. The
// notice is taken only from the relay the connection is to, directly (never routed), with a
// signed timestamp within 9 s of the local clock; the circuits that go from that relay straight
// to the peer are then quarantined by the circuit manager (when it has another way out).
//
//   auto outcome = circuit::apply_relay_error(manager, {.signer = s, .connection_relay = r, .routed = false}, block);
//   if (auto* done = std::get_if<circuit::RelayErrorApplied>(&outcome)) log(done->peer, done->quarantined);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "relay_lib/signed_timestamp.h"

namespace relay_lib::circuit {

class CircuitManager;

struct SenderContext {
  std::string signer;                           // the notice's verified signer
  std::optional<std::string> connection_relay;  // the relay the connection is to, when known
  bool routed = false;
};

enum class RelayErrorRefusal : std::uint8_t {
  Routed,            // a security refusal
  NotFromRelay,      // connection relay unknown or not the signer: a security refusal
  StaleTimestamp,    // a security refusal
  Malformed,         // dropped without a line
};

struct RelayErrorApplied {
  std::string peer;  // the unreachable identity's text
  std::size_t quarantined = 0;
};

using RelayErrorOutcome = std::variant<RelayErrorRefusal, RelayErrorApplied>;

// `payload`: a Block signed by the signer whose data is the unreachable peer's identity text
// (UTF-8, not empty, not the signer, a key).
RelayErrorOutcome apply_relay_error(CircuitManager& manager, const SenderContext& sender,
                                    std::span<const std::uint8_t> payload,
                                    const signed_timestamp::Clocks& clocks = {});

}  // namespace relay_lib::circuit
