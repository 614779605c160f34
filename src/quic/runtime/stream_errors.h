// The errors of the stream handles and of the handle operations that act on one stream: a write
// (stopped by the peer, connection lost, closed stream, rejected 0-RTT), the stopped query, the
// transmission-sample registration, read to end, and the exporter of the connection handle.
// A read fails with the core's ReadError; a closed stream is the core's ClosedStream.
//
//   auto e = quic::runtime::WriteError::stopped(7);
//   e.text();                          // "sending stopped by peer: error 7"
//   fmt::format("{}", e);              // the same
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_format.h"
#include "quic/core/connection_error.h"
#include "quic/core/read_error.h"
#include "quic/core/receive_assembler.h"
#include "quic/core/send_stream.h"
#include "quic/core/streams/transmission_sample.h"

namespace quic::runtime {

using ClosedStream = core::ClosedStream;  // "closed stream"
using ReadError = core::ReadError;
// One piece of received data: its offset in the stream and its bytes (a shared buffer).
using Chunk = core::ReceivedChunk;

struct WriteError {
  enum class Kind : std::uint8_t { Stopped, ConnectionLost, ClosedStream, ZeroRttRejected };
  Kind kind = Kind::ClosedStream;
  std::uint64_t error_code = 0;                 // Stopped: the peer's STOP_SENDING code
  std::optional<core::ConnectionError> reason;  // ConnectionLost: the terminal error

  static WriteError stopped(std::uint64_t code) { return {Kind::Stopped, code, std::nullopt}; }
  static WriteError connection_lost(core::ConnectionError e) { return {Kind::ConnectionLost, 0, std::move(e)}; }
  static WriteError of(Kind kind) { return {kind, 0, std::nullopt}; }
  // "sending stopped by peer: error 7", "connection lost", "closed stream", "0-RTT rejected"
  std::string text() const;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

// Why the stopped query could not answer.
struct StoppedError {
  enum class Kind : std::uint8_t { ConnectionLost, ZeroRttRejected };
  Kind kind = Kind::ConnectionLost;
  std::optional<core::ConnectionError> reason;  // ConnectionLost
  // "connection lost", "0-RTT rejected"
  std::string_view text() const;
  friend bool operator==(const StoppedError&, const StoppedError&) = default;
};

struct TransmissionSampleError {
  enum class Kind : std::uint8_t { RegistrationBusy, StreamUnavailable, GenerationExhausted, ZeroRttRejected };
  Kind kind = Kind::RegistrationBusy;
  static TransmissionSampleError from(core::streams::SampleRefusal refusal);
  // "a transmission sample is already registered", "stream unavailable",
  // "sample generation exhausted", "0-RTT rejected"
  std::string_view text() const;
  friend bool operator==(const TransmissionSampleError&, const TransmissionSampleError&) = default;
};
// "RegistrationBusy", "StreamUnavailable", "GenerationExhausted", "ZeroRttRejected"
std::string debug_string(const TransmissionSampleError& e);

struct ReadToEndError {
  enum class Kind : std::uint8_t { Read, TooLong };
  Kind kind = Kind::TooLong;
  std::optional<ReadError> read;  // Read
  static ReadToEndError too_long() { return {Kind::TooLong, std::nullopt}; }
  static ReadToEndError of(ReadError e) { return {Kind::Read, std::move(e)}; }
  // "read error: <the read error>", "stream too long"
  std::string text() const;
  friend bool operator==(const ReadToEndError&, const ReadToEndError&) = default;
};

// The keying-material exporter of a connection handle.
struct ExportKeyingMaterialError {
  enum class Kind : std::uint8_t { ZeroLengthOutput, Failed };
  Kind kind = Kind::Failed;
  // "export_keying_material with zero-length output", or the session's "keying material export failed"
  std::string_view text() const;
  friend bool operator==(const ExportKeyingMaterialError&, const ExportKeyingMaterialError&) = default;
};

}  // namespace quic::runtime

template <>
inline constexpr bool common::kFormatsAsText<quic::runtime::WriteError> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::runtime::StoppedError> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::runtime::TransmissionSampleError> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::runtime::ReadToEndError> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::runtime::ExportKeyingMaterialError> = true;
