// The UDP-submission record: when a connection has one, the counting at each point of a
// transmit's life, and the summary event.
#include "quic/runtime/connection/udp_submission.h"

#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "common/log.h"
#include "quic/core/congestion/bbr3.h"
#include "quic/core/congestion/cubic.h"

namespace runtime_udp_submission_test {

using namespace std::chrono_literals;
using quic::core::Instant;
namespace cc = quic::core::congestion;
namespace sub = quic::runtime::connection::udp_submission;

constexpr std::string_view kTarget = "quic::runtime::connection::udp_submission";
// All times are offsets from this fixed instant and no clock is read, so the expected microseconds
// are exact.
const Instant t0{std::chrono::seconds(50)};

// Callers pass `*bbr3()` as a temporary that is destroyed at the end of the statement, so a record
// must not depend on its controller afterwards.
std::unique_ptr<cc::Controller> bbr3() { return cc::ControllerFactory::build(std::make_shared<cc::Bbr3Config>(), t0, 1200); }
std::unique_ptr<cc::Controller> cubic() {
  return cc::ControllerFactory::build(std::make_shared<cc::CubicConfig>(), t0, 1200);
}

class UdpSubmissionTest : public ::testing::Test {
 protected:
  // May be called again within a test to change the level. The same capture sink is added each
  // time, so earlier events stay in it until it is cleared.
  void filter(const char* directives) {
    common::log::install(*common::log::Filter::parse(directives), {});
    common::log::add_sink(capture_);
  }
  void TearDown() override { common::log::install(*common::log::Filter::parse("off"), {}); }
  const common::log::CaptureSink::Record* residence() const {
    // The copy is a member so that the returned pointer stays valid after the call. The next call
    // replaces it and invalidates pointers from earlier ones.
    records_ = capture_->records();
    for (const auto& r : records_)
      if (r.message == "UDP submission residence") return &r;
    return nullptr;
  }
  // A missing field records a failure and reads as 0, so the remaining checks still run.
  std::uint64_t field(const common::log::CaptureSink::Record& r, std::string_view name) const {
    const auto* v = r.field(name);
    EXPECT_NE(v, nullptr) << name;
    return v ? std::stoull(*v) : 0;
  }
  std::shared_ptr<common::log::CaptureSink> capture_ = std::make_shared<common::log::CaptureSink>();
  mutable std::vector<common::log::CaptureSink::Record> records_;
};

TEST_F(UdpSubmissionTest, ARecordOnlyWithDebugEnabledAndARatePacedController) {
  // The three cases change one condition at a time: the level too high, then a controller that
  // does not qualify, then both conditions met.
  filter("info");
  EXPECT_FALSE(sub::is_enabled(*bbr3()));
  filter("info,quic::runtime::connection::udp_submission=debug");
  EXPECT_FALSE(sub::is_enabled(*cubic()));
  auto record = sub::is_enabled(*bbr3());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->generated_transmits, 0u);
  EXPECT_FALSE(record->stable_connection_id);
}

