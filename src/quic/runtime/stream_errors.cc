/*
 * Turns the runtime's stream errors into text and maps the stream table's sample refusals onto
 * this layer's kinds. Sample errors take their text and their debug name from one static table;
 * the other errors pick strings by kind, and a read error and a failed export take theirs from a
 * core error.
 */
#include "quic/runtime/stream_errors.h"

#include <fmt/format.h>

#include "common/kind_table.h"
#include "quic/core/crypto/tls_session.h"

namespace quic::runtime {

namespace {

using SampleKind = TransmissionSampleError::Kind;

// The first three are the texts of the stream table's refusals they come from.
constexpr common::kind_table::Entry<SampleKind> kSampleErrorKinds[] = {
    {SampleKind::RegistrationBusy, "RegistrationBusy", "a transmission sample is already registered"},
    {SampleKind::StreamUnavailable, "StreamUnavailable", "stream unavailable"},
    {SampleKind::GenerationExhausted, "GenerationExhausted", "sample generation exhausted"},
    {SampleKind::ZeroRttRejected, "ZeroRttRejected", "0-RTT rejected"},
};
// ZeroRttRejected is the last kind of the enum; a kind added after it needs a row above and must
// take its place here.
static_assert(common::kind_table::complete(kSampleErrorKinds, SampleKind::ZeroRttRejected));

}  // namespace

std::string WriteError::text() const {
  switch (kind) {
    case Kind::Stopped:
      return fmt::format("sending stopped by peer: error {}", error_code);
    case Kind::ConnectionLost:
      return "connection lost";
    case Kind::ClosedStream:
      return "closed stream";
    case Kind::ZeroRttRejected:
      return "0-RTT rejected";
  }
  // Reached only when kind holds a value outside the enum. The switch has no default, so a
  // compiler can warn about an unhandled kind.
  return {};
}

std::string_view StoppedError::text() const {
  return kind == Kind::ConnectionLost ? "connection lost" : "0-RTT rejected";
}

// No refusal handled here gives ZeroRttRejected; that kind has to be set by the code that learns
// of the rejection.
TransmissionSampleError TransmissionSampleError::from(core::streams::SampleRefusal refusal) {
  switch (refusal) {
    case core::streams::SampleRefusal::Busy:
      return {Kind::RegistrationBusy};
    case core::streams::SampleRefusal::StreamUnavailable:
      return {Kind::StreamUnavailable};
    case core::streams::SampleRefusal::GenerationExhausted:
      return {Kind::GenerationExhausted};
  }
  return {Kind::StreamUnavailable};
}

std::string_view TransmissionSampleError::text() const { return common::kind_table::entry(kSampleErrorKinds, kind).text; }

std::string debug_string(const TransmissionSampleError& e) { return common::kind_table::name(kSampleErrorKinds, e.kind); }

std::string ReadToEndError::text() const {
  if (kind == Kind::TooLong) return "stream too long";
  // of() fills read, but a struct built by hand may have kind Read without it; the text then ends
  // after the colon and space.
  return "read error: " + (read ? read->text() : std::string());
}

std::string_view ExportKeyingMaterialError::text() const {
  if (kind == Kind::ZeroLengthOutput) return "export_keying_material with zero-length output";
  return core::crypto::KeyingMaterialExportError{}.text();
}

}  // namespace quic::runtime
