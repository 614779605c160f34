// Every error value of the core formats as its text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quic/core/frame.h"
#include "quic/core/packet.h"
#include "quic/core/receive_assembler.h"
#include "quic/core/remote_cid_queue.h"
#include "quic/core/transport_parameters.h"

namespace core_error_text_test {

using namespace quic::core;

TEST(ErrorText, FormatsAsText) {
  const frame::InvalidFrame invalid{FrameType::NEW_TOKEN, "malformed"};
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

}  // namespace core_error_text_test
