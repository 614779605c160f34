// Host reporting against the test website: one report from the registry to the applied policy,
// the website's refusals, and the loop's timing on a hand-moved clock.
#include "mesh_vpn/mesh/host_reporting/host_reporting.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes allocated and not yet freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <deque>
#include <future>
#include <utility>
#include <mutex>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/log.h"
#include "mesh_vpn/home_runtime/device_registry.h"
#include "mesh_vpn/host_pairing/host_pairing.h"
#include "mesh_vpn/host_pairing/website_client.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/website_server.h"

namespace mesh_host_reporting_test {

namespace asio = boost::asio;
namespace asymmetric = relay_lib::crypto::asymmetric;
namespace host_reporting = mesh_vpn::mesh::host_reporting;
namespace admission = mesh_vpn::admission;
using namespace std::chrono_literals;
using Outcome = host_reporting::HostReportOutcome;
using State = host_reporting::HostReportState;
using mesh_vpn::storage::device_registry::RegisteredDevice;

std::string new_identity() { return asymmetric::encode_identity(asymmetric::generate_signing_key().second); }

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string policy_body(const std::vector<std::string>& identities, std::int64_t expires_in = 3600, bool pending = false) {
  nlohmann::json body{{"allowed_device_identities", identities},
                      {"expires_at", static_cast<std::int64_t>(unix_now()) + expires_in},
                      {"pending_relays", pending}};
  return body.dump();
}

support::WebsiteAnswer answer(unsigned status, std::string body = {}) {
  support::WebsiteAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The test website: queued answers first, then the standing one.
struct Website {
  std::mutex mutex;
  std::deque<support::WebsiteAnswer> queued;
  support::WebsiteAnswer otherwise = answer(503);
  // Runs once, while the next request waits for its answer, on the website's thread.
  std::function<void()> during;
  support::WebsiteServer server{[this](const support::WebsiteRequest&) {
    std::lock_guard lock(mutex);
    if (during) std::exchange(during, nullptr)();
    if (queued.empty()) return otherwise;
    auto next = std::move(queued.front());
    queued.pop_front();
    return next;
  }};
  void answer_with(support::WebsiteAnswer a) {
    std::lock_guard lock(mutex);
    otherwise = std::move(a);
  }
  void queue(support::WebsiteAnswer a) {
    std::lock_guard lock(mutex);
    queued.push_back(std::move(a));
  }
  // Waits (bounded) until the website has had `count` requests.
  bool wait_for_requests(std::size_t count) const {
    for (int i = 0; i < 1000; ++i) {
      if (server.requests().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

RegisteredDevice device(std::string identity, std::string name, bool confirmed, std::uint8_t id) {
  RegisteredDevice d;
  d.pairing_id.fill(id);
  d.confirmation_request_id.fill(static_cast<std::uint8_t>(id + 1));
  d.client_identity = std::move(identity);
  d.display_name = std::move(name);
  d.confirmed = confirmed;
  return d;
}

struct Reporting : ::testing::Test, admission::testing::AdmissionFixture {
  support::TempDir dir;
  Website website;
  std::shared_ptr<const asymmetric::LocalSigningKey> host_key = asymmetric::generate_signing_key().first;
  std::string phone = new_identity();
  std::string tablet = new_identity();
  std::shared_ptr<mesh_vpn::status::VpnRuntimeState> status = mesh_vpn::status::VpnRuntimeState::create();
  host_reporting::HostReportingClient client;
  host_reporting::follow_up::LastPolicy last;

  void SetUp() override {
    make_state();
    use_registry({device(phone, "Phone", true, 1), device(tablet, "Tablet", true, 3)});
  }
  // Every token the host sent passed the website's checks (a replay the test made aside).
  void TearDown() override {
    for (const auto& request : website.server.requests()) {
      if (request.token_problem != "token id used before") {
        EXPECT_EQ(request.token_problem, "") << request.target;
      }
    }
  }

  void use_registry(std::vector<RegisteredDevice> devices, std::chrono::milliseconds request_timeout = 20s) {
    mesh_vpn::home_runtime::DeviceIndex index;
    for (auto& d : devices) index.emplace(d.client_identity, d);
    const auto host_identity = asymmetric::encode_identity(host_key->identity());
    auto registry = mesh_vpn::home_runtime::DeviceRegistry::create(host_identity, dir.path(), std::move(index), {});
    ASSERT_TRUE(registry) << registry.error().text();
    auto http = mesh_vpn::host_pairing::website_client::WebsiteClient::create(
        {.origin = website.server.origin(), .request_timeout = request_timeout, .trusted_roots_pem = website.server.certificate_pem()});
    ASSERT_TRUE(http) << http.error();
    client.display_name = "Living room";
    client.host_id = {0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x4d, 0x2e, 0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27};
    client.http = *http;
    client.origin = website.server.origin();
    client.host_identity = host_identity;
    client.signing_key = host_key;
    client.registry = *registry;
    client.report_state = std::make_shared<host_reporting::ReportStateChannel>(State{});
  }

  // Runs the task on this thread until it ends (bounded).
  template <typename T>
  T finish(asio::awaitable<T> task) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    for (int i = 0; i < 600 && done.wait_for(0s) != std::future_status::ready; ++i) {
      io.restart();
      io.run_for(50ms);
    }
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
    return done.get();
  }
  common::Result<Outcome, mesh_vpn::VpnError> report() {
    return finish(host_reporting::report_host(client, *state, *status, last));
  }
  std::optional<admission::HostAccessPolicy> stored_policy() {
    auto slot = state->host_access_policy.try_read();
    return **slot;
  }
  bool indexed(const std::string& identity) {
    auto table = state->leases.try_read();
    return (*table)->by_identity.contains(identity);
  }
  State published() const { return client.report_state->snapshot().first; }
};

TEST_F(Reporting, TheSignedReportOfTheRegistryGetsThePolicyThatAdmitsTheConfirmedDevicesFor85Seconds) {
  website.answer_with(answer(200, policy_body({phone})));
  const auto reported_at = clock->now();
  auto outcome = report();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, Outcome::Settled);

  // The request: the registry in key order, signed by the host for this very body.
  auto requests = website.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/hosts/1b4e28ba-2fa1-4d2e-883f-0016d3cca427/metadata?password_access=true");
  EXPECT_EQ(sent.headers.at("content-type"), "application/json");
  std::pair<std::string, std::string> first{phone, "Phone"}, second{tablet, "Tablet"};
  if (second < first) std::swap(first, second);
  EXPECT_EQ(sent.body, "{\"display_name\":\"Living room\",\"approved_clients\":[{\"identity\":\"" + first.first +
                           "\",\"name\":\"" + first.second + "\"},{\"identity\":\"" + second.first + "\",\"name\":\"" +
                           second.second + "\"}]}");
  const std::string& bearer = sent.headers.at("authorization");
  ASSERT_TRUE(bearer.starts_with("Bearer "));
  const std::string token = bearer.substr(7);
  const auto dot = token.find('.');
  const auto claims_text = common::base64::decode(token.substr(dot + 1, token.rfind('.') - dot - 1), common::base64::kUrlSafeNoPad);
  ASSERT_TRUE(claims_text);
  auto claims = nlohmann::json::parse(std::string(claims_text->begin(), claims_text->end()));
  EXPECT_EQ(claims["scope"], "home:metadata");
  EXPECT_EQ(claims["iss"], client.host_identity);
  EXPECT_EQ(claims["aud"], website.server.origin());
  EXPECT_EQ(claims["receipt_sha256"], mesh_vpn::host_pairing::sha256_hex(sent.body));
  EXPECT_EQ(mesh_vpn::host_pairing::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The answer: the phone admitted until 85 s from now (the website said an hour), the tablet not.
  auto policy = stored_policy();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->valid_until, reported_at + 85s);
  EXPECT_EQ(policy->verdict(phone, clock->now()), admission::AccessVerdict::Admitted);
  EXPECT_EQ(policy->verdict(tablet, clock->now()), admission::AccessVerdict::DeviceNotAllowed);
  EXPECT_EQ(policy->verdict(phone, reported_at + 85s), admission::AccessVerdict::PolicyPending);
  EXPECT_EQ(published(), (State{.revision = 0,
                                .confirmed = {phone},
                                .status = State::Status::Available,
                                .rejection = std::nullopt,
                                .pending = false}));
  ASSERT_TRUE(status->host_policy_state());
  EXPECT_EQ(status->host_policy_state()->deadline, reported_at + 85s);

  // An empty registry reports its name and no device.
  use_registry({});
  ASSERT_TRUE(report());
  EXPECT_EQ(website.server.requests().back().body, "{\"display_name\":\"Living room\",\"approved_clients\":[]}");
}

TEST_F(Reporting, ADroppedDeviceLosesItsSessionAndAPolicyNotInForceEndsEverySession) {
  auto phone_lease = lease(phone, 2, true, 0x51);
  auto tablet_lease = lease(tablet, 3, true, 0x52);
  index(phone_lease);
  index(tablet_lease);

  // The first policy, into an empty slot, ends no session (also one it does not list).
  website.answer_with(answer(200, policy_body({phone})));
  ASSERT_EQ(report(), Outcome::Settled);
  EXPECT_TRUE(indexed(phone));
  EXPECT_TRUE(indexed(tablet));
  // A policy that keeps the phone and lists the tablet, then one that drops the tablet.
  website.answer_with(answer(200, policy_body({phone, tablet})));
  ASSERT_EQ(report(), Outcome::Settled);
  website.answer_with(answer(200, policy_body({phone})));
  ASSERT_EQ(report(), Outcome::Settled);
  EXPECT_TRUE(indexed(phone));
  EXPECT_FALSE(indexed(tablet));
  EXPECT_TRUE(tablet_lease->home->authorization()->revocation().is_cancelled());
  EXPECT_FALSE(phone_lease->home->authorization()->revocation().is_cancelled());

  // Relays pending, or an answer already expired: stored, yet no session stays and admission waits.
  for (auto [body, name] : {std::pair{policy_body({phone}, 3600, true), "pending relays"},
                            std::pair{policy_body({phone}, 0), "expired on arrival"}}) {
    SCOPED_TRACE(name);
    auto again = lease(phone, 2, true, 0x53);
    index(again);
    website.answer_with(answer(200, body));
    ASSERT_EQ(report(), Outcome::FollowUp);
    EXPECT_FALSE(indexed(phone));
    auto policy = stored_policy();
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->verdict(phone, clock->now()), admission::AccessVerdict::PolicyPending);
    EXPECT_EQ(published().pending, true);
    EXPECT_EQ(published().status, State::Status::Available);
  }
}

// The website may write a device's key padded or blank-led: the device is admitted all the same,
// enrollment finds it confirmed, and a policy that writes it another way keeps its session.
TEST_F(Reporting, ADeviceListedInALenientFormIsAdmittedAndKeepsItsSession) {
  auto phone_lease = lease(phone, 2, true, 0x51);
  index(phone_lease);
  for (const std::string& listed : {phone + "=", " " + phone, phone}) {
    SCOPED_TRACE("listed as \"" + listed + "\"");
    website.answer_with(answer(200, policy_body({listed, tablet})));
    ASSERT_EQ(report(), Outcome::Settled);
    auto policy = stored_policy();
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->verdict(phone, clock->now()), admission::AccessVerdict::Admitted);
    EXPECT_TRUE(policy->permits(phone, clock->now()));
    std::vector<std::string> confirmed{phone, tablet};
    std::sort(confirmed.begin(), confirmed.end());
    EXPECT_EQ(published().confirmed, confirmed);
    EXPECT_TRUE(indexed(phone));
    EXPECT_FALSE(phone_lease->home->authorization()->revocation().is_cancelled());
  }
  // Both forms at once are one key twice: refused, and the policy goes.
  website.answer_with(answer(200, policy_body({phone + "=", " " + phone})));
  auto twice = report();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().detail(), "Ostrevane host policy contains duplicate identities");
  EXPECT_FALSE(stored_policy());
}

TEST_F(Reporting, InternalPasswordAccessPausesWhenThePolicyStopsBeingInForce) {
  ASSERT_TRUE(admission::password_access::install_verifier(
      *password, "$argon2id$v=16$m=256,t=1,p=2$c2FsdHNhbHRzYWx0MTZi$/6KdydUkcn8mvGJMDO6MZuGKNH3WtCbxiiarkpjGAv0"));
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("info"), {capture});
  constexpr std::string_view kPaused = "Internal password access paused until Ostrevane confirms this host";

