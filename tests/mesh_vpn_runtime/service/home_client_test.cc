// A Home client's admission as pure rules: the first request from the profile, the attempts'
// timing against a host that never answers, what refusals do to the request and which
// acceptances are taken.
#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_vpn/service/home.h"

namespace home_client_test {

using namespace std::chrono_literals;
using mesh_vpn::HomeAdmissionAccepted;
using mesh_vpn::HomeAdmissionRejection;
using mesh_vpn::HomeAdmissionRequest;
using mesh_vpn::HomeAttemptId;
using mesh_vpn::HomeDnsPolicy;
using mesh_vpn::HomeOperation;
using mesh_vpn::HomeRefusalReason;
using mesh_vpn::HomeSessionId;
using mesh_vpn::config::HomeConnectionMode;
using namespace mesh_vpn::service::home;

HomeAttemptId attempt(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b{};
  b.fill(fill);
  return *HomeAttemptId::create(b);
}

HomeSessionId session(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b{};
  b.fill(fill);
  return *HomeSessionId::create(b);
}

mesh_vpn::config::AppConfig client(HomeConnectionMode mode, bool only_strict, bool internet_strict) {
  auto c = mesh_vpn::config::AppConfig::default_config();
  c.home_client = mesh_vpn::config::HomeClientProfile{};
  c.home_client->requested_mode = mode;
  c.home_client->dns_preferences.home_only_strict = only_strict;
  c.home_client->dns_preferences.home_internet_strict = internet_strict;
  return c;
}

TEST(HomeClientRequest, StrictDnsFollowsTheRequestedModesOwnChoiceAndSharingAddsItsCapability) {
  struct Case {
    HomeConnectionMode mode;
    bool only_strict, internet_strict, strict;
  } cases[] = {
      {HomeConnectionMode::HomeInternet, false, true, true},
      {HomeConnectionMode::HomeInternet, true, false, false},
      {HomeConnectionMode::HomeOnly, true, false, true},
      {HomeConnectionMode::HomeOnly, false, true, false},
  };
  for (const auto& c : cases) {
    auto request = initial_request(client(c.mode, c.only_strict, c.internet_strict), std::nullopt, attempt(1));
    EXPECT_EQ(request.strict_dns, c.strict) << static_cast<int>(c.mode) << c.only_strict << c.internet_strict;
    EXPECT_EQ(request.mode, c.mode);
  }
  auto plain = initial_request(client(HomeConnectionMode::HomeOnly, true, true), std::nullopt, attempt(1));
  EXPECT_EQ(plain.supported_capabilities, 0x1fu);
  EXPECT_EQ(plain.required_capabilities, 0x1fu);
  EXPECT_EQ(plain.operation, HomeOperation::Initial);
  EXPECT_FALSE(plain.session_id);
  EXPECT_FALSE(plain.sharing_hidden);
  EXPECT_EQ(plain.directory_revision, 0u);
  EXPECT_FALSE(plain.access_password);
  auto config = client(HomeConnectionMode::HomeOnly, true, true);
  config.home_access_password = "correct horse";
  auto shared = initial_request(config, RequestSharing{.directory_revision = 7, .sharing_hidden = true}, attempt(2));
  EXPECT_EQ(shared.supported_capabilities, 0x3fu);
  EXPECT_EQ(shared.directory_revision, 7u);
  EXPECT_TRUE(shared.sharing_hidden);
  EXPECT_EQ(shared.access_password, "correct horse");
  EXPECT_EQ(shared.attempt_id, attempt(2));
}

TEST(HomeClientAttempts, ASilentHostCostsFourAttemptsOfTwentySecondsWithASendEveryFive) {
  const auto t0 = std::chrono::steady_clock::now();
  AdmissionAttempts attempts;
  attempts.start(t0);
  std::vector<std::pair<int, std::chrono::seconds>> sends;  // attempt, time
  std::vector<int> timeouts;
  std::vector<bool> firsts;
  auto now = t0;
  for (int guard = 0; guard < 100; ++guard) {
    now = attempts.wake_at();
    auto wake = attempts.on_wake(now);
    if (wake == AdmissionAttempts::Wake::Send) {
      sends.emplace_back(attempts.attempt(), std::chrono::duration_cast<std::chrono::seconds>(now - t0));
      firsts.push_back(attempts.first_send());
      attempts.sent(now);  // the send completes at once
    } else if (wake == AdmissionAttempts::Wake::TimedOut) {
      timeouts.push_back(attempts.attempt());
      if (!attempts.next_attempt(now)) break;
    }
  }
  EXPECT_EQ(timeouts, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(now - t0, 80s);
  ASSERT_EQ(sends.size(), 16u);
  for (std::size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i].first, static_cast<int>(i / 4) + 1);
    EXPECT_EQ(sends[i].second, std::chrono::seconds(20 * (i / 4) + 5 * (i % 4))) << i;
  }
  EXPECT_TRUE(firsts.front());
  EXPECT_FALSE(firsts[1]) << "first only until one send of the session completed";
}

