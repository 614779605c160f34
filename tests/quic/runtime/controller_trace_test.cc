// The event that ties a connection to its congestion controller.
#include "quic/runtime/connection/controller_trace.h"

#include <memory>

#include <gtest/gtest.h>

#include "common/log.h"
#include "quic/core/congestion/bbr3.h"
#include "quic/core/congestion/cubic.h"
#include "quic/udp/loopback.h"

namespace runtime_controller_trace_test {

using quic::runtime::connection::controller_trace::ControllerTrace;
using quic::runtime::connection::controller_trace::emit_connection;
using quic_udp_test::address;
namespace cc = quic::core::congestion;

// Checks when a trace logs the event that names a connection's controller and remote. Each test
// sets the log filter, creates a trace from a controller, binds it to a connection number and
// calls emit_connection, then reads the captured records through events(). The filter has to come
// before create, since that call fixes whether the trace is armed, and bind has to come before the
// first event that should appear.
const quic::core::Instant t0{std::chrono::seconds(50)};

class ControllerTraceTest : public ::testing::Test {
 protected:
  void filter(const char* directives) {
    common::log::install(*common::log::Filter::parse(directives), {});
    common::log::add_sink(capture_);
  }
  // The log setup is shared by the whole process, so it is switched off here rather than left on
  // for the next test.
  void TearDown() override { common::log::install(*common::log::Filter::parse("off"), {}); }
  std::vector<common::log::CaptureSink::Record> events() const {
    std::vector<common::log::CaptureSink::Record> out;
    for (auto& r : capture_->records())
      if (r.message == "BBRv3 controller connection") out.push_back(r);
    return out;
  }
  std::shared_ptr<common::log::CaptureSink> capture_ = std::make_shared<common::log::CaptureSink>();
  std::unique_ptr<cc::Controller> bbr3_ = cc::ControllerFactory::build(std::make_shared<cc::Bbr3Config>(), t0, 1200);
  std::unique_ptr<cc::Controller> cubic_ = cc::ControllerFactory::build(std::make_shared<cc::CubicConfig>(), t0, 1200);
};

TEST_F(ControllerTraceTest, DisabledForGoodWithoutDebugOrWithoutARatePacedController) {
  filter("info");
  auto quiet = ControllerTrace::create(*bbr3_);
  filter("info,quic::core::congestion::bbr3::model=debug");
  auto windowed = ControllerTrace::create(*cubic_);
  // quiet was created while only info passed, and windowed has debug but a Cubic controller. Debug
  // is on by now, yet quiet stays disabled, and neither bind nor the BBRv3 id passed below arms
  // either trace.
  for (auto* trace : {&quiet, &windowed}) {
    EXPECT_TRUE(trace->is_disabled());
    trace->bind(7);
    emit_connection(*trace, cc::instance_id(*bbr3_), address("192.0.2.1", 443));
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(ControllerTraceTest, OneEventPerChangeOfControllerOrRemote) {
  filter("info,quic::core::congestion::bbr3::model=debug");
  auto trace = ControllerTrace::create(*bbr3_);
  ASSERT_TRUE(trace.is_armed());
  const auto id = cc::instance_id(*bbr3_);
  emit_connection(trace, id, address("192.0.2.1", 443));  // armed, not yet bound: nothing
  EXPECT_TRUE(events().empty());

  trace.bind(4242);
  // Same id and remote as the call made before bind, which must not have marked the pair as
  // already reported. The next call repeats it and adds nothing.
  emit_connection(trace, id, address("192.0.2.1", 443));
  emit_connection(trace, id, address("192.0.2.1", 443));
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, common::log::Level::Debug);
  EXPECT_EQ(seen[0].target, "quic::core::congestion::bbr3::model");
  EXPECT_EQ(*seen[0].field("stable_connection_id"), "4242");
  EXPECT_EQ(*seen[0].field("controller_instance_id"), std::to_string(id));
  EXPECT_EQ(*seen[0].field("remote"), "192.0.2.1:443");

  emit_connection(trace, id, address("2001:db8::5", 4433));  // migrated
  emit_connection(trace, id + 8, address("2001:db8::5", 4433));  // controller replaced
  // events() returns everything since the test began, so the count of 3 includes the event checked
  // above as seen[0].
  seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(*seen[1].field("remote"), "[2001:db8::5]:4433");
  EXPECT_EQ(*seen[1].field("stable_connection_id"), "4242");
  EXPECT_EQ(*seen[1].field("controller_instance_id"), std::to_string(id));
  EXPECT_EQ(*seen[2].field("controller_instance_id"), std::to_string(id + 8));
}

TEST_F(ControllerTraceTest, AnotherFlowLabelOrScopeIsAnotherRemote) {
  filter("info,quic::core::congestion::bbr3::model=debug");
  auto trace = ControllerTrace::create(*bbr3_);
  trace.bind(1);
  const auto id = cc::instance_id(*bbr3_);
  auto remote = address("fe80::5", 443);
  emit_connection(trace, id, remote);
  remote.flowinfo = 9;
  emit_connection(trace, id, remote);
  remote.scope_id = 2;
  emit_connection(trace, id, remote);
  emit_connection(trace, id, remote);
  auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  // The flow label, still 9 here, does not show in the text, so comparing printed addresses would
  // miss the second change.
  EXPECT_EQ(*seen[2].field("remote"), "[fe80::5%2]:443");
}

}  // namespace runtime_controller_trace_test