  website.answer_with(answer(200, policy_body({phone}, 3600, true)));
  ASSERT_EQ(report(), Outcome::FollowUp);
  EXPECT_FALSE(capture->contains(kPaused)) << "nothing was in force before";
  website.answer_with(answer(200, policy_body({phone})));
  ASSERT_EQ(report(), Outcome::Settled);
  EXPECT_TRUE(run(admission::home_admission::password_access_enabled(*state)));
  EXPECT_FALSE(capture->contains(kPaused));

  auto guest = lease(new_identity(), 9, true, 0x59, true);
  index(guest);
  website.answer_with(answer(503));
  ASSERT_FALSE(report());
  EXPECT_TRUE(capture->contains(kPaused));
  EXPECT_FALSE(indexed(guest->identity));
  EXPECT_FALSE(run(admission::home_admission::password_access_enabled(*state)));
  common::log::install(*common::log::Filter::parse("off"), {});
}

TEST_F(Reporting, TheWebsitesRefusalsWithTheirTextsKindsAndWhetherThePolicyGoes) {
  struct Case {
    const char* name;
    support::WebsiteAnswer answer;
    bool device_pending;
    std::string text;
    std::optional<host_reporting::HostReportRejection> rejection;
    bool withdraws;
  };
  using R = host_reporting::HostReportRejection;
  const std::string owned = "{\"detail\":\"identity is already assigned to another host or account\"}";
  std::string padded = policy_body({});
  padded.append(65536 - padded.size(), ' ');
  std::vector<Case> cases = {
      {"unknown host", answer(404, "{\"detail\":\"host not found\"}"), false,
       "service state error: Ostrevane does not recognise this host", R::UnknownHost, true},
      {"404, another detail", answer(404, "{\"detail\":\"gone\"}"), false,
       "service state error: Ostrevane host report returned HTTP 404 Not Found", std::nullopt, true},
      {"identity owned, a device pending", answer(409, owned), true,
       "service state error: Ostrevane device registration was rejected", R::IdentityOwnership, false},
      {"identity owned, none pending", answer(409, owned), false,
       "service state error: Ostrevane device registration was rejected", R::IdentityOwnership, true},
      {"identities not unique", answer(409, "{\"detail\":\"approved device identities must be unique\"}"), false,
       "service state error: Ostrevane device registration was rejected", R::InvalidMetadata, true},
      {"409 unreadable", answer(409, "not json"), false, "service state error: Ostrevane device registration was rejected",
       R::Other, true},
      {"422", answer(422, "{}"), false, "service state error: Ostrevane host metadata was rejected", R::InvalidMetadata, true},
      {"201", answer(201, policy_body({})), false, "service state error: Ostrevane host report returned HTTP 201 Created",
       std::nullopt, true},
      {"redirect", answer(302, ""), false, "service state error: Ostrevane host report returned HTTP 302 Found",
       std::nullopt, true},
      {"503", answer(503), false, "service state error: Ostrevane host report returned HTTP 503 Service Unavailable",
       std::nullopt, true},
      {"no standard phrase", answer(299), false, "service state error: Ostrevane host report returned HTTP <unknown status code>",
       std::nullopt, true},
      {"not a policy", answer(200, "{\"expires_at\":1}"), false, "security validation failed: Ostrevane host policy is invalid",
       std::nullopt, true},
      {"one device twice", answer(200, policy_body({phone, phone})), false,
       "security validation failed: Ostrevane host policy contains duplicate identities", std::nullopt, true},
      {"65,537 bytes", answer(200, padded + " "), false,
       "security validation failed: Ostrevane host policy response is too large", std::nullopt, true},
  };
  const std::string pending_device = new_identity();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RegisteredDevice> devices{device(phone, "Phone", true, 1)};
    if (c.device_pending) devices.push_back(device(pending_device, "New phone", false, 5));
    use_registry(devices);
    // Each case starts from a policy in force with the phone admitted.
    website.answer_with(answer(200, policy_body({phone})));
    ASSERT_EQ(report(), Outcome::Settled);
    status->set_unrecognised_host(std::nullopt);
    auto session = lease(phone, 2, true, 0x51);
    index(session);

    website.answer_with(c.answer);
    auto outcome = report();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), c.text);
    EXPECT_EQ(stored_policy().has_value(), !c.withdraws);
    EXPECT_EQ(indexed(phone), !c.withdraws);
    EXPECT_EQ(published(), (State{.revision = 0,
                                  .confirmed = {},
                                  .status = c.rejection ? State::Status::Rejected : State::Status::Unavailable,
                                  .rejection = c.rejection,
                                  .pending = true}));
    EXPECT_EQ(status->unrecognised_host().has_value(), c.rejection == R::UnknownHost);
    if (c.rejection == R::UnknownHost) {
      EXPECT_EQ(*status->unrecognised_host(), client.host_id);
    }
    if (c.withdraws) {
      EXPECT_EQ(status->host_policy_state()->deadline, std::nullopt);
    }
  }

  // A body of exactly 65,536 bytes is read; a policy again clears the unrecognised-host mark.
  status->set_unrecognised_host(client.host_id);
  website.answer_with(answer(200, padded));
  auto read = report();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(status->unrecognised_host(), std::nullopt);
}

