/*
 * Exercises the log filter, the process-wide logger, the console colour choice, the escaping of
 * printed text and the cause chain of Error. A filter is parsed from text first, then install puts
 * it in force together with its sinks, and both stay in force for later log calls until the next
 * install. The tests that install therefore finish with a filter parsed from empty text and no
 * sinks, which leaves the logger silent for whatever runs next. The tests that change environment
 * variables unset them again at their end.
 */
#include "common/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/unique_fd.h"

namespace common_log_test {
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
  // The maximum is taken over all directives, so one module at trace raises it although the bare
  // default is only warn.
  EXPECT_EQ(f->max_level(), Level::Trace);
}

TEST(LogFilter, DefaultFiltersParseAndBadDirectivesAreRefused) {
  EXPECT_TRUE(log::Filter::parse(log::kConsoleDefaultFilter));
  auto service = log::Filter::parse(log::kServiceDefaultFilter);
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->enabled(Level::Info, "relay_lib::transport::quic_client"));
  EXPECT_FALSE(service->enabled(Level::Debug, "relay_lib::circuit::session_verification"));
  // A bare word has to be a level name, so the misspelt `inof` fails here, whereas
  // from_environment drops the same word with a warning and goes on.
  for (const char* bad : {"mesh_vpn=loud", "=info", "a b", "mesh_vpn=info=debug", "inof"}) {
    EXPECT_FALSE(log::Filter::parse(bad)) << bad;
  }
  // Empty text is valid and yields a filter that enables nothing, not even Error.
  auto empty = log::Filter::parse("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->enabled(Level::Error, "x"));
}

TEST(LogFilter, EnvironmentVariableOverridesFallback) {
  struct Case {
    const char* value;  // nullptr: unset
    Level quic;         // the most verbose level enabled for "quic::core"
    Level mesh;         // the same for "mesh_vpn::service"
    std::string warning;
  };
  const std::string kHint = " (a directive is a level or module=level); ";
  // One valid directive is enough to replace the whole fallback: with `mesh_vpn=trace,inof` the
  // fallback's `error` no longer covers quic::core, which ends at Off. The fallback applies only
  // when the variable is unset, is not UTF-8 or holds no valid directive.
  const Case cases[] = {
      {nullptr, Level::Error, Level::Info, ""},
      {"debug", Level::Debug, Level::Debug, ""},
      {"debug\xff", Level::Error, Level::Info, ""},  // not UTF-8 text: as unset
      // A misspelt level neither switches every line off nor stops the host: the fallback applies.
      {"inof", Level::Error, Level::Info,
       "OSTREVANE_LOG: ignoring the invalid directive `inof`" + kHint + "the default filter applies\n"},
      {"info,mesh_vpn=loud,=debug", Level::Info, Level::Info,
       "OSTREVANE_LOG: ignoring the invalid directives `mesh_vpn=loud`, `=debug`" + kHint + "the rest applies\n"},
      {"mesh_vpn=trace,inof", Level::Off, Level::Trace,
       "OSTREVANE_LOG: ignoring the invalid directive `inof`" + kHint + "the rest applies\n"},
      {"warn,\x1b[2J", Level::Warn, Level::Warn,
       "OSTREVANE_LOG: ignoring the invalid directive `\\u{1b}[2J`" + kHint + "the rest applies\n"},
  };
  // Levels are tried from least to most verbose and the last enabled one is kept; Off remains when
  // none is enabled.
  auto most_verbose = [](const log::Filter& f, std::string_view target) {
    Level enabled = Level::Off;
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      if (f.enabled(l, target)) enabled = l;
    }
    return enabled;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv(log::kFilterVariable);
    } else {
      ::setenv(log::kFilterVariable, c.value, 1);
    }
    // The capture has to start before the filter is built, because the warning goes to stderr
    // during that call. An empty expected warning means nothing at all may be printed.
    testing::internal::CaptureStderr();
    auto f = log::Filter::from_environment("error,mesh_vpn=info");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(most_verbose(*f, "quic::core"), c.quic);
    EXPECT_EQ(most_verbose(*f, "mesh_vpn::service"), c.mesh);
  }
  ::unsetenv(log::kFilterVariable);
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
  // The level is padded on the left to five characters, hence the space before WARN and none
  // before ERROR.
  EXPECT_EQ(log::format_plain({Level::Warn, "a::b", "hello", {{"x", 1}}}), " WARN a::b: hello x=1");
  log::install(*log::Filter::parse(""), {});
}