TEST_F(UdpSubmissionTest, AcceptedWholeOrInParts) {
  // 2,400 bytes in segments of 1,200.
  sub::SubmissionRecord whole;
  whole.on_generated(2400, t0);
  // The arguments after the record are the bytes accepted so far, the transmit's size, the bytes
  // and datagrams newly accepted, and the time. So far equal to size means the transmit is
  // complete.
  sub::record_accept(whole, 2400, 2400, 2400, 2, t0 + 300us);
  EXPECT_EQ(whole.generated_transmits, 1u);
  EXPECT_EQ(whole.generated_bytes, 2400u);
  EXPECT_EQ(whole.accepted_bytes, 2400u);
  EXPECT_EQ(whole.accepted_datagrams, 2u);
  EXPECT_EQ(whole.first_accepted_transmits, 1u);
  EXPECT_EQ(whole.first_accept_from_drive_poll_total_us, 300u);
  EXPECT_EQ(whole.first_accept_from_drive_poll_max_us, 300u);
  EXPECT_EQ(whole.fully_accepted_transmits, 1u);
  EXPECT_EQ(whole.full_accept_from_drive_poll_total_us, 300u);
  EXPECT_EQ(whole.full_accept_from_drive_poll_max_us, 300u);
  EXPECT_EQ(whole.partial_accepts, 0u);
  // Full acceptance clears the generation time, which marks that no transmit is outstanding.
  EXPECT_FALSE(whole.generated_at);

  sub::SubmissionRecord parts;
  parts.on_generated(2400, t0);
  // 1,200 of 2,400 bytes is a partial acceptance: it fixes the first-accept delay at 100 us and
  // leaves the generation time in place for the rest.
  sub::record_accept(parts, 1200, 2400, 1200, 1, t0 + 100us);
  EXPECT_TRUE(parts.generated_at);
  // The delay runs from generation, not from the previous part, hence 400 us and not 300. The part
  // that completes the transmit does not count as partial.
  sub::record_accept(parts, 2400, 2400, 1200, 1, t0 + 400us);
  EXPECT_EQ(parts.partial_accepts, 1u);
  EXPECT_EQ(parts.first_accepted_transmits, 1u);
  EXPECT_EQ(parts.first_accept_from_drive_poll_total_us, 100u);
  EXPECT_EQ(parts.first_accept_from_drive_poll_max_us, 100u);
  EXPECT_EQ(parts.fully_accepted_transmits, 1u);
  EXPECT_EQ(parts.full_accept_from_drive_poll_total_us, 400u);
  EXPECT_EQ(parts.full_accept_from_drive_poll_max_us, 400u);
  EXPECT_EQ(parts.accepted_datagrams, 2u);

  // An acceptance without a generation time counts bytes only.
  sub::SubmissionRecord untimed;
  // Nothing was generated, so there is no start to measure from and no transmit to count as
  // completed.
  sub::record_accept(untimed, 1200, 1200, 1200, 1, t0);
  EXPECT_EQ(untimed.accepted_bytes, 1200u);
  EXPECT_EQ(untimed.fully_accepted_transmits, 0u);
}

TEST_F(UdpSubmissionTest, RefusedThenRetiredCountsItsWholeSize) {
  sub::SubmissionRecord r;
  r.on_generated(1350, t0);
  r.on_would_block();
  r.on_writable_pending();
  // The second argument is what had already been accepted. With 0 the whole 1,350 bytes count as
  // retired and the partially accepted counter stays put.
  r.on_retired(1350, 0);
  EXPECT_EQ(r.would_block, 1u);
  EXPECT_EQ(r.writable_pending, 1u);
  EXPECT_EQ(r.retired_buffered_transmits, 1u);
  EXPECT_EQ(r.retired_buffered_bytes, 1350u);
  EXPECT_EQ(r.retired_partially_accepted_transmits, 0u);
  EXPECT_FALSE(r.generated_at);
}

