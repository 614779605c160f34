// The test relay's answers to circuit set-ups: one TestRelay plays every relay of a circuit. Each
// set-up emission that passed the relay's verify_signed is opened as the relays of its route would
// open it, layer by layer with their keys (the owner's signature over each layer checked); every
// relay answers the request it found in its layer: an offer (phase 1) with a challenge of its own,
// signed by it and sealed to the owner, over the block's digest (BLAKE3 of the envelope's data); a
// finish (phase 2) with the confirmation of the session it accepted. The circuit's last relay
// proves the answer, and the answer goes to the test, which stands in for the client's receive
// side (it hands the answer to verification::complete).
//
//   auto setup = std::make_shared<support::RelaySetupSide>(relay_keys);   // in path order
//   setup->on_answer([&](const support::SetupAnswer& a) { relay_lib::circuit::verification::complete(*m->pending_exchanges, a.block, a.response); });
//   support::TestRelay relay({.setup = setup});
//   setup->answer(cv::SetupPhase::Offer, support::SetupAnswerMode::Hold);   // on command
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/schema/circuit_verification.h"

namespace support {

using SetupPhase = relay_lib::schema::circuit_verification::SetupPhase;

// How the relays answer a phase, until told otherwise.
enum class SetupAnswerMode : std::uint8_t {
  All,           // every relay answers
  Hold,          // the answer is kept until release_held
  Drop,          // no answer at all
  OneShort,      // the last relay's receipt is left out
  RepeatId,      // the second receipt repeats the first's request id (and its answer)
  ForeignId,     // the second receipt carries a request id nobody was sent
  ShortReceipt,  // the first receipt's answer is one byte short (31 bytes for a confirmation)
};

struct SetupAnswer {
  SetupPhase phase = SetupPhase::None;
  std::string circuit_id;
  std::vector<std::uint8_t> block;     // the set-up emission's block (the envelope's data)
  std::vector<std::uint8_t> response;  // a CircuitVerificationResponse with the endpoint's proof
};

class RelaySetupSide {
 public:
  // The relays of the circuits it answers for, in path order (the first relay first).
  explicit RelaySetupSide(std::vector<std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>> relays);

  void answer(SetupPhase phase, SetupAnswerMode mode);
  // Runs on the relay's threads for every answer given (never under the relay's locks).
  void on_answer(std::function<void(const SetupAnswer&)> sink);
  // Gives the answers held so far.
  void release_held();

  // Handles one envelope that passed verify_signed; what is no set-up emission is let be.
  void handle(std::span<const std::uint8_t> envelope);

  // Each set-up emission's route as its relays opened it: the owner, the relays out and back,
  // the owner.
  std::vector<std::vector<std::string>> routes() const;
  std::size_t held() const;
  // What the relays could not open or answer, in order.
  std::vector<std::string> errors() const;
  // The last session the relay at `index` (path order) accepted, or null.
  std::shared_ptr<relay_lib::crypto::asymmetric::session_authentication::LiveSession> accepted(std::size_t index) const;
  // The hop session with this id that any of its relays accepted, or null.
  std::shared_ptr<relay_lib::crypto::asymmetric::session_authentication::LiveSession> session(
      const std::array<std::uint8_t, 32>& id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace support