TEST_F(Reporting, AWebsiteThatNeverAnswersFailsTheReportAfterTheRequestTime) {
  use_registry({device(phone, "Phone", true, 1)}, 1s);
  support::WebsiteAnswer silent;
  silent.silent = true;
  website.answer_with(silent);
  auto outcome = report();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "service state error: Ostrevane host report request failed");
  EXPECT_FALSE(stored_policy());
  EXPECT_EQ(published().status, State::Status::Unavailable);
}

// The report's token as the website checks it: the fixed header, the eight claims in order, a
// signature that a second implementation verifies too, and a token id that passes once only.
TEST_F(Reporting, TheWebsiteChecksEveryTokenAndATokenIdPassesOnce) {
  website.answer_with(answer(200, policy_body({phone})));
  ASSERT_EQ(report(), Outcome::Settled);
  auto first = website.server.requests().back();
  EXPECT_EQ(first.token_problem, "");
  const std::string token = first.headers.at("authorization").substr(7);
  EXPECT_TRUE(token.starts_with("eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9."));
  const auto key = common::base64::decode(client.host_identity, common::base64::kUrlSafeNoPad);
  ASSERT_TRUE(key);
  std::string key_hex;
  for (auto b : *key) key_hex += fmt::format("{:02x}", b);
  const auto script = dir.path() / "verify.py";
  support::write_file(script, R"(import base64, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
token, key = sys.argv[1], bytes.fromhex(sys.argv[2])
signed, signature = token.rsplit(".", 1)
Ed25519PublicKey.from_public_bytes(key).verify(base64.urlsafe_b64decode(signature + "=="), signed.encode())
print("verified")
)");
  support::ChildProcess python("/usr/bin/python3", {script.string(), token, key_hex}, support::child_environment({}));
  EXPECT_EQ(python.wait(30s), 0) << python.errors();
  EXPECT_EQ(python.output(), "verified\n");

  // The same request again, token and all: the website refuses the token id it has seen.
  mesh_vpn::host_pairing::website_client::Request replay{
      "POST", first.target, {{"Content-Type", "application/json"}, {"Authorization", first.headers.at("authorization")}},
      first.body};
  auto replayed = finish(client.http->send(std::move(replay), 65536));
  ASSERT_TRUE(replayed) << replayed.error().text();
  EXPECT_EQ(replayed->status, 401u);
  EXPECT_EQ(website.server.requests().back().token_problem, "token id used before");
  // The host's next report carries a token of its own.
  ASSERT_EQ(report(), Outcome::Settled);
  EXPECT_EQ(website.server.requests().back().token_problem, "");
  EXPECT_NE(website.server.requests().back().headers.at("authorization"), first.headers.at("authorization"));
}

