// How long proofs of work take on this machine: the send paths report each proof's measured
// duration, and route selection asks what a proof of some difficulty should cost. One learned
// rate (seconds per unit of work) per proof mode, Argon2 and express, moved by each new sample
// one eighth of the way.
//
//   pacing::record_rate_sample(manager, difficulty, elapsed);
//   if (auto t = pacing::estimate_proof_time(manager, difficulty)) weigh(*t);   // none before any sample
#pragma once

#include <optional>

#include "common/duration.h"
#include "relay_lib/pow/difficulty.h"

namespace relay_lib::circuit {
class CircuitManager;
}

namespace relay_lib::circuit::pacing {

// A difficulty of no work (t_cost or m_cost 0) teaches nothing and is ignored.
void record_rate_sample(CircuitManager& manager, const pow::difficulty::Difficulty& difficulty, common::Duration elapsed);
// None while the difficulty's mode has no sample, or when the estimate is no representable span.
std::optional<common::Duration> estimate_proof_time(CircuitManager& manager, const pow::difficulty::Difficulty& difficulty);

}  // namespace relay_lib::circuit::pacing
