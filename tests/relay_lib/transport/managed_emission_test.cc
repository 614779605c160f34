#include "relay_lib/transport/managed_emission.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/result.h"
#include "relay_lib/schema/fixtures.h"

namespace transport_managed_emission_test {
namespace asio = boost::asio;
using namespace relay_lib::transport;
using namespace std::chrono_literals;
using relay_lib::metrics::Phase;
using relay_lib::metrics::Scope;

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}

class ManagedEmission : public ::testing::Test {
 protected:
  template <typename T>
  std::shared_ptr<std::optional<T>> run(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, store(std::move(task), out), asio::detached);
    io.restart();
    io.poll();
    return out;
  }
  void advance(std::chrono::nanoseconds d) {
    clock->advance(d);
    io.restart();
    io.poll();
  }
  // A holder that has not been admitted yet (its first resize admits it), reserved under view 7.
  pacing::ManagedReservation permit(std::uint64_t size) {
    return {.deadline = std::nullopt, .reservation = std::nullopt, .gate = gate, .reserved_bytes = size};
  }
  // A packet of a signed session envelope, with a deadline `lifetime` from now.
  client::ExpiryAfter expiry(std::chrono::nanoseconds lifetime) {
    return [this, lifetime](std::int64_t) -> common::Result<Instant, std::string> { return clock->now() + lifetime; };
  }

  asio::io_context io;
  std::shared_ptr<common::rt::ManualClock> clock = std::make_shared<common::rt::ManualClock>();
  EmissionGate gate{clock};
  std::vector<std::uint8_t> packet = fixtures::envelope(
      {.data = fixtures::serialized(fixtures::record(fixtures::identity().text)), .session = true,
       .proofs = fixtures::proofs(2)});
};

TEST_F(ManagedEmission, RefusalsBeforeTheGate) {
  auto p = permit(packet.size());
  auto other_view = run(client::prepare_managed_payload(8, 7, p, packet.size(), client::signed_packet_deadline(packet, expiry(1s)), clock, Scope::ReservedLiveSession,
                                                        Phase::PrepareAndPace));
  EXPECT_EQ((*other_view)->error().text(), "managed payload permit belongs to a different relay identity view");
  auto plain = fixtures::envelope({.data = fixtures::serialized(fixtures::record(fixtures::identity().text))});
  auto unsigned_packet = run(client::prepare_managed_payload(7, 7, p, plain.size(), client::signed_packet_deadline(plain, expiry(1s)), clock, Scope::ReservedLiveSession,
                                                             Phase::PrepareAndPace));
  EXPECT_EQ((*unsigned_packet)->error().text(), "Malformed session envelope: session authentication is missing");
  auto no_deadline = [](std::int64_t) -> common::Result<Instant, std::string> {
    return std::unexpected(std::string("Signed packet timestamp is stale or too far in the future"));
  };
  // A deadline that cannot be had, or one equal to now, is the session packet's own expiry.
  for (auto conversion : {client::ExpiryAfter(no_deadline), expiry(0s)}) {
    auto r = run(client::prepare_managed_payload(7, 7, p, packet.size(), client::signed_packet_deadline(packet, conversion), clock, Scope::ReservedLiveSession,
                                                 Phase::PrepareAndPace));
    EXPECT_EQ((*r)->error().text(), "signed peer session packet expired before emission");
    EXPECT_EQ((*r)->error().kind, SendError::Kind::SessionPacketExpired);
  }
  EXPECT_FALSE(p.reservation);
}

TEST_F(ManagedEmission, ReservesThePacketsExactSize) {
  gate.set_policy(true, 1'000'000, 1'000'000);
  auto p = permit(10'000);
  auto r = run(client::prepare_managed_payload(7, 7, p, packet.size(), client::signed_packet_deadline(packet, expiry(5s)), clock, Scope::ReservedLiveSession,
                                               Phase::PrepareAndPace));
  ASSERT_TRUE(r->has_value() && (*r)->has_value()) << (*r)->error().text();
  EXPECT_EQ(***r, clock->now() + 5s);
  ASSERT_TRUE(p.reservation);
  EXPECT_EQ(p.reserved_bytes, packet.size());
  EXPECT_EQ(gate.snapshot().reserved, emission_gate::NanoBytes{packet.size()} * emission_gate::kNanoPerByte);
}

TEST_F(ManagedEmission, DeadlinePassingAtTheGateLeavesNothingReserved) {
  gate.set_policy(true, 0, 0);  // every admission waits
  auto p = permit(packet.size());
  auto r = run(client::prepare_managed_payload(7, 7, p, packet.size(), client::signed_packet_deadline(packet, expiry(1s)), clock, Scope::ReservedLiveSession,
                                               Phase::PrepareAndPace));
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(gate.snapshot().waiters, 1u);
  advance(1s);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->error().text(), "managed packet timestamp expired before emission");
  EXPECT_FALSE(p.reservation);
  EXPECT_EQ(gate.snapshot().waiters, 0u);
  EXPECT_EQ(gate.snapshot().reserved, 0u);
}

