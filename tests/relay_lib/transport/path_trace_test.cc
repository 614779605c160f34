/*
 * Checks that packet-path tracing picks envelopes by their block digest and writes records with
 * fixed fields in a fixed order. The fixture installs a log filter and a capture sink, the trace
 * calls run, and the captured records are read back. The record counter and the installed filter
 * outlive a single test, so the fixture sets both before each of its tests and clears the filter
 * afterwards.
 */
#include "relay_lib/transport/batched_uni_sender/path_trace.h"

#include <gtest/gtest.h>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/log.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/telemetry/packet_path.h"

namespace transport_path_trace_test {
using namespace relay_lib::transport::batched_uni_sender;
namespace log = common::log;
namespace packet_path = relay_lib::telemetry::packet_path;

// An envelope whose block digest starts with `first`.
std::vector<std::uint8_t> envelope_with_digest(std::uint8_t first) {
  // Brute force: i fills the first three bytes, low byte first, so i = 258 gives the block 2, 1,
  // 0, 7. About one hash in 256 starts with a given byte, so a match usually comes within some
  // hundreds of tries; the loop has no other exit.
  for (std::uint32_t i = 0;; ++i) {
    std::vector<std::uint8_t> block{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                    static_cast<std::uint8_t>(i >> 16), 7};
    if (common::Blake3::hash(block)[0] == first) {
      return relay_lib::schema::envelope::write_envelope({.pub_key = "author", .data = block});
    }
  }
}

// Keeps the record's own field order, so the comparisons below also fail when fields are merely
// reordered.
std::vector<std::string> names(const log::CaptureSink::Record& r) {
  std::vector<std::string> out;
  for (const auto& f : r.fields) out.push_back(f.name);
  return out;
}

class PathTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes trace_sequence start at 0 and gives each test a fresh budget, whatever an earlier test
    // in this process used up.
    packet_path::testing::set_record_counter(0);
    log::install(*log::Filter::parse("warn,vantorlink::packet_path=trace"), {capture});
  }
  void TearDown() override { log::install(*log::Filter::parse(""), {}); }
  std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
};

TEST_F(PathTrace, EnvelopesAreSampledByTheirBlockDigest) {
  auto traced = envelope_with_digest(0x20);
  auto untraced = envelope_with_digest(0x21);
  EXPECT_FALSE(trace_encrypted_envelope(9, untraced, Stage::OpenStarted));
  // Bytes that do not decode as an envelope count as not sampled; the caller gets false and
  // nothing is logged.
  EXPECT_FALSE(trace_encrypted_envelope(9, std::vector<std::uint8_t>{1, 2, 3}, Stage::OpenStarted));
  EXPECT_TRUE(capture->records().empty());

  EXPECT_TRUE(trace_encrypted_envelope(9, traced, Stage::OpenStarted));
  // The position adds two fields to the record: stream_id from the 6 and member_index from the 1.
  EXPECT_TRUE(trace_encrypted_envelope(9, traced, Stage::StreamMember, StreamPosition{6, 1}));
  auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "encrypted envelope transport");
  EXPECT_EQ(records[0].target, "vantorlink::packet_path");
  EXPECT_EQ(names(records[0]), (std::vector<std::string>{"trace_sequence", "trace_us", "stage", "block_digest",
                                                         "stable_connection_id", "encoded_bytes"}));
  EXPECT_EQ(*records[0].field("stage"), "transport_open_started");
  EXPECT_EQ(records[0].field("block_digest")->substr(0, 2), "20");
  EXPECT_EQ(records[0].field("block_digest")->size(), 64u);
  // This is the length of the whole envelope, not of the four-byte block inside it.
  EXPECT_EQ(*records[0].field("encoded_bytes"), std::to_string(traced.size()));
  EXPECT_EQ(names(records[1]),
            (std::vector<std::string>{"trace_sequence", "trace_us", "stage", "block_digest", "stable_connection_id",
                                      "stream_id", "member_index", "encoded_bytes"}));
  // Numbering is zero-based and the two rejected calls used up no number, so the second written
  // record has 1.
  EXPECT_EQ(*records[1].field("trace_sequence"), "1");
  EXPECT_EQ(*records[1].field("member_index"), "1");
}

TEST_F(PathTrace, SpentBudgetStillSamplesButWritesNothing) {
  auto traced = envelope_with_digest(0x00);
  packet_path::testing::set_record_counter(packet_path::kRecordLimit);
  EXPECT_TRUE(trace_encrypted_envelope(1, traced, Stage::QueueInsertionStarted));  // this one spends the budget
  // Drops whatever the call above may have logged, so the last check sees the second call alone.
  capture->clear();
  EXPECT_FALSE(trace_encrypted_envelope(1, traced, Stage::QueueInsertionStarted));  // tracing is off for good
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(PathTrace, StreamRecordsOnlyWithAContext) {
  trace_stream_buffer(std::nullopt, 2, 100, Stage::WriteStarted);
  EXPECT_TRUE(capture->records().empty());
  trace_stream_buffer(StreamTraceContext(44), 2, 100, Stage::FinAccepted);
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "QUIC stream buffer transition");
  EXPECT_EQ(names(records[0]), (std::vector<std::string>{"trace_sequence", "trace_us", "stage",
                                                         "stable_connection_id", "stream_id", "encoded_bytes"}));
  EXPECT_EQ(*records[0].field("stage"), "transport_fin_accepted");
}

TEST(PathTraceOff, NothingIsDecodedOrWritten) {
  auto capture = std::make_shared<log::CaptureSink>();
  log::install(*log::Filter::parse("warn"), {capture});
  // A first digest byte of 0x00 is sampled when tracing is on, as the budget test shows, so here
  // the filter has to be what gives false.
  EXPECT_FALSE(trace_encrypted_envelope(1, envelope_with_digest(0x00), Stage::OpenStarted));
  EXPECT_TRUE(capture->records().empty());
  log::install(*log::Filter::parse(""), {});
}

}  // namespace transport_path_trace_test