TEST(HomeClientAttempts, ASlowSendPushesTheNextOneFiveSecondsPastItsEndAndAFailedOneMovesOn) {
  const auto t0 = std::chrono::steady_clock::now();
  AdmissionAttempts attempts;
  attempts.start(t0);
  ASSERT_EQ(attempts.on_wake(t0), AdmissionAttempts::Wake::Send);
  EXPECT_EQ(attempts.wake_at(), t0 + 20s) << "no second send while one is under way";
  attempts.sent(t0 + 3s);
  EXPECT_EQ(attempts.wake_at(), t0 + 8s);
  EXPECT_EQ(attempts.on_wake(t0 + 7s), AdmissionAttempts::Wake::Nothing);
  // A send that fails begins the next attempt at once, with its own deadline.
  ASSERT_EQ(attempts.on_wake(t0 + 8s), AdmissionAttempts::Wake::Send);
  ASSERT_TRUE(attempts.next_attempt(t0 + 9s));
  EXPECT_EQ(attempts.attempt(), 2);
  EXPECT_EQ(attempts.deadline(), t0 + 29s);
  EXPECT_EQ(attempts.on_wake(t0 + 9s), AdmissionAttempts::Wake::Send);
  // Retries consume attempts: no fifth.
  ASSERT_TRUE(attempts.next_attempt(t0 + 10s));
  ASSERT_TRUE(attempts.next_attempt(t0 + 11s));
  EXPECT_FALSE(attempts.next_attempt(t0 + 12s));
  EXPECT_EQ(attempts.attempt(), 4);
}

TEST(HomeClientRefusals, StaleSessionAndReconnectRequiredRetryUnderANewAttempt) {
  HomeAdmissionRequest request{.attempt_id = attempt(1)};
  const std::array<std::uint8_t, 16> session_bytes{9, 9, 9};
  HomeSessionId current = *HomeSessionId::create(session_bytes);
  HomeAdmissionRejection reconnect{.attempt_id = attempt(1),
                                   .reason = {.kind = HomeRefusalReason::Kind::ReconnectRequired},
                                   .message = "reconnect",
                                   .current_session_id = current,
                                   .policy_generation = 42};
  ASSERT_TRUE(retry_after_refusal(request, reconnect, attempt(2)));
  EXPECT_EQ(request.operation, HomeOperation::Replace);
  EXPECT_EQ(request.session_id, current);
  EXPECT_EQ(request.known_policy_generation, 42u);
  EXPECT_EQ(request.attempt_id, attempt(2));

  HomeAdmissionRejection stale{.attempt_id = attempt(2), .reason = {.kind = HomeRefusalReason::Kind::StaleSession}, .message = "stale"};
  ASSERT_TRUE(retry_after_refusal(request, stale, attempt(3)));
  EXPECT_EQ(request.operation, HomeOperation::Initial);
  EXPECT_FALSE(request.session_id);
  EXPECT_EQ(request.known_policy_generation, 0u);
  EXPECT_EQ(request.attempt_id, attempt(3));

  for (auto kind : {HomeRefusalReason::Kind::AddressCapacity, HomeRefusalReason::Kind::PasswordRejected,
                    HomeRefusalReason::Kind::HomeInternetRefused}) {
    HomeAdmissionRejection final_refusal{.attempt_id = attempt(3), .reason = {.kind = kind, .detail = 0}, .message = "no"};
    EXPECT_FALSE(retry_after_refusal(request, final_refusal, attempt(4)));
    EXPECT_EQ(request.attempt_id, attempt(3)) << "a final refusal leaves the request";
  }
}