// A broken or hostile website: each answer fails the report with its text, and the policy in force
// before is withdrawn with every session.
TEST_F(Reporting, ABrokenOrHostileWebsiteFailsTheReportAndTheSessionsEnd) {
  auto raw = [](std::string bytes) {
    support::WebsiteAnswer a;
    a.raw = std::move(bytes);
    return a;
  };
  support::WebsiteAnswer reset, endless, redirect = answer(302);
  reset.reset = true;
  endless.endless = true;
  redirect.headers = {{"Location", website.server.origin() + "/elsewhere"}};
  const std::string unbounded_body = policy_body({phone}) + std::string(65537, ' ');
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  struct Case {
    const char* name;
    support::WebsiteAnswer answer;
    std::string text;
  };
  const std::string too_large = "security validation failed: Ostrevane host policy response is too large";
  const Case cases[] = {
      {"reset", reset, "service state error: Ostrevane host report request failed"},
      // The client reads a signed length as a number: above the bound before any byte is read.
      {"Content-Length +70000",
       raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: +70000\r\n\r\n" + policy_body({phone})),
       too_large},
      {"65,537 bytes without Content-Length",
       raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + unbounded_body), too_large},
      {"an endless chunked body", endless, too_large},
      {"a redirect", redirect, "service state error: Ostrevane host report returned HTTP 302 Found"},
      {"10,000 nested arrays", answer(200, deep), "security validation failed: Ostrevane host policy is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    website.answer_with(answer(200, policy_body({phone})));
    ASSERT_EQ(report(), Outcome::Settled);
    auto session = lease(phone, 2, true, 0x51);
    index(session);
    const auto before = website.server.requests().size();
    website.answer_with(c.answer);
    auto outcome = report();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), c.text);
    EXPECT_FALSE(stored_policy());
    EXPECT_FALSE(indexed(phone));
    EXPECT_EQ(published().status, State::Status::Unavailable);
    EXPECT_EQ(website.server.requests().size(), before + 1) << "one request, no redirect followed";
  }

  // More devices than a report may carry cannot come from the registry: it holds at most 128.
  mesh_vpn::home_runtime::DeviceIndex many;
  for (std::uint8_t i = 0; i < 129; ++i) {
    auto d = device(new_identity(), "Device", true, 1);
    d.pairing_id[0] = i;
    d.pairing_id[1] = 0xEE;
    many.emplace(d.client_identity, d);
  }
  EXPECT_FALSE(mesh_vpn::home_runtime::DeviceRegistry::create(client.host_identity, dir.path(), std::move(many), {}));

  // A policy naming only a device the registry never held: the phone's session ends, and the
  // stranger is confirmed to nobody (the run's allowlist is the registry's, which lacks it).
  const std::string stranger = new_identity();
  auto session = lease(phone, 2, true, 0x51);
  index(session);
  website.answer_with(answer(200, policy_body({phone})));
  ASSERT_EQ(report(), Outcome::Settled);
  website.answer_with(answer(200, policy_body({stranger})));
  ASSERT_EQ(report(), Outcome::Settled);
  EXPECT_FALSE(indexed(phone));
  EXPECT_EQ(stored_policy()->verdict(phone, clock->now()), admission::AccessVerdict::DeviceNotAllowed);
  EXPECT_FALSE(client.registry->lookup(stranger));
}

