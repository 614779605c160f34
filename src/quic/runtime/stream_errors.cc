#include "quic/runtime/stream_errors.h"

#include <fmt/format.h>

#include "quic/core/crypto/tls_session.h"

namespace quic::runtime {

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
  return {};
}

std::string_view StoppedError::text() const {
  return kind == Kind::ConnectionLost ? "connection lost" : "0-RTT rejected";
}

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

std::string_view TransmissionSampleError::text() const {
  switch (kind) {
    case Kind::RegistrationBusy:
      return core::streams::text(core::streams::SampleRefusal::Busy);
    case Kind::StreamUnavailable:
      return core::streams::text(core::streams::SampleRefusal::StreamUnavailable);
    case Kind::GenerationExhausted:
      return core::streams::text(core::streams::SampleRefusal::GenerationExhausted);
    case Kind::ZeroRttRejected:
      return "0-RTT rejected";
  }
  return {};
}

std::string ReadToEndError::text() const {
  if (kind == Kind::TooLong) return "stream too long";
  return "read error: " + (read ? read->text() : std::string());
}

std::string_view ExportKeyingMaterialError::text() const {
  if (kind == Kind::ZeroLengthOutput) return "export_keying_material with zero-length output";
  return core::crypto::KeyingMaterialExportError{}.text();
}

}  // namespace quic::runtime
