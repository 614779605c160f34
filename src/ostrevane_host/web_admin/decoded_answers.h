// Small JSON documents that the host executable receives as answers from other parties, read with
// the same strict structure reader as the administration requests (request_body.h): an object
// whose members come in any order, or an array of the member values in declaration order;
// repeated, missing and mistyped members are failures, nesting stops at 128 levels, and only
// white space may follow the value. A failure carries the reader's message, with no HTTP status.
//
//   auto proof = decode_answer<Proof>(body);            // the host's answer to the launcher
//   auto rule = decode_answer<Status>(script_output);   // the firewall status script's output
//   if (!proof) return foreign(proof.error());
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace ostrevane_host::web_admin {

// The host's answer to GET /api/launcher. No other member is accepted.
struct Proof {
  std::string proof;
};

// The state of the owned firewall rule, as the firewall status script prints it. Members this
// reader does not know are read over and ignored; none of the three may be null. Leading and
// trailing white space around the document is trimmed before reading.
struct Status {
  bool exists = false;
  bool matches = false;
  bool private_profile_active = false;
  friend bool operator==(const Status&, const Status&) = default;
};

// The reader's message: the member it lies at, what was wrong and where reading stopped
// ("unknown field `x`, expected `proof` at line 1 column 15").
using AnswerError = std::string;

// One instance each for Proof and Status.
template <typename T>
common::Result<T, AnswerError> decode_answer(std::string_view bytes);

}  // namespace ostrevane_host::web_admin
