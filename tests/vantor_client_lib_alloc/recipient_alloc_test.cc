// The recipient of a received session packet as its registration is looked up for every packet:
// its text is held in place, so the look-up copies the registration's handles and allocates
// nothing. Counted on the calling thread only (the manager's workers run beside it).
#include <atomic>

#include <gtest/gtest.h>

#include "support/allocation_counter.h"
#include "vantor_client_lib/network/manager_fixture.h"
#include "vantor_client_lib/network/receiver/session_packet.h"

namespace recipient_alloc_test {

using namespace manager_fixture;
namespace receiver = vantor_client_lib::network::receiver;

TEST(RecipientAllocations, ARegisteredRecipientIsLookedUpWithoutAnAllocationAndOthersAreNone) {
  ManagerBench bench;
  const std::string mine = bench.manager->register_identity(new_identity(), std::make_shared<RecordingHandler>());
  const std::string stranger = relay_lib::crypto::asymmetric::encode_identity(new_identity()->identity());
  ASSERT_TRUE(receiver::recipient_of(*bench.manager, mine));  // warm: the map's shard and its lock

  std::atomic<std::uint64_t> counted{0};
  support::count_thread_into(&counted);
  std::size_t found = 0;
  for (int i = 0; i < 100; ++i) {
    auto to = receiver::recipient_of(*bench.manager, mine);
    if (to && to->identity.view() == mine && to->entry.identity) ++found;
  }
  support::count_thread_into(nullptr);
  EXPECT_EQ(found, 100u);
  EXPECT_EQ(counted.load(), 0u) << "allocations for 100 look-ups";

  // Only a registered identity is a recipient: a stranger's text, a cut one and one too long.
  const std::string cut = mine.substr(0, mine.size() - 1);
  const std::string longer = mine + "A";
  for (const std::string& text : {stranger, cut, longer, std::string()})
    EXPECT_FALSE(receiver::recipient_of(*bench.manager, text)) << text;
}

}  // namespace recipient_alloc_test
