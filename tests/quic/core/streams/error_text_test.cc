// The stream layer's error values format as their texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quic/core/recv_stream.h"
#include "quic/core/send_stream.h"

namespace streams_error_text_test {

using namespace quic::core;

// Formats one value of each error type through fmt and compares it with the expected text,
// covering errors with a peer code, errors without one, and the plain enums.
TEST(StreamErrorText, FormatsAsText) {
  // This code must show up as "error 7" in the stopped and reset texts, so dropping it from a
  // formatter fails those rows.
  const auto seven = VarInt::from_u32(7);
  // Each left string is formatted while the array is built, so the loop below only compares.
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format("{}", ClosedStream{}), "closed stream"},
      {fmt::format("{}", StreamWriteError::blocked()), "blocked"},
      {fmt::format("{}", StreamWriteError::stopped(seven)), "sending stopped by peer: error 7"},
      {fmt::format("{}", StreamWriteError::closed_stream()), "closed stream"},
      {fmt::format("{}", StreamFinishError{StreamFinishError::Kind::Stopped, seven}), "sending stopped by peer: error 7"},
      {fmt::format("{}", ReadStartError{ReadStartError::Kind::IllegalOrderedRead}), "ordered read after unordered read"},
      {fmt::format("{}", StreamReadError{StreamReadError::Kind::Reset, seven}), "reset by peer: error 7"},
      {fmt::format("{}", streams::PacingAdmissionError::ConnectionClosed), "connection is closed"},
      {fmt::format("{}", streams::SampleRefusal::Busy), "a transmission sample is already registered"},
  };
  for (const auto& [formatted, text] : cases) EXPECT_EQ(formatted, text);
}

}  // namespace streams_error_text_test