TEST_F(UdpSubmissionTest, DelaysInWholeMicrosecondsSaturating) {
  // 5,000,999 ns is cut down to 5,000 us, not rounded up.
  EXPECT_EQ(sub::delay_us(t0, t0 + 5ms + 999ns), 5000u);
  // An end before the start gives zero and not a huge unsigned number.
  EXPECT_EQ(sub::delay_us(t0, t0 - 1ms), 0u);
  // This span is too wide for a signed 64-bit nanosecond count, so it must be handled without
  // overflow.
  EXPECT_EQ(sub::delay_us(Instant::min(), Instant::max()), std::numeric_limits<std::uint64_t>::max() / 1000u);
  sub::SubmissionRecord r;
  // Adding 10 to this value would wrap round to 8; the counter has to stop at the maximum.
  r.generated_bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  r.on_generated(10, t0);
  EXPECT_EQ(r.generated_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(UdpSubmissionTest, TheSummaryBalancesEveryTransmitAndByte) {
  filter("info,quic::runtime::connection::udp_submission=debug");
  auto record = sub::is_enabled(*bbr3());
  ASSERT_TRUE(record);
  auto& r = *record;
  // Fully accepted at once; in two parts; discarded after part was taken; refused and retired.
  r.on_generated(1200, t0);
  sub::record_accept(r, 1200, 1200, 1200, 1, t0 + 10us);
  r.on_generated(3600, t0);
  sub::record_accept(r, 2400, 3600, 2400, 2, t0 + 20us);
  sub::record_accept(r, 3600, 3600, 1200, 1, t0 + 30us);
  r.on_generated(2400, t0);
  sub::record_accept(r, 1200, 2400, 1200, 1, t0 + 40us);
  // Of the 2,400 bytes 1,200 were already accepted, so only the other 1,200 count as discarded,
  // and the transmit is noted as partially accepted.
  r.on_send_error_discard(2400, 1200);
  r.on_generated(800, t0);
  r.on_would_block();
  r.on_retired(800, 0);
  // Setting the id adds a field to the event, which makes twenty.
  r.stable_connection_id = 77;
  sub::emit_residence(r);

  const auto* e = residence();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->level, common::log::Level::Debug);
  EXPECT_EQ(e->target, kTarget);
  const std::vector<std::string> order = {"stable_connection_id",
                                          "generated_transmits",
                                          "generated_bytes",
                                          "accepted_bytes",
                                          "accepted_datagrams",
                                          "first_accepted_transmits",
                                          "first_accept_from_drive_poll_total_us",
                                          "first_accept_from_drive_poll_max_us",
                                          "fully_accepted_transmits",
                                          "full_accept_from_drive_poll_total_us",
                                          "full_accept_from_drive_poll_max_us",
                                          "partial_accepts",
                                          "writable_pending",
                                          "would_block",
                                          "send_error_discarded_transmits",
                                          "send_error_discarded_bytes",
                                          "send_error_partially_accepted_transmits",
                                          "retired_buffered_transmits",
                                          "retired_buffered_bytes",
                                          "retired_partially_accepted_transmits"};
  // The size is asserted first: it catches an extra field and keeps the indexing below within
  // bounds.
  ASSERT_EQ(e->fields.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(e->fields[i].name, order[i]);
  EXPECT_EQ(field(*e, "stable_connection_id"), 77u);
  EXPECT_EQ(field(*e, "generated_transmits"), 4u);
  // Each transmit has exactly one ending: 4 = 2 accepted + 1 discarded + 1 retired.
  EXPECT_EQ(field(*e, "generated_transmits"), field(*e, "fully_accepted_transmits") +
                                                  field(*e, "send_error_discarded_transmits") +
                                                  field(*e, "retired_buffered_transmits"));
  // In bytes: 1,200 + 3,600 + 2,400 + 800 = 8,000 generated, against 6,000 accepted + 1,200
  // discarded + 800 retired.
  EXPECT_EQ(field(*e, "generated_bytes"), field(*e, "accepted_bytes") + field(*e, "send_error_discarded_bytes") +
                                              field(*e, "retired_buffered_bytes"));
  EXPECT_EQ(field(*e, "send_error_partially_accepted_transmits"), 1u);
  EXPECT_EQ(field(*e, "partial_accepts"), 2u);
  // The first-accept maximum comes from the transmit that was later discarded. That one never
  // completed, so the full-accept maximum is the 30 us of the two-part transmit.
  EXPECT_EQ(field(*e, "first_accept_from_drive_poll_max_us"), 40u);
  EXPECT_EQ(field(*e, "full_accept_from_drive_poll_max_us"), 30u);
}

TEST_F(UdpSubmissionTest, TheSummaryLeavesOutAnUnknownIdAndFollowsTheFilterOfItsTime) {
  filter("info,quic::runtime::connection::udp_submission=debug");
  auto record = sub::is_enabled(*bbr3());
  ASSERT_TRUE(record);
  sub::emit_residence(*record);
  const auto* e = residence();
  ASSERT_NE(e, nullptr);
  // The twenty fields less the id, which is left out and not written as zero.
  EXPECT_EQ(e->fields.size(), 19u);
  EXPECT_EQ(e->fields.front().name, "generated_transmits");

  // Without the clear, `residence()` would find the event emitted above and the last check would
  // fail.
  capture_->clear();
  filter("info");
  // The record was obtained while debug was on, yet the filter in force at the time of emission
  // decides.
  sub::emit_residence(*record);
  EXPECT_EQ(residence(), nullptr);
}

}  // namespace runtime_udp_submission_test
