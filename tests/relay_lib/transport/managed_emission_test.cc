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