// Memory held after reports against an endless body: the read stops at its bound and keeps
// nothing. Counted by the address sanitizer's allocator (its quarantine of freed memory makes the
// resident size grow on its own).
TEST_F(Reporting, AnEndlessBodyLeavesMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
  support::WebsiteAnswer endless;
  endless.endless = true;
  website.answer_with(endless);
  ASSERT_FALSE(report());  // the first one warms the allocator caches and the TLS context
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(report());
  EXPECT_LT(__sanitizer_get_current_allocated_bytes(), before + 1024 * 1024);
#else
  GTEST_SKIP() << "counted by the address sanitizer's allocator";
#endif
}

// Certificates the client must refuse: another authority's for the address, or the trusted one
// naming another host. The report fails before anything is read, and the policy goes.
TEST_F(Reporting, AWebsiteWithAnotherCertificateIsRefused) {
  for (auto certificate : {support::WebsiteCertificate::ForeignAuthority, support::WebsiteCertificate::OtherName}) {
    support::WebsiteServer impostor([&](const support::WebsiteRequest&) { return answer(200, policy_body({phone})); },
                                    certificate);
    website.answer_with(answer(200, policy_body({phone})));
    use_registry({device(phone, "Phone", true, 1)});
    ASSERT_EQ(report(), Outcome::Settled);
    auto session = lease(phone, 2, true, 0x51);
    index(session);
    auto http = mesh_vpn::host_pairing::website_client::WebsiteClient::create(
        {.origin = impostor.origin(), .request_timeout = 20s, .trusted_roots_pem = impostor.certificate_pem()});
    ASSERT_TRUE(http) << http.error();
    client.http = *http;
    client.origin = impostor.origin();
    auto outcome = report();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "service state error: Ostrevane host report request failed");
    EXPECT_FALSE(stored_policy());
    EXPECT_FALSE(indexed(phone));
    for (const auto& request : impostor.requests()) EXPECT_TRUE(request.body.empty()) << "nothing sent";
    EXPECT_TRUE(impostor.requests().empty());
  }
}