TEST(Log, CachedAnswerFollowsEachInstall) {
  log::CachedEnabled trace_on(Level::Trace, "vantorlink::packet_path");
  log::install(*log::Filter::parse("warn"), {});
  EXPECT_FALSE(trace_on());
  log::install(*log::Filter::parse("warn,vantorlink::packet_path=trace"), {});
  EXPECT_TRUE(trace_on());
  // No install lies between these two calls, so the second must repeat the answer of the first.
  EXPECT_TRUE(trace_on());
  // The longer module path wins over the bare `trace`, so the answer has to turn false again.
  log::install(*log::Filter::parse("trace,vantorlink=info"), {});
  EXPECT_FALSE(trace_on());
  log::install(*log::Filter::parse(""), {});
  EXPECT_FALSE(trace_on());
}

TEST(LogConsole, ColourOnATerminalUnlessNoColorIsNonEmpty) {
  // A pseudo-terminal gives the test a real terminal even when its own output is redirected. The
  // slave side can be opened only after grantpt and unlockpt, and O_NOCTTY keeps it from becoming
  // the controlling terminal.
  common::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  common::UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  common::UniqueFd pipe_read(fds[0]), pipe_write(fds[1]);

  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(log::ConsoleSink::colour_from_environment(terminal.get()));
  EXPECT_FALSE(log::ConsoleSink::colour_from_environment(pipe_write.get()));
  ::setenv("NO_COLOR", "", 1);
  // A NO_COLOR that is set but empty counts as unset.
  EXPECT_TRUE(log::ConsoleSink::colour_from_environment(terminal.get()));
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(log::ConsoleSink::colour_from_environment(terminal.get()));
  ::unsetenv("NO_COLOR");
}

TEST(LogText, ControlCharactersAreShownEscaped) {
  // The explicit length keeps the NUL, where a plain literal would end. The bytes C2 9B encode the
  // control character U+009B and are escaped as one character, while U+00A0 just above that range
  // passes through, as does a backslash.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {std::string_view("a\0b", 3), "a\\0b"},
      {"line\nnext\r\tend", "line\\nnext\\r\\tend"},
      {"\x1b]0;title\x07\x1b[2J", "\\u{1b}]0;title\\u{7}\\u{1b}[2J"},
      {"del\x7f c1\xc2\x9b[31m", "del\\u{7f} c1\\u{9b}[31m"},
      {"caf\xc3\xa9 \xc2\xa0nbsp \\ path", "caf\xc3\xa9 \xc2\xa0nbsp \\ path"},  // unchanged
  };
  for (auto [text, shown] : cases) EXPECT_EQ(log::escape_controls(text), shown);
  EXPECT_EQ(log::format_plain({Level::Error, "t", "bad\x1b[2J", {{"error", std::string("x\0y", 3)}}}),
            "ERROR t: bad\\u{1b}[2J error=x\\0y");
}

TEST(Error, ContextChainJoinsMessages) {
  // Each caused_by adds to the end of the chain: the second call puts "denied" beneath "cannot
  // read a.toml" and does not replace it.
  auto e = common::Error("cannot start").caused_by(common::Error("cannot read a.toml")).caused_by(common::Error("denied"));
  EXPECT_EQ(e.full_text(), "cannot start: cannot read a.toml: denied");
  EXPECT_EQ(e.message(), "cannot start");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->full_text(), "cannot read a.toml: denied");
}

}  // namespace common_log_test
