// The mesh engine's event handler: assignments logged with their proof-of-work measure, the
// session settled by a relay's own assignment, activity counted on every notification but told
// to the observer at most once per 250 ms.
#include "mesh_vpn/mesh/engine_events.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/mesh/relay_diagnostics.h"
#include "mesh_vpn/mesh/relay_readiness.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::mesh::engine {
namespace engine_events_test {

namespace events = vantor_client_lib::events;
using Record = common::log::CaptureSink::Record;
using Difficulty = relay_lib::pow::difficulty::Difficulty;

// Wires a handler to a real runtime state and a log sink that keeps its records. The handler is
// built from the runtime and the relay, so it is declared after them. The constructor and the
// destructor switch the installed logging, so two of these should not be alive at once.
struct Bench {
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  // Started a second ago, so the first notification may tell the observer.
  std::shared_ptr<status::VpnRuntimeState> runtime =
      std::make_shared<status::VpnRuntimeState>(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  std::shared_ptr<RelayClientHandle> relay = std::make_shared<RelayClientHandle>();
  MeshEngineEvents handler{runtime, relay, std::make_shared<RelayDiagnostics>()};
  int observed = 0;
  Bench() {
    common::log::install(*common::log::Filter::parse("info"), {sink});
    // The callback holds a pointer to this object, so a Bench must not be copied or moved once
    // built.
    runtime->set_observer([this] { ++observed; });
  }
  ~Bench() { common::log::install(*common::log::Filter::parse("off"), {}); }
  // Copies out the assignment records in the order they were logged and leaves other messages
  // aside, so a test can count them exactly.
  std::vector<Record> assignments() const {
    std::vector<Record> out;
    for (auto& r : sink->records())
      if (r.message == "VPN bandwidth assignment changed") out.push_back(r);
    return out;
  }
};

TEST(MeshEngineEvents, TheEmptyFirstAssignmentIsLoggedOnceWithZeroRatesAndSettlesNothing) {
  Bench b;
  b.handler.on_event({events::NetworkEvent::BandwidthAssignment{}});
  auto lines = b.assignments();
  // Fatal on purpose: the checks below index the first record.
  ASSERT_EQ(lines.size(), 1u);
  for (auto name : {"assigned_bytes_per_second", "upload_bytes_per_second", "download_bytes_per_second",
                    "assignment_generation", "work_quantum_bytes"})
    EXPECT_EQ(*lines[0].field(name), "0") << name;
  EXPECT_EQ(*lines[0].field("cooperative_pacing"), "false");
  EXPECT_EQ(lines[0].target, "mesh_vpn::mesh::engine");
  EXPECT_FALSE(b.runtime->session_settled());

  // Unlike the first event, this one names a relay, and that is what settles the session.
  b.handler.on_event({events::NetworkEvent::BandwidthAssignment{.relay = "127.0.0.1:4433", .assigned_bytes_per_second = 9}});
  EXPECT_TRUE(b.runtime->session_settled()) << "a relay's own assignment settles the session";
  b.runtime->reset_for_run();
  EXPECT_FALSE(b.runtime->session_settled()) << "every run starts unsettled";
}

// The logged work is 2^n_bits * t_cost * m_cost: 2^20 * 2 * 3 = 6,291,456. With express set the
// costs are left out, so costs of 7 and 9 still give 1,048,576. At 200 bits the result stays at
// the largest Work value and does not wrap. The expected texts go through fmt as doubles, so they
// do not depend on how it spells a whole number.
TEST(MeshEngineEvents, RequiredProofOfWorkIsTwoToTheBitsTimesTheCostsUnlessExpress) {
  struct Case {
    Difficulty difficulty;
    std::string required;
  };
  const Case cases[] = {
      {{.express = true, .t_cost = 7, .m_cost = 9, .n_bits = 20}, fmt::format("{}", 1048576.0)},
      {{.express = false, .t_cost = 2, .m_cost = 3, .n_bits = 20}, fmt::format("{}", 6291456.0)},
      {{.express = true, .t_cost = 1, .m_cost = 1, .n_bits = 200},
       fmt::format("{}", static_cast<double>(~relay_lib::pow::difficulty::Work{0}))},
  };
  for (const auto& c : cases) {
    // A new Bench for each case, so that its record is the only one and sits at index 0.
    Bench b;
    b.handler.on_event({events::NetworkEvent::BandwidthAssignment{.relay = "r", .difficulty = c.difficulty}});
    ASSERT_EQ(b.assignments().size(), 1u);
    EXPECT_EQ(*b.assignments()[0].field("required_pow_work"), c.required) << int(c.difficulty.n_bits);
  }
}

TEST(MeshEngineEvents, TwoNotificationsWithinAQuarterSecondCountTwiceAndTellOnce) {
  Bench b;
  // Both counts are compared with their values at this point, so whatever the setup adds does not
  // matter.
  const int before = b.observed;
  const auto counted = b.runtime->dropped_packets.load();
  EXPECT_FALSE(b.handler.on_notify({}));
  EXPECT_FALSE(b.handler.on_notify({}));
  EXPECT_EQ(b.runtime->dropped_packets.load(), counted + 2);
  // The second call follows at once and falls inside the 250 ms window: it is counted, but the
  // observer is not told again.
  EXPECT_EQ(b.observed, before + 1);
  // No connected relay and no change of the count: the refresh tells nobody.
  b.handler.on_connectivity_changed();
  b.handler.on_message_status("message", 1);
  EXPECT_EQ(b.observed, before + 1);
}

}  // namespace engine_events_test
}  // namespace mesh_vpn::mesh::engine