// A website that drips its answer a byte at a time: the whole request ends at its time limit,
// however often a byte arrives.
TEST_F(Reporting, ADrippingAnswerEndsAtTheRequestTimeLimit) {
  use_registry({device(phone, "Phone", true, 1)}, 2s);
  support::WebsiteAnswer drip = answer(200, policy_body({phone}));
  drip.drip = 250ms;
  website.answer_with(drip);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = report();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "service state error: Ostrevane host report request failed");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 15s);
}

// A registry change while the report is with the website: the answer is dropped unapplied and
// nothing is published.
TEST_F(Reporting, ARegistryChangeDuringTheRequestMakesTheReportStale) {
  website.answer_with(answer(200, policy_body({phone})));
  const auto state_before = published();
  website.during = [&] {
    auto pending = device(new_identity(), "New", false, 9);
    mesh_vpn::home_runtime::DeviceRegistration r;
    r.client_identity = pending.client_identity;
    r.display_name = pending.display_name;
    r.pairing_id = pending.pairing_id;
    r.confirmation_request_id = pending.confirmation_request_id;
    ASSERT_TRUE(client.registry->register_pending(r));
  };
  EXPECT_EQ(report(), Outcome::Stale);
  EXPECT_FALSE(stored_policy());
  EXPECT_EQ(published(), state_before);
}