// The gate grants the waiting packet, but the deadline has passed by the time the grant is seen:
// the reservation is given back rather than written late.
TEST_F(ManagedEmission, AGrantThatComesAsTheDeadlinePassesIsReleased) {
  gate.set_policy(true, 0, 0);  // every admission waits
  auto p = permit(packet.size());
  auto r = run(client::prepare_managed_payload(7, 7, p, packet.size(), client::signed_packet_deadline(packet, expiry(1s)), clock, Scope::ReservedLiveSession,
                                               Phase::PrepareAndPace));
  ASSERT_FALSE(r->has_value());
  ASSERT_EQ(gate.snapshot().waiters, 1u);
  // The credit comes and the deadline passes before either is looked at: the scheduler grants
  // first, then the deadline's timer fires.
  gate.set_policy(true, 1'000'000, 1'000'000);
  clock->advance(1s);
  io.restart();
  io.poll();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->error().text(), "managed packet timestamp expired before emission");
  EXPECT_FALSE(p.reservation);
  EXPECT_EQ(gate.snapshot().reserved, 0u);
  EXPECT_EQ(gate.snapshot().waiters, 0u);
}

TEST_F(ManagedEmission, GrowTradesShrinkResizesStartedCannotGrow) {
  gate.set_policy(true, 1'000'000, 1'000'000);
  auto p = permit(1'000);
  ASSERT_TRUE((*run(pacing::resize_reservation(p, 1'000)))->has_value());
  ASSERT_TRUE((*run(pacing::resize_reservation(p, 3'000)))->has_value());
  EXPECT_EQ(gate.snapshot().reserved, emission_gate::NanoBytes{3'000} * emission_gate::kNanoPerByte);  // not 4,000
  ASSERT_TRUE((*run(pacing::resize_reservation(p, 500)))->has_value());
  EXPECT_EQ(gate.snapshot().reserved, emission_gate::NanoBytes{500} * emission_gate::kNanoPerByte);
  EXPECT_EQ(p.reserved_bytes, 500u);

  // A denied reservation (the policy changed in kind) is replaced by a fresh admission.
  auto old_generation = p.reservation->generation();
  gate.set_policy(true, 0, 0);
  gate.set_policy(true, 1'000'000, 1'000'000);
  ASSERT_TRUE((*run(pacing::resize_reservation(p, 500)))->has_value());
  EXPECT_NE(p.reservation->generation(), old_generation);

  ASSERT_TRUE(p.reservation->start());
  auto grown = run(pacing::resize_reservation(p, 900));
  EXPECT_EQ((*grown)->error().text(), "started emission reservation cannot be resized");
  EXPECT_FALSE(p.reservation);
  // Without a reservation: a fresh admission of the old size, then the shrink.
  ASSERT_TRUE((*run(pacing::resize_reservation(p, 100)))->has_value());
  EXPECT_EQ(p.reserved_bytes, 100u);
  EXPECT_EQ(gate.snapshot().reserved, emission_gate::NanoBytes{100} * emission_gate::kNanoPerByte);
}

// An admission granted at once leaves the holder's flag clear; one that had to queue sets it,
// and nothing clears it afterwards.
TEST_F(ManagedEmission, AdmissionsThatQueueMarkTheHolderForGood) {
  auto held = permit(2'000);  // not admitted yet: its first resize admits it at once
  ASSERT_TRUE((*run(pacing::resize_reservation(held, 2'000)))->has_value());
  EXPECT_FALSE(held.waited);
  ASSERT_TRUE(held.reservation);

  // A growth that has to queue sets the flag, and nothing clears it afterwards.
  gate.set_policy(true, 1'000, 0);  // a new policy: the reservation is re-admitted, then grown
  auto grown = run(pacing::resize_reservation(held, 3'000));
  EXPECT_FALSE(grown->has_value());
  for (int i = 0; i < 20 && !grown->has_value(); ++i) advance(500ms);
  ASSERT_TRUE(grown->has_value() && (*grown)->has_value()) << (*grown)->error().text();
  EXPECT_TRUE(held.waited);
  EXPECT_EQ(held.reserved_bytes, 3'000u);
  ASSERT_TRUE((*run(pacing::resize_reservation(held, 1'000)))->has_value());
  EXPECT_TRUE(held.waited);
  // Zero bytes is no size: refused, the holder keeps what it had.
  EXPECT_EQ((*run(pacing::resize_reservation(held, 0)))->error().text(), "emission reservation cannot be resized");
  EXPECT_EQ(held.reserved_bytes, 1'000u);
  EXPECT_TRUE(held.reservation);
}

}  // namespace transport_managed_emission_test

namespace transport_managed_emission_test {

// The preparation without a wait answers every case the waiting one answers at once, with the
// same outcome, holder, gate and timing; where the holder must wait for an admission it answers
// nothing and leaves the holder as it was, for the waiting form.
TEST_F(ManagedEmission, ThePreparationWithoutAWaitAnswersAsTheWaitingOneOrLeavesItToIt) {
  gate.set_policy(true, 1'000'000, 1'000'000);
  const std::size_t size = packet.size();
  enum class Holder { Exact, Larger, Smaller, Empty, Denied, Started };
  struct Case {
    std::string name;
    std::uint64_t view;
    std::chrono::nanoseconds lifetime;
    Holder holder;
    bool answered_at_once;
  };
  const Case cases[] = {
      {"kept at its size", 7, 5s, Holder::Exact, true},
      {"shrunk to the packet", 7, 5s, Holder::Larger, true},
      {"another view", 8, 5s, Holder::Exact, true},
      {"expired before the gate", 7, 0s, Holder::Exact, true},
      {"a started reservation cannot shrink", 7, 5s, Holder::Started, true},
      {"smaller: must grow", 7, 5s, Holder::Smaller, false},
      {"never admitted", 7, 5s, Holder::Empty, false},
      {"denied by a policy change", 7, 5s, Holder::Denied, false},
  };
  auto holder_of = [&](Holder kind) {
    const std::uint64_t bytes = kind == Holder::Larger ? size + 500 : kind == Holder::Smaller ? size - 10 : size;
    auto p = permit(bytes);
    if (kind == Holder::Empty) return p;
    EXPECT_TRUE((*run(pacing::resize_reservation(p, bytes)))->has_value());
    if (kind == Holder::Started) {
      EXPECT_TRUE(p.reservation->start());
    }
    return p;
  };
  auto counts = [] {
    for (const auto& cell : relay_lib::metrics::send_phases::snapshot(relay_lib::metrics::SendPhaseMetrics::global()))
      if (cell.scope == Scope::ReservedLiveSession && cell.phase == Phase::PrewriteReady)
        return std::tuple(cell.succeeded, cell.failed, cell.cancelled);
    return std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>();
  };
  auto text = [](const common::Result<Instant, SendError>& r) { return r ? std::string("ok") : r.error().text(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto quick = holder_of(c.holder);
    if (c.holder == Holder::Denied) {
      gate.set_policy(true, 0, 0);
      gate.set_policy(true, 1'000'000, 1'000'000);
    }
    const auto before = counts();
    auto now = client::prepare_managed_payload_now(c.view, 7, quick, size, client::signed_packet_deadline(packet, expiry(c.lifetime)),
                                                   *clock, Scope::ReservedLiveSession, Phase::PrewriteReady);
    const auto after_now = counts();
    ASSERT_EQ(now.has_value(), c.answered_at_once);
    if (!now) {
      EXPECT_EQ(after_now, before) << "nothing timed";
      EXPECT_EQ(quick.reserved_bytes, c.holder == Holder::Smaller ? size - 10 : size) << "the holder untouched";
      EXPECT_EQ(quick.reservation.has_value(), c.holder != Holder::Empty);
      continue;
    }
    const auto quick_reserved = gate.snapshot().reserved;
    quick.reservation.reset();  // the first form's reservation goes back before the second is made
    auto waiting = holder_of(c.holder);
    const auto before_wait = counts();
    auto r = run(client::prepare_managed_payload(c.view, 7, waiting, size, client::signed_packet_deadline(packet, expiry(c.lifetime)),
                                                 clock, Scope::ReservedLiveSession, Phase::PrewriteReady));
    ASSERT_TRUE(r->has_value()) << "the waiting form answers at once too";
    EXPECT_EQ(text(*now), text(**r));
    if (*now && **r) {
      EXPECT_EQ(**now, ***r);
    }
    EXPECT_EQ(gate.snapshot().reserved, quick_reserved);
    const auto [s0, f0, c0] = before;
    const auto [s1, f1, c1] = after_now;
    const auto [s2, f2, c2] = before_wait;
    const auto [s3, f3, c3] = counts();
    EXPECT_EQ(std::tuple(s1 - s0, f1 - f0, c1 - c0), std::tuple(s3 - s2, f3 - f2, c3 - c2)) << "timed alike";
  }
}

}  // namespace transport_managed_emission_test
