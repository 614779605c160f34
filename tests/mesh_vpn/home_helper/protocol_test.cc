// The helper service's failure reports: the texts they hold, the errors they stand for, the
// report of an error, and why a Home connection the service ended ended.
#include "mesh_vpn/home_helper/protocol.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "home_helper_generated.h"
#include "mesh_vpn/home_helper/home_helper.h"

namespace mesh_vpn::home_helper::protocol {
namespace {

namespace gen = mesh_vpn::generated;

// Collects log records while a test runs. Records below info are filtered out, so a count of
// captured records covers info and above.
struct FailureReportLog : ::testing::Test {
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();
  FailureReportLog() {
    common::log::install(*common::log::Filter::parse("info"), {});
    common::log::add_sink(capture);
  }
  // Takes the sink off again, so that later tests do not log into this one's capture.
  ~FailureReportLog() override { common::log::remove_sink(capture); }
  // Counts exact matches of level, target and message; each comparison adds 0 or 1.
  std::size_t warnings(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& r : capture->records())
      n += r.level == common::log::Level::Warn && r.target == kLogTarget && r.message == message;
    return n;
  }
};

// A `Failed` message as the service sends it, decoded as the link decodes it.
FailureReport received(std::uint8_t wire_kind, const std::string& message) {
  // Goes through the real decoder, so the report comes back one kind lower than wire_kind, with
  // empty texts replaced, long ones cut and control characters escaped. The wire kind must be one
  // the decoder accepts, 1 to 12.
  flatbuffers::FlatBufferBuilder b;
  auto text = b.CreateString(message);
  b.FinishSizePrefixed(gen::CreateHelperMessage(b, gen::Payload::Failed, gen::CreateFailed(b, wire_kind, text).Union()),
                       "VLHH");
  auto answer = decode_service_message(std::span(b.GetBufferPointer(), b.GetSize()));
  EXPECT_TRUE(answer) << answer.error().text();
  return std::get<answer::Failed>(*answer).report;
}

TEST_F(FailureReportLog, ReportsAndTheErrorsTheyStandFor) {
  using Kind = VpnError::Kind;
  // The 1,024-byte cut would fall between the two bytes of the last character, so the whole
  // character goes and 1,023 bytes remain.
  const std::string two_byte_at_1023 = std::string(1023, 'a') + "\xc3\xa9";  // 1,025 bytes
  struct Case {
    const char* name;
    FailureReport report;
    std::uint8_t kind;
    std::string message;  // the report's
    Kind error;
    std::string text;  // the error's display text
  };
  // Rows made with failure_report give the report kind directly, while rows made with received
  // give the wire kind, one higher. For kinds 1, 2 and 11 the error shows its own fixed text and
  // the service's words do not appear in it; the other kinds put the service's words behind the
  // prefix of their error.
  const std::vector<Case> cases = {
      {"empty message", failure_report(3, ""), 3, "Too many requests to the Ostrevane VPN service", Kind::State,
       "service state error: Too many requests to the Ostrevane VPN service"},
      {"1,024 bytes whole", failure_report(0, std::string(1024, 'm')), 0, std::string(1024, 'm'), Kind::Protocol,
       "VPN protocol error: " + std::string(1024, 'm')},
      {"cut before a split character", failure_report(5, two_byte_at_1023), 5, std::string(1023, 'a'), Kind::Config,
       "configuration error: " + std::string(1023, 'a')},
      {"wire kind 2 is kind 1", received(2, "account of another session"), 1, "account of another session",
       Kind::NativeHome, std::string(text(NativeHomeError::HelperNotAuthorized))},
      {"busy", received(3, "x"), 2, "x", Kind::NativeHome, std::string(text(NativeHomeError::OtherAccountConnected))},
      {"expired", received(5, ""), 4, "The prepared Home connection expired", Kind::State,
       "service state error: The prepared Home connection expired"},
      {"policy", received(7, "p"), 6, "p", Kind::Protocol, "VPN protocol error: p"},
      {"insecure", received(8, "s"), 7, "s", Kind::Security, "security validation failed: s"},
      {"routes", received(9, "r"), 8, "r", Kind::Route, "route error: r"},
      {"tunnel", received(10, "t"), 9, "t", Kind::Tun, "TUN device error: t"},
      {"request", received(11, ""), 10, "The Ostrevane VPN service could not complete the request", Kind::State,
       "service state error: The Ostrevane VPN service could not complete the request"},
      {"dns", received(12, "d"), 11, "d", Kind::NativeHome, std::string(text(NativeHomeError::WindowsTooOld))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.report.kind, c.kind);
    EXPECT_EQ(c.report.message, c.message);
    // Called once for each report, which is what makes the count of one warning below meaningful.
    auto error = failure_error(c.report);
    EXPECT_EQ(error.kind(), c.error);
    EXPECT_EQ(error.text(), c.text);
  }
  // Only the refused account is logged, with the service's own text.
  ASSERT_EQ(warnings("Ostrevane VPN service refused this account"), 1u);
  for (const auto& r : capture->records()) {
    if (r.message == "Ostrevane VPN service refused this account") {
      EXPECT_EQ(*r.field("reason"), "account of another session");
    }
  }
}

// The opposite direction, from error to report. It is not an exact inverse: packet and protocol
// errors share kind 6, and a native error without a report kind of its own goes out as kind 5,
// which reads back as a configuration error.
TEST(FailureReport, EachErrorHasTheReportOfItsKind) {
  struct Case {
    const char* name;
    VpnError error;
    FailureReport report;
  };
  // Errors with a matching kind send their bare text. The mesh error has none, so it goes out as
  // kind 10 with its full display text, prefix included, which keeps its origin readable.
  const std::vector<Case> cases = {
      {"packet", VpnError::packet("x"), {6, "x"}},
      {"protocol", VpnError::protocol("p"), {6, "p"}},
      {"config", VpnError::config("c"), {5, "c"}},
      {"security", VpnError::security("s"), {7, "s"}},
      {"route", VpnError::route("r"), {8, "r"}},
      {"tun", VpnError::tun("t"), {9, "t"}},
      {"state", VpnError::state(""), {10, "The Ostrevane VPN service could not complete the request"}},
      {"dns settings", VpnError::native_home(NativeHomeError::WindowsTooOld),
       {11, std::string(text(NativeHomeError::WindowsTooOld))}},
      {"other native", VpnError::native_home(NativeHomeError::HelperUnavailable),
       {5, std::string(text(NativeHomeError::HelperUnavailable))}},
      {"overlap", VpnError::home_route_overlap(), {10, "Home route overlaps the current network"}},
      {"other kind", VpnError::mesh("relay gone"), {10, "mesh transport error: relay gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_for_error(c.error), c.report);
  }
}

// The kind and the complete text must both match. The overlap text counts under kind 10 and the
// changed-network text under kind 5; with another kind, or with one added dot, the report becomes
// the ordinary error of its kind.
TEST(FailureReport, OnlyTheTwoPolicyReportsEndTheConnectionAsPolicyEnded) {
  const std::string changed = "The current network changed; reconnect Home to validate its routes and DNS";
  // The same text and kind that an overlap error is reported with, so an overlap sent by the
  // service is recognised here.
  const std::string overlap = "Home route overlaps the current network";
  struct Case {
    const char* name;
    FailureReport report;
    VpnError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"overlap, kind 10", {10, overlap}, VpnError::Kind::HomeNetworkPolicyEnded, "Home network policy ended: " + overlap},
      {"changed, kind 5", {5, changed}, VpnError::Kind::HomeNetworkPolicyEnded, "Home network policy ended: " + changed},
      {"overlap, kind 8", {8, overlap}, VpnError::Kind::Route, "route error: " + overlap},
      {"changed, kind 10", {10, changed}, VpnError::Kind::State, "service state error: " + changed},
      {"overlap with a dot", {10, overlap + "."}, VpnError::Kind::State, "service state error: " + overlap + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reason = end_reason(c.report);
    EXPECT_EQ(reason.kind(), c.kind);
    EXPECT_EQ(reason.text(), c.text);
  }
}

// The service's text reaches logs and status texts; a line break or escape in it must not start a
// line of its own there. The cut is still made on the text as sent.
TEST_F(FailureReportLog, AServicesControlCharactersStayInsideOneLine) {
  // The text is already escaped when decoding returns, before an error or a log record is made
  // from it.
  auto forged = received(2, "refused\n[ERROR] forged\x1b[31m");
  EXPECT_EQ(forged.message, "refused\\n[ERROR] forged\\u{1b}[31m");
  (void)failure_error(forged);
  const auto records = capture->records();
  // A single record, so the forged "[ERROR]" part has not become an entry of its own.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("reason")->find('\n'), std::string::npos);
  // Formats the complete record, because a break could also come in through the message or another
  // field.
  EXPECT_EQ(common::log::format_plain({.level = records[0].level, .target = records[0].target,
                                       .message = records[0].message, .fields = records[0].fields})
                .find('\n'),
            std::string::npos);
  // Carriage return and line feed are escaped one by one, so neither can move the output to a new
  // line.
  auto state = failure_error(received(4, "one\r\ntwo"));
  EXPECT_EQ(state.text(), "service state error: one\\r\\ntwo");

  // Of 1,025 bytes sent, 1,024 are kept, the last being the first line feed. Escaping turns it
  // into two characters, so the finished message is longer than the limit on the text as sent.
  auto cut = failure_report(6, std::string(1023, 'a') + "\n\n");
  EXPECT_EQ(cut.message, std::string(1023, 'a') + "\\n") << "1,024 bytes of the text as sent, then escaped";
  auto ill_formed = failure_report(6, "bad \xff byte");
  EXPECT_EQ(ill_formed.message, "bad \\x{ff} byte");
}

}  // namespace
}  // namespace mesh_vpn::home_helper::protocol
