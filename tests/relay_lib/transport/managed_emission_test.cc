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
  pacing::ManagedPayloadPermit permit(std::uint64_t size) {
    return {.view = 7, .deadline = std::nullopt, .reservation = std::nullopt, .gate = gate, .reserved_size = size};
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
  auto other_view = run(client::prepare_managed_payload(8, p, packet, expiry(1s), Scope::ReservedLiveSession,
                                                        Phase::PrepareAndPace));
  EXPECT_EQ((*other_view)->error().text(), "managed payload permit belongs to a different relay identity view");
  auto plain = fixtures::envelope({.data = fixtures::serialized(fixtures::record(fixtures::identity().text))});
  auto unsigned_packet = run(client::prepare_managed_payload(7, p, plain, expiry(1s), Scope::ReservedLiveSession,
                                                             Phase::PrepareAndPace));
  EXPECT_EQ((*unsigned_packet)->error().text(), "Malformed session envelope: session authentication is missing");
  auto no_deadline = [](std::int64_t) -> common::Result<Instant, std::string> {
    return std::unexpected(std::string("Signed packet timestamp is stale or too far in the future"));
  };
  for (auto conversion : {client::ExpiryAfter(no_deadline), expiry(0s)}) {
    auto r = run(client::prepare_managed_payload(7, p, packet, conversion, Scope::ReservedLiveSession,
                                                 Phase::PrepareAndPace));
    EXPECT_EQ((*r)->error().text(), "managed packet timestamp expired before emission");
  }
  EXPECT_FALSE(p.reservation);
}

TEST_F(ManagedEmission, ReservesThePacketsExactSize) {
  gate.set_policy(true, 1'000'000, 1'000'000);
  auto p = permit(10'000);
  auto r = run(client::prepare_managed_payload(7, p, packet, expiry(5s), Scope::ReservedLiveSession,
                                               Phase::PrepareAndPace));
  ASSERT_TRUE(r->has_value() && (*r)->has_value()) << (*r)->error().text();
  EXPECT_EQ(***r, clock->now() + 5s);
  ASSERT_TRUE(p.reservation);
  EXPECT_EQ(p.reserved_size, packet.size());
  EXPECT_EQ(gate.snapshot().reserved, emission_gate::NanoBytes{packet.size()} * emission_gate::kNanoPerByte);
}

TEST_F(ManagedEmission, DeadlinePassingAtTheGateLeavesNothingReserved) {
  gate.set_policy(true, 0, 0);  // every admission waits
  auto p = permit(packet.size());
  auto r = run(client::prepare_managed_payload(7, p, packet, expiry(1s), Scope::ReservedLiveSession,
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
  auto r = run(client::prepare_managed_payload(7, p, packet, expiry(1s), Scope::ReservedLiveSession,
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
  ASSERT_TRUE((*run(pacing::reserve_managed_payload(p, 1'000)))->has_value());
  ASSERT_TRUE((*run(pacing::reserve_managed_payload(p, 3'000)))->has_value());
  EXPECT_EQ(gate.snapshot().reserved, emission_gate::NanoBytes{3'000} * emission_gate::kNanoPerByte);  // not 4,000
  ASSERT_TRUE((*run(pacing::reserve_managed_payload(p, 500)))->has_value());
  EXPECT_EQ(gate.snapshot().reserved, emission_gate::NanoBytes{500} * emission_gate::kNanoPerByte);
  EXPECT_EQ(p.reserved_size, 500u);

  // A denied reservation (the policy changed in kind) is replaced by a fresh admission.
  auto old_generation = p.reservation->generation();
  gate.set_policy(true, 0, 0);
  gate.set_policy(true, 1'000'000, 1'000'000);
  ASSERT_TRUE((*run(pacing::reserve_managed_payload(p, 500)))->has_value());
  EXPECT_NE(p.reservation->generation(), old_generation);

  ASSERT_TRUE(p.reservation->start());
  auto grown = run(pacing::reserve_managed_payload(p, 900));
  EXPECT_EQ((*grown)->error().text(), "started emission reservation cannot be resized");
  EXPECT_FALSE(p.reservation);
  // Without a reservation: a fresh admission of the old size, then the shrink.
  ASSERT_TRUE((*run(pacing::reserve_managed_payload(p, 100)))->has_value());
  EXPECT_EQ(p.reserved_size, 100u);
  EXPECT_EQ(gate.snapshot().reserved, emission_gate::NanoBytes{100} * emission_gate::kNanoPerByte);
}

}  // namespace transport_managed_emission_test
