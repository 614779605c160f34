#include "common/log.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/error.h"

namespace {
namespace log = common::log;
using log::Level;

TEST(LogFilter, MostSpecificDirectiveWins) {
  auto f = log::Filter::parse("warn,mesh_vpn=info,mesh_vpn::service=trace,relay_lib::transport=off");
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->enabled(Level::Warn, "quic::core"));
  EXPECT_FALSE(f->enabled(Level::Info, "quic::core"));
  EXPECT_TRUE(f->enabled(Level::Info, "mesh_vpn::controller"));
  EXPECT_FALSE(f->enabled(Level::Debug, "mesh_vpn::controller"));
  EXPECT_TRUE(f->enabled(Level::Trace, "mesh_vpn::service::sender"));
  EXPECT_FALSE(f->enabled(Level::Error, "relay_lib::transport::quic_client"));
  // A target is matched by whole path segments only.
  EXPECT_FALSE(f->enabled(Level::Info, "mesh_vpnx"));
  EXPECT_EQ(f->max_level(), Level::Trace);
}

TEST(LogFilter, DefaultFiltersParseAndBadDirectivesAreRefused) {
  EXPECT_TRUE(log::Filter::parse(log::kConsoleDefaultFilter));
  auto service = log::Filter::parse(log::kServiceDefaultFilter);
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->enabled(Level::Info, "relay_lib::transport::quic_client"));
  EXPECT_FALSE(service->enabled(Level::Debug, "relay_lib::circuit::session_verification"));
  for (const char* bad : {"mesh_vpn=loud", "=info", "a b", "mesh_vpn=info=debug"}) {
    EXPECT_FALSE(log::Filter::parse(bad)) << bad;
  }
  auto empty = log::Filter::parse("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->enabled(Level::Error, "x"));
}

TEST(LogFilter, EnvironmentVariableOverridesFallback) {
  ::setenv(log::kFilterVariable, "debug", 1);
  auto f = log::Filter::from_environment("error");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::Debug, "anything"));
  ::setenv(log::kFilterVariable, "bogus=level", 1);
  EXPECT_FALSE(log::Filter::from_environment("error"));
  ::unsetenv(log::kFilterVariable);
  auto fallback = log::Filter::from_environment("error");
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->enabled(Level::Warn, "anything"));
}

TEST(Log, CaptureSinkReceivesFilteredEventsWithFields) {
  auto capture = std::make_shared<log::CaptureSink>();
  log::install(*log::Filter::parse("warn,mesh_vpn=debug"), {capture});
  log::debug("mesh_vpn::service", "VPN run started", {{"mtu", 1500}, {"identity", "abc"}});
  log::info("relay_lib::transport", "dropped by the filter");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "mesh_vpn::service");
  EXPECT_EQ(*records[0].field("mtu"), "1500");
  EXPECT_EQ(log::format_plain({Level::Warn, "a::b", "hello", {{"x", 1}}}), " WARN a::b: hello x=1");
  log::install(*log::Filter::parse(""), {});
}

TEST(LogConsole, ColourUnlessNoColorIsNonEmpty) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(log::ConsoleSink::colour_from_environment());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(log::ConsoleSink::colour_from_environment());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(log::ConsoleSink::colour_from_environment());
  ::unsetenv("NO_COLOR");
}

TEST(Error, ContextChainJoinsMessages) {
  auto e = common::Error("cannot start").caused_by(common::Error("cannot read a.toml")).caused_by(common::Error("denied"));
  EXPECT_EQ(e.full_text(), "cannot start: cannot read a.toml: denied");
  EXPECT_EQ(e.message(), "cannot start");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->full_text(), "cannot read a.toml: denied");
}

}  // namespace