// A TRACE capture of a whole report holds no token.
TEST_F(Reporting, NoTokenReachesATraceCapture) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("trace"), {capture});
  website.answer_with(answer(200, policy_body({phone})));
  ASSERT_EQ(report(), Outcome::Settled);
  website.answer_with(answer(503));
  ASSERT_FALSE(report());
  common::log::install(*common::log::Filter::parse("off"), {});
  std::string everything;
  for (const auto& record : capture->records()) {
    everything += record.target + ": " + record.message;
    for (const auto& field : record.fields) everything += " " + field.name + "=" + field.value;
    everything += "\n";
  }
  EXPECT_FALSE(capture->records().empty());
  EXPECT_EQ(everything.find("eyJ"), std::string::npos) << everything;
}

// The loop on this thread's io_context, which the test drives: between two drives the loop stands
// still, so a change the test signals is handled at the clock reading of its signal.
struct Loop : Reporting {
  common::rt::CancellationToken token;
  std::future<common::Result<void, mesh_vpn::VpnError>> ended;

  void start() { ended = asio::co_spawn(io, host_reporting::run(client, state, token, status), asio::use_future); }
  void TearDown() override {
    token.cancel();
    if (ended.valid()) drive_until([&] { return ended.wait_for(0s) == std::future_status::ready; });
    Reporting::TearDown();
  }
  // Runs the loop (and its website calls) until `done` holds (bounded).
  void drive_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      io.restart();
      io.run_for(5ms);
    }
    EXPECT_TRUE(done());
  }
  // Runs what is ready without any network wait: the loop's handling of a change.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  std::size_t requests() const { return website.server.requests().size(); }
  // After `count` reports the loop sleeps until `until`.
  void expect_sleep(std::size_t count, common::rt::Clock::Instant until) {
    drive_until([&] { return requests() >= count && clock->sleeps_until(until); });
    EXPECT_EQ(requests(), count);
  }
  // The same `after` from now; then the clock goes there.
  void expect_wait(std::size_t count, common::rt::Clock::Duration after) {
    expect_sleep(count, clock->now() + after);
    clock->advance(after);
  }
  void signal_change() {
    state->notify_changed();
    settle();
  }
};