TEST(HomeClientAcceptance, OnlyTheRequestedModeAndItsDnsKindAreTaken) {
  struct Case {
    HomeConnectionMode asked;
    bool strict;
    HomeConnectionMode granted;
    HomeDnsPolicy dns;
    bool taken;
  } cases[] = {
      {HomeConnectionMode::HomeOnly, true, HomeConnectionMode::HomeOnly, HomeDnsPolicy::StrictHome, true},
      {HomeConnectionMode::HomeOnly, false, HomeConnectionMode::HomeOnly, HomeDnsPolicy::CurrentNetwork, true},
      {HomeConnectionMode::HomeInternet, false, HomeConnectionMode::HomeInternet, HomeDnsPolicy::HostFallback, true},
      {HomeConnectionMode::HomeInternet, true, HomeConnectionMode::HomeInternet, HomeDnsPolicy::StrictHome, true},
      {HomeConnectionMode::HomeInternet, false, HomeConnectionMode::HomeOnly, HomeDnsPolicy::CurrentNetwork, false},
      {HomeConnectionMode::HomeOnly, true, HomeConnectionMode::HomeOnly, HomeDnsPolicy::CurrentNetwork, false},
      {HomeConnectionMode::HomeOnly, false, HomeConnectionMode::HomeOnly, HomeDnsPolicy::HostFallback, false},
      {HomeConnectionMode::HomeInternet, false, HomeConnectionMode::HomeInternet, HomeDnsPolicy::StrictHome, false},
  };
  for (const auto& c : cases) {
    HomeAdmissionRequest request{.attempt_id = attempt(1)};
    request.mode = c.asked;
    request.strict_dns = c.strict;
    HomeAdmissionAccepted accepted{.attempt_id = attempt(1), .session_id = session(5)};
    accepted.mode = c.granted;
    accepted.dns_policy = c.dns;
    auto checked = check_accepted_policy(request, accepted);
    EXPECT_EQ(checked.has_value(), c.taken) << static_cast<int>(c.asked) << c.strict << static_cast<int>(c.dns);
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "security validation failed: Home host changed the requested policy");
    }
  }
}

}  // namespace home_client_test

