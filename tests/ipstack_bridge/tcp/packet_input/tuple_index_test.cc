/*
 * Tests the set of live TCP connection keys and the log of refused SYNs. Registering a key returns
 * an object that owns the entry, and the key stays in the index until that object is reset or
 * destroyed. Lookups and registrations return a value or an error, so "absent" and "could not
 * answer" stay distinct. The refusal tests drive SynRefusals through whole episodes and compare
 * the exact log lines.
 */
#include "ipstack_bridge/tcp/packet_input/tuple_index.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "ipstack_bridge/tcp/captured_log.h"
#include "ipstack_bridge/tcp/packet_input/refusals.h"

namespace ipstack_bridge::tcp::packet_input {
namespace packet_input_tuple_index_test {
namespace wire = ipstack::wire;

// Only the ports vary, so keys from this helper differ in nothing else.
TcpConnectionKey v4_key(std::uint16_t source_port, std::uint16_t destination_port = 443) {
  return {{wire::Ipv4Address{{10, 0, 0, 2}}, source_port}, {wire::Ipv4Address{{192, 168, 1, 7}}, destination_port}};
}

using ipstack_bridge_test::CapturedLog;

TEST(TcpTupleIndex, AKeyIsHeldFromRegistrationUntilItsRegistrationGoes) {
  auto index = TcpTupleIndex::create();
  const auto key = v4_key(40'000);
  EXPECT_EQ(index->contains(key), false);
  auto registration = index->register_key(key);
  ASSERT_TRUE(registration);
  EXPECT_EQ(index->contains(key), true);
  // Either endpoint differing, or the family, is another connection.
  EXPECT_EQ(index->contains(v4_key(40'001)), false);
  EXPECT_EQ(index->contains(v4_key(40'000, 444)), false);
  TcpConnectionKey swapped{key.destination, key.source};
  EXPECT_EQ(index->contains(swapped), false);
  TcpConnectionKey v6{{wire::Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2}}, 40'000}, key.destination};
  EXPECT_EQ(index->contains(v6), false);

  auto again = index->register_key(key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "TCP tuple already registered");
  EXPECT_EQ(again.error().code(), EIO);

  // A moved registration removes its key once.
  std::optional<TcpTupleRegistration> moved(std::move(*registration));
  // Assigning an error destroys the moved-from registration. The key must survive that, since
  // ownership has passed to the object in moved.
  registration = std::unexpected(common::IoError(EIO));
  EXPECT_EQ(index->contains(key), true);
  moved.reset();
  EXPECT_EQ(index->contains(key), false);
  EXPECT_EQ(index->size(), 0u);
  EXPECT_TRUE(index->register_key(key));  // dropped at once
}

TEST(TcpTupleIndex, ARegistrationKeepsItsIndexAlive) {
  std::weak_ptr<TcpTupleIndex> weak;
  std::optional<TcpTupleRegistration> registration;
  {
    auto index = TcpTupleIndex::create();
    weak = index;
    // The index pointer goes out of scope right after this, leaving the registration as the only
    // thing that can keep the index alive.
    registration.emplace(*index->register_key(v4_key(1)));
  }
  EXPECT_FALSE(weak.expired());
  registration.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(TcpTupleIndex, APoisonedIndexRefusesLookupsAndItsCleanupIsLogged) {
  CapturedLog log;
  auto index = TcpTupleIndex::create();
  auto registration = *index->register_key(v4_key(1));
  index->poison_for_test();
  EXPECT_EQ(index->contains(v4_key(1)).error().text(), "TCP tuple index poisoned");
  EXPECT_EQ(index->register_key(v4_key(2)).error().text(), "TCP tuple index poisoned");
  // A cleanup has no caller to hand an error to, so the poisoned state shows up as a log line
  // instead.
  registration.reset();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"TCP tuple index poisoned during socket cleanup"});
}

TEST(TcpTupleIndex, ManyConnectionsOfOnePeerAndRemovalsFromOtherThreads) {
  auto index = TcpTupleIndex::create();
  std::vector<TcpTupleRegistration> held;
  // Each port from 1 to 5,000 gives a distinct key, so no registration is refused as a duplicate.
  for (std::uint16_t port = 1; port <= 5'000; ++port) held.push_back(*index->register_key(v4_key(port)));
  EXPECT_EQ(index->size(), 5'000u);
  // The socket step drops registrations on its own thread while admission looks keys up.
  std::atomic<bool> done{false};
  std::thread remover([&] {
    held.clear();
    done.store(true);
  });
  std::size_t lookups = 0, failed = 0;
  while (!done.load()) {
    // Present or already removed, but always answered.
    if (!index->contains(v4_key(static_cast<std::uint16_t>(1 + lookups % 5'000))).has_value()) ++failed;
    ++lookups;
  }
  remover.join();
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(index->contains(v4_key(1)), false);
  EXPECT_EQ(index->size(), 0u);
}

TEST(SynRefusals, AnEpisodeLogsItsFirstRefusalAndItsEnd) {
  CapturedLog log;
  SynRefusals refusals;
  refusals.admitted();  // no episode: nothing
  // Five refusals come from each of two queues. They form one episode: only the first is logged,
  // with its queue and capacity, and the count of 10 spans both.
  for (int i = 0; i < 10; ++i) {
    refusals.refused(i < 5 ? TcpAdmissionQueue::Listener : TcpAdmissionQueue::SocketLifetime, i < 5 ? 8 : 4);
  }
  EXPECT_EQ(refusals.refused_syns(), 10u);
  refusals.admitted();
  EXPECT_EQ(refusals.refused_syns(), 0u);
  refusals.admitted();
  // The count was reset by the admission, so this refusal opens a new episode and is logged again.
  // Nothing ends it, hence no second "restored" line.
  refusals.refused(TcpAdmissionQueue::SharedElasticCapacity, 192);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "TCP admission capacity exhausted; new SYN refused admission_queue=Listener capacity=8",
                             "TCP admission capacity restored refused_syns=10",
                             "TCP admission capacity exhausted; new SYN refused admission_queue=SharedElasticCapacity "
                             "capacity=192",
                         }));
}

}  // namespace packet_input_tuple_index_test
}  // namespace ipstack_bridge::tcp::packet_input
