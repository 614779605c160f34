// Every error value of the core formats as its text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quic/core/connection_error.h"
#include "quic/core/frame.h"
#include "quic/core/packet.h"
#include "quic/core/read_error.h"
#include "quic/core/receive_assembler.h"
#include "quic/core/remote_cid_queue.h"
#include "quic/core/transport_parameters.h"

namespace core_error_text_test {

using namespace quic::core;

// Each value goes through fmt, which also proves at compile time that its type has a formatter.
TEST(ErrorText, FormatsAsText) {
  // The type and the reason both show up in the text: the frame name after "in", the reason after
  // the colon.
  const frame::InvalidFrame invalid{FrameType::NEW_TOKEN, "malformed"};
  // Pairs of formatted value and expected text. A transport error joins the description of its
  // code and its own reason with a colon, as the INTERNAL_ERROR row shows.
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format("{}", UnexpectedEnd{}), "unexpected end"},
      {fmt::format("{}", VarIntBoundsExceeded{}), "value too large for a variable-length integer"},
      {fmt::format("{}", TooManyGaps{}), "too many gaps"},
      {fmt::format("{}", IllegalOrderedRead{}), "ordered read after unordered read"},
      {fmt::format("{}", TransportParameterError::IllegalValue), "illegal value"},
      {fmt::format("{}", TransportError::INTERNAL_ERROR("too many gaps in stream buffer")),
       "the endpoint encountered an internal error and cannot continue with the connection: too many gaps in "
       "stream buffer"},
      {fmt::format("{}", PacketParseError::invalid("fixed bit unset")), "invalid header: fixed bit unset"},
      {fmt::format("{}", invalid), "received a frame that was badly formatted in NEW_TOKEN: malformed"},
      {fmt::format("{}", frame::AckScanError::Malformed), "malformed"},
      {fmt::format("{}", RemoteCidQueue::InsertError::Retired), "connection ID already retired"},
      {fmt::format("{}", RemoteCidQueue::InsertError::ExceedsLimit), "connection ID limit exceeded"},
  };
  for (const auto& [formatted, text] : cases) EXPECT_EQ(formatted, text);
}

// Every kind of the connection's and a read's errors, with its text and its debug form.
TEST(ErrorText, ConnectionAndReadErrorsOfEveryKind) {
  using CK = ConnectionError::Kind;
  // With no frame type and an empty reason, the text ends after the code's description, and the
  // debug form prints None and 0 bytes.
  const frame::ConnectionClose close{Code::NO_ERROR, std::nullopt, Bytes()};
  // Without a reason the text shows just the code, which gives "closed by peer: 9".
  const frame::ApplicationClose application{VarInt::from_u32(9), Bytes()};
  // The text is the readable message; the debug form names the kind and whatever it carries. They
  // can differ widely, as LocallyClosed reads simply "closed".
  const struct {
    ConnectionError error;
    std::string text, debug;
  } connection[] = {
      {ConnectionError::of(CK::VersionMismatch), "peer doesn't implement any supported version", "VersionMismatch"},
      {ConnectionError::transport(TransportError::INTERNAL_ERROR("x")),
       "the endpoint encountered an internal error and cannot continue with the connection: x",
       "TransportError(TransportError { code: INTERNAL_ERROR, frame: None, reason: \"x\" })"},
      {ConnectionError::closed(close),
       "aborted by peer: the connection is being closed abruptly in the absence of any error",
       "ConnectionClosed(ConnectionClose { error_code: NO_ERROR, frame_type: None, reason: 0 bytes })"},
      {ConnectionError::application_closed(application), "closed by peer: 9",
       "ApplicationClosed(ApplicationClose { error_code: 9, reason: 0 bytes })"},
      {ConnectionError::of(CK::Reset), "reset by peer", "Reset"},
      {ConnectionError::of(CK::TimedOut), "timed out", "TimedOut"},
      {ConnectionError::of(CK::LocallyClosed), "closed", "LocallyClosed"},
      {ConnectionError::of(CK::CidsExhausted), "CIDs exhausted", "CidsExhausted"},
  };
  for (const auto& c : connection) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
  using RK = ReadError::Kind;
  // Both lost-connection rows share the text "connection lost"; only the debug form tells the
  // cause. The row built field by field has no stored cause and prints None. The largest reset
  // code, VarInt::kMax, is 2^62 - 1, printed in full as 4611686018427387903.
  const struct {
    ReadError error;
    std::string text, debug;
  } read[] = {
      {ReadError::reset(VarInt::from_u32(0)), "stream reset by peer: error 0", "Reset(0)"},
      {ReadError::reset(VarInt::from_u64(VarInt::kMax).value()), "stream reset by peer: error 4611686018427387903",
       "Reset(4611686018427387903)"},
      {ReadError::connection_lost(ConnectionError::of(CK::TimedOut)), "connection lost", "ConnectionLost(TimedOut)"},
      {ReadError{RK::ConnectionLost, {}, std::nullopt}, "connection lost", "ConnectionLost(None)"},
      {ReadError::of(RK::ClosedStream), "closed stream", "ClosedStream"},
      {ReadError::of(RK::IllegalOrderedRead), "ordered read after unordered read", "IllegalOrderedRead"},
      {ReadError::of(RK::ZeroRttRejected), "0-RTT rejected", "ZeroRttRejected"},
  };
  // The text comes from the value's own text() here, not through fmt as in the test above.
  for (const auto& c : read) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

}  // namespace core_error_text_test