namespace home_client_screen_test {

using namespace std::chrono_literals;
using mesh_vpn::HomeAdmissionRejection;
using mesh_vpn::HomeAttemptId;
using mesh_vpn::HomeRefusalReason;
using mesh_vpn::VpnError;
using mesh_vpn::admission::home_authorization::AdmittedEndpoint;
using mesh_vpn::admission::home_authorization::SessionKey;
using mesh_vpn::service::home::screen_answer;
using Bytes = std::vector<std::uint8_t>;

// The host's live session is the one under key 0x11; nothing else is live.
struct OneLiveSession final : mesh_vpn::admission::home_authorization::EndpointAuthority {
  common::Result<AdmittedEndpoint, VpnError> home_sender_endpoint(std::string_view sender,
                                                                 const SessionKey& key) const override {
    SessionKey live{};
    live.fill(0x11);
    if (sender != "the-host" || key != live)
      return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    return AdmittedEndpoint{.deadline = std::chrono::steady_clock::now() + 1h, .session_key = key, .link = nullptr};
  }
  common::Result<void, VpnError> check_home_endpoint(const AdmittedEndpoint&) const override { return {}; }
};

HomeAttemptId attempt(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b{};
  b.fill(fill);
  return *HomeAttemptId::create(b);
}
SessionKey key(std::uint8_t fill) {
  SessionKey k{};
  k.fill(fill);
  return k;
}
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes refusal(HomeAttemptId id, HomeRefusalReason::Kind kind) {
  return *mesh_vpn::wire::control::encode_home_rejected(
      HomeAdmissionRejection{.attempt_id = id, .reason = {.kind = kind}, .message = "try again"});
}

TEST(HomeClientScreen, OnlyTheHostsAuthenticatedAnswerToThisAttemptIsTaken) {
  OneLiveSession engine;
  const auto ours = attempt(1);
  const Bytes answer = refusal(ours, HomeRefusalReason::Kind::StaleSession);
  struct Case {
    const char* name;
    std::string sender;
    Bytes payload;
    std::optional<SessionKey> key;
  } discarded[] = {
      {"another identity", "the-hosts", answer, key(0x11)},
      {"the host's name without an authenticated session (injected)", "the-host", answer, std::nullopt},
      {"the host's name over a session that is not live", "the-host", answer, key(0x22)},
      {"an answer to another attempt", "the-host", refusal(attempt(2), HomeRefusalReason::Kind::Busy), key(0x11)},
      {"garbage from another identity", "intruder", bytes("garbage"), key(0x11)},
      {"garbage under the host's name, unauthenticated", "the-host", bytes("garbage"), std::nullopt},
  };
  for (const auto& c : discarded) {
    auto screened = screen_answer(c.sender, c.payload, c.key, "the-host", engine, ours);
    ASSERT_TRUE(screened) << c.name << ": " << screened.error().text();
    EXPECT_FALSE(*screened) << c.name;
  }
  // After the discarded ones, the real answer is still taken.
  auto taken = screen_answer("the-host", answer, key(0x11), "the-host", engine, ours);
  ASSERT_TRUE(taken && *taken);
  const auto& rejection = std::get<HomeAdmissionRejection>((*taken)->answer);
  EXPECT_EQ(rejection.reason.kind, HomeRefusalReason::Kind::StaleSession);
  EXPECT_EQ((*taken)->endpoint.session_key, key(0x11));

  // The authenticated host sending what does not decode: the host needs an update.
  auto garbled = screen_answer("the-host", bytes("garbage"), key(0x11), "the-host", engine, ours);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().text(), "security validation failed: Update your home host to connect");
}

}  // namespace home_client_screen_test

namespace home_client_frame_test {

using mesh_vpn::service::home::RequestFrame;

TEST(HomeClientFrame, ThePasswordInTheEncodedFrameIsZeroedOnReencodingAndAtTheEnd) {
  std::array<std::uint8_t, 16> id{};
  id.fill(3);
  auto config = mesh_vpn::config::AppConfig::default_config();
  config.home_client = mesh_vpn::config::HomeClientProfile{};
  config.home_access_password = "hunter2-hunter2";
  std::vector<std::vector<std::uint8_t>> wiped;
  auto contains_password = [](const std::vector<std::uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find("hunter2-hunter2") != std::string_view::npos;
  };
  {
    RequestFrame frame(mesh_vpn::service::home::initial_request(config, std::nullopt, *mesh_vpn::HomeAttemptId::create(id)));
    frame.after_wipe = [&](std::span<const std::uint8_t> buffer) { wiped.emplace_back(buffer.begin(), buffer.end()); };
    ASSERT_TRUE(frame.encode());
    EXPECT_TRUE(contains_password(frame.frame()));
    ASSERT_TRUE(frame.encode());  // a new attempt's encoding wipes the old frame first
    ASSERT_EQ(wiped.size(), 1u);
  }
  ASSERT_EQ(wiped.size(), 2u) << "and the last one when the session's frame goes";
  for (const auto& buffer : wiped) {
    EXPECT_FALSE(buffer.empty());
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

}  // namespace home_client_frame_test
