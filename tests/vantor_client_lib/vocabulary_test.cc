#include "vantor_client_lib/vocabulary.h"

#include <gtest/gtest.h>

namespace client_vocabulary_test {

namespace vocabulary = vantor_client_lib;

TEST(Vocabulary, ShortIdCutsAtEightBytesOnACharacterBoundary) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"12345678", "12345678"},
      {"123456789", "12345678"},
      {"1234567\xC3\xA9", "1234567"},              // a two-byte character over bytes 8 and 9
      {"12345\xE2\x82\xAC", "12345\xE2\x82\xAC"},  // ends exactly at byte 8
      {"123456\xE2\x82\xAC", "123456"},
      {"12345\xF0\x9F\x98\x80", "12345"},          // a four-byte character from byte 6
  };
  for (const auto& c : cases) EXPECT_EQ(vocabulary::short_id(c.in), c.out) << c.in;
}

TEST(Vocabulary, Texts) {
  EXPECT_EQ(vocabulary::text(vocabulary::StreamReadError::Framing), "stream framing or size limit failed");
  EXPECT_EQ(vocabulary::text(vocabulary::StreamReadError::Timeout), "stream read timed out");
  EXPECT_EQ(vocabulary::unavailable_for(vocabulary::EngineProfile::LiveOnly),
            "operation is unavailable for the LiveOnly engine profile");
  EXPECT_EQ(vocabulary::debug_name(vocabulary::EngineProfile::Messaging), "Messaging");
  EXPECT_EQ(vocabulary::live_only_chat_drop("abcdefghij"), "CHAT DROP: live-only engine does not accept chat from=abcdefgh");
  EXPECT_EQ(vocabulary::debug_name(vocabulary::RelayFailureKind::Path), "Path");
  EXPECT_EQ(vocabulary::debug_name(vocabulary::RelayFailureKind::Relay), "Relay");
  const vocabulary::PowProducerError worker{.kind = vocabulary::PowProducerError::Kind::Worker, .detail = "boom"};
  EXPECT_EQ(worker.text(), "proof-of-work producer worker failed: boom");
  EXPECT_EQ(worker.source(), "boom");
  EXPECT_FALSE(vocabulary::PowProducerError{.kind = vocabulary::PowProducerError::Kind::CapacityExhausted}.source());
}

}  // namespace client_vocabulary_test