TEST_F(Loop, ReportsAtOnceThenEveryMinuteSoonerOnAChangeAndEndsWithItsToken) {
  website.answer_with(answer(200, policy_body({phone})));
  const auto t0 = clock->now();
  start();
  // The first report at once, the next a minute later.
  expect_sleep(1, t0 + 60s);
  // An admission change 50 s before the report due moves it to 5 s after the change.
  clock->advance(10s);
  signal_change();
  expect_sleep(1, t0 + 15s);
  clock->advance(5s);
  expect_sleep(2, t0 + 75s);
  // One 2 s before the report due leaves it there.
  clock->advance(58s);
  signal_change();
  expect_sleep(2, t0 + 75s);
  clock->advance(2s);
  expect_sleep(3, t0 + 135s);
  // Ten changes within a second: one report, 5 s after the first.
  for (int i = 0; i < 10; ++i) {
    signal_change();
    clock->advance(100ms);
  }
  expect_sleep(3, t0 + 80s);
  clock->advance(t0 + 80s - clock->now());
  expect_sleep(4, t0 + 140s);
  // A registry change reports at once, without the clock moving.
  client.registry->changes().store(1);
  settle();
  expect_sleep(5, t0 + 140s);

  token.cancel();
  drive_until([&] { return ended.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(ended.get());
  EXPECT_EQ(requests(), 5u);
}

// A cancellation while a report is with the website: the report ends first (its answer applied),
// then the loop.
TEST_F(Loop, ACancellationDuringAReportLetsTheReportFinishFirst) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  website.during = [released] { released.wait_for(20s); };
  website.answer_with(answer(200, policy_body({phone})));
  start();
  drive_until([&] { return requests() == 1; });
  token.cancel();
  for (int i = 0; i < 20; ++i) {
    io.restart();
    io.run_for(5ms);
  }
  EXPECT_NE(ended.wait_for(0s), std::future_status::ready) << "the report under way is not abandoned";
  release.set_value();
  drive_until([&] { return ended.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(ended.get());
  EXPECT_TRUE(stored_policy()) << "the answer was applied";
  EXPECT_EQ(requests(), 1u);
}

TEST_F(Loop, FailuresAndPendingAnswersWaitLongerEachTimeUntilAnAnswerResetsTheirDelay) {
  const auto settled = answer(200, policy_body({phone}));
  const auto pending = answer(200, policy_body({phone}, 3600, true));
  // Three failures, a settled answer, a failure again.
  for (int i = 0; i < 3; ++i) website.queue(answer(503));
  website.queue(settled);
  website.queue(answer(503));
  // Six pending answers, a settled one, a pending one again.
  for (int i = 0; i < 6; ++i) website.queue(pending);
  website.queue(settled);
  website.queue(pending);
  website.answer_with(settled);
  start();
  const std::vector<std::chrono::seconds> waits{5s, 10s, 20s, 60s, 5s, 5s, 10s, 20s, 40s, 60s, 60s, 60s, 5s};
  for (std::size_t i = 0; i < waits.size(); ++i) expect_wait(i + 1, waits[i]);
  drive_until([&] { return requests() == waits.size() + 1; });
}

}  // namespace mesh_host_reporting_test
