// The account link against a real HTTPS website on loopback: the calls and what they refuse, one
// pass with its PIN and its files, and the registration task with its pacing.
#include "mesh_vpn/host_pairing/account_link.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <future>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/host_pairing/api.h"
#include "mesh_vpn/host_pairing/host_pairing.h"
#include "mesh_vpn/host_pairing/registration_api.h"
#include "mesh_vpn/storage/account_binding.h"
#include "mesh_vpn/storage/identity.h"
#include "mesh_vpn/storage/pairing_code.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/pairing_website.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_relay.h"
#include "support/website_server.h"

namespace host_pairing_account_link_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hp = mesh_vpn::host_pairing;
namespace log = common::log;
using namespace std::chrono_literals;
using support::PairingWebsite;

// Expiries in these tests are written relative to this value, and the passes get it as their wall
// clock, so the lifetime checks do not depend on the real date.
constexpr std::uint64_t kNow = 1'900'000'000;  // the wall clock of the pass, in Unix seconds

support::WebsiteAnswer answer_of(unsigned status, std::string body = {}) {
  support::WebsiteAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Sends the bytes as they stand, for answers whose framing has to be written by hand, such as a
// 204 that carries a body.
support::WebsiteAnswer raw_answer(std::string bytes) {
  support::WebsiteAnswer a;
  a.raw = std::move(bytes);
  return a;
}

// The claims of the bearer token a request carried.
nlohmann::json claims_of(const support::WebsiteRequest& request) {
  // The header has the form "Bearer aaa.bbb.ccc"; the text between the two dots is the claims
  // part, in unpadded URL-safe base64. This only decodes it and checks no signature. A request
  // without the header makes at() throw.
  const auto& header = request.headers.at("authorization");
  const auto first = header.find('.');
  const auto second = header.find('.', first + 1);
  auto bytes = common::base64::decode(header.substr(first + 1, second - first - 1), common::base64::kUrlSafeNoPad);
  return nlohmann::json::parse(bytes->begin(), bytes->end());
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One host with its key file, configuration, status and state directory, all under a temporary
// directory. GoogleTest builds a new fixture for each test, so no code file, binding or log record
// carries over.
class AccountLink : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::move(*common::rt::Runtime::create({.name = "link-test", .worker_threads = 2}));
    auto app = mesh_vpn::config::AppConfig::default_config();
    // Saving a link requires gateway mode; the test with a client configuration shows the refusal.
    app.mode = mesh_vpn::config::VpnMode::Gateway;
    app.identity_path = dir.path() / "host.key";
    // The path is set first because the key must exist as a file: reading a saved binding checks
    // it against that key file.
    key = *mesh_vpn::storage::identity::create_key_file(app.identity_path);
    identity = relay_lib::crypto::asymmetric::encode_identity(key->identity());
    config = std::make_shared<const mesh_vpn::config::AppConfig>(app);
    fs::create_directories(state_directory());
    ASSERT_TRUE(mesh_vpn::pairing_configuration::configure(*status->host_pairing(), state_directory()));
    status->set_observer([this] { ++notified; });
    // Set back to zero after the observer is installed, so that tests count only notices from
    // their own actions.
    notified = 0;
    // Everything down to TRACE is captured, because the search for a leaked PIN means little if
    // the lower levels are filtered out.
    log::install(*log::Filter::parse("trace"), {});
    log::add_sink(capture);
  }
  // The sink is taken out again so that later tests do not write to it. The runtime is stopped
  // while the other members still exist, since passes and tasks hold it as a plain pointer.
  void TearDown() override {
    log::remove_sink(capture);
    runtime->shutdown(5s);
  }

  fs::path state_directory() const { return dir.path() / "state"; }
  fs::path code_file() const { return state_directory() / mesh_vpn::storage::pairing_code::kFileName; }
  std::shared_ptr<mesh_vpn::status::HostPairingState> pairing() const { return status->host_pairing(); }

  // Trusts the certificate the test website presents. Tests with a website that never answers pass
  // a shorter timeout than the default 20 s.
  std::shared_ptr<hp::website_client::WebsiteClient> client_of(const std::string& origin, const std::string& roots,
                                                               std::chrono::milliseconds timeout = 20s) {
    auto client = hp::website_client::WebsiteClient::create({.origin = origin, .request_timeout = timeout,
                                                             .trusted_roots_pem = roots});
    EXPECT_TRUE(client);
    return *client;
  }
  // Inputs for a single pass. It is a template because both the plain server and the pairing
  // website offer origin() and certificate_pem(). Waits use the test clock, so they end only when
  // a test advances it, while expiry is judged against kNow.
  template <typename Website>
  hp::Pass pass_for(const Website& website) {
    return {.pairing = pairing(),
            .caller = {.website = client_of(website.origin(), website.certificate_pem()), .signing_key = key,
                       .host_identity = identity},
            .config = config,
            .status = status,
            .runtime = runtime.get(),
            .clock = clock,
            .wall_clock = [] { return common::Result<std::uint64_t, mesh_vpn::VpnError>(kNow); }};
  }
  // Inputs for the whole registration task, which takes the website's settings rather than a
  // finished client, and a token to stop it. Tests may change a field, such as the clock or the
  // origin, before they start the task.
  template <typename Website>
  hp::RegistrationApiInputs task_for(const Website& website) {
    return {.pairing = pairing(),
            .signing_key = key,
            .config = config,
            .status = status,
            .token = token,
            .website = {.origin = website.origin(), .trusted_roots_pem = website.certificate_pem()},
            .runtime = runtime.get(),
            .clock = clock,
            .wall_clock = [] { return common::Result<std::uint64_t, mesh_vpn::VpnError>(kNow); }};
  }

  // Starts `task` on the runtime; its result comes through the future.
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    // With use_future an exception that leaves the coroutine is stored and thrown again by get(),
    // so it fails the test instead of being lost.
    return asio::co_spawn(runtime->executor(), std::move(task), asio::use_future);
  }
  template <typename T>
  T finish(std::future<T> future) {
    // A late result is reported here, but get() still waits for it.
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  // Compares the whole message, so a longer message that merely contains the text is not counted.
  std::size_t count_of(std::string_view message) const {
    auto records = capture->records();
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.message == message; }));
  }
  // Whether any event holds `pin` as a number of its own, in its message or a field.
  bool logged(const std::string& pin) const {
    // A PIN such as 0427 is found in "code 0427," but not in 104270. Ports or ids that happen to
    // contain the four digits therefore do not count as a leak.
    const std::regex alone("(^|[^0-9])" + pin + "([^0-9]|$)");
    for (const auto& r : capture->records()) {
      if (std::regex_search(r.message, alone)) return true;
      for (const auto& f : r.fields)
        if (std::regex_search(f.value, alone)) return true;
    }
    return false;
  }

  support::TempDir dir;
  std::unique_ptr<common::rt::Runtime> runtime;
  mesh_vpn::storage::identity::SigningKey key;
  std::string identity;
  std::shared_ptr<const mesh_vpn::config::AppConfig> config;
  std::shared_ptr<mesh_vpn::status::VpnRuntimeState> status = mesh_vpn::status::VpnRuntimeState::create();
  std::atomic<int> notified{0};
  // Time stands still until a test calls advance(), which makes the length of each wait something
  // a test can check exactly.
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  // A cancelled token stays cancelled, so a test that starts a further task puts a new one here
  // first.
  common::rt::CancellationToken token;
  std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
};

// What the inbox may answer, and what the host makes of it.
TEST_F(AccountLink, TheInboxAcceptsOnlyARequestForThisHostThatItCanCarry) {
  // Builds the five members of a valid request, so each case can spoil one of them. An empty host
  // stands for this host's own identity.
  const auto challenge = [&](std::string_view receipt, std::string_view name = "Living room",
                             std::string_view host = {}, std::string_view registration = PairingWebsite::kRegistrationId) {
    return nlohmann::ordered_json{{"registration_id", registration},
                                  {"host_identity", host.empty() ? std::string_view(identity) : host},
                                  {"receipt_digest", receipt},
                                  {"display_name", name},
                                  {"expires_at", kNow + 300}}
        .dump();
  };
  const std::string upper(PairingWebsite::kReceiptDigest);
  const std::string valid = challenge(upper);
  // The closing brace is cut off to add a member. Its brackets alone take 20,000 bytes, so this
  // answer is refused for its size.
  std::string deep = valid.substr(0, valid.size() - 1) + R"(,"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // Here the brackets take 7,800 bytes, which keeps the answer under 8,192. It gets past the size
  // limit and has to be refused for its content.
  std::string deep_within =
      valid.substr(0, valid.size() - 1) + R"(,"x":)" + std::string(3900, '[') + std::string(3900, ']') + "}";
  // JSON allows white space after the value, so the padding changes the size and nothing else.
  std::string exactly_limit = valid + std::string(8192 - valid.size(), ' ');
  // A well-formed identity from a newly generated key: the refusal must come from comparing it
  // with this host's, not from its form.
  std::string other_host = relay_lib::crypto::asymmetric::encode_identity(relay_lib::crypto::asymmetric::generate_signing_key().first->identity());
  struct Case {
    const char* name;
    support::WebsiteAnswer answer;
    std::string error;  // empty: accepted ("none" for no request)
  };
  // The website takes the request and never answers, so the client's own timeout has to end the
  // call.
  support::WebsiteAnswer silent = answer_of(200);
  silent.silent = true;
  // Each error text tells which check refused the answer. A receipt of 63 or 65 characters is a
  // binding mismatch, while 64 times "g" has the right length and fails only as hexadecimal. The
  // display name is accepted at 64 characters and refused at 65.
  const std::vector<Case> cases = {
      {"204 with a body: nothing waits", raw_answer("HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\n{}"), "none"},
      {"upper-case receipt digits", answer_of(200, valid), ""},
      {"exactly 8,192 bytes", answer_of(200, exactly_limit), ""},
      {"8,193 bytes", answer_of(200, exactly_limit + " "), "pairing API response exceeds its limit"},
      {"empty 200", answer_of(200), "invalid pairing API request"},
      {"a sixth member", answer_of(200, valid.substr(0, valid.size() - 1) + R"(,"extra":1})"), "invalid pairing API request"},
      {"10,000 levels deep", answer_of(200, deep), "pairing API response exceeds its limit"},
      {"3,900 levels deep", answer_of(200, deep_within), "invalid pairing API request"},
      {"text after the value", answer_of(200, valid + "x"), "invalid pairing API request"},
      {"63 receipt bytes", answer_of(200, challenge(upper.substr(1))), "pairing API identity binding mismatch"},
      {"65 receipt bytes", answer_of(200, challenge(upper + "0")), "pairing API identity binding mismatch"},
      {"another host's identity", answer_of(200, challenge(upper, "Living room", other_host)),
       "pairing API identity binding mismatch"},
      {"receipt not hexadecimal", answer_of(200, challenge(std::string(64, 'g'))), "invalid pairing API receipt"},
      {"display name of 64", answer_of(200, challenge(upper, std::string(64, 'n'))), ""},
      {"display name of 65", answer_of(200, challenge(upper, std::string(65, 'n'))), "invalid pairing API challenge"},
      {"a control character", answer_of(200, challenge(upper, "Living\u0007room")), "invalid pairing API challenge"},
      {"zero registration id", answer_of(200, challenge(upper, "n", {}, "00000000-0000-0000-0000-000000000000")),
       "invalid pairing API challenge"},
      {"404", answer_of(404, "{}"), "account registration API returned HTTP 404 Not Found"},
      {"477", answer_of(477), "account registration API returned HTTP 477 <unknown status code>"},
      {"302", answer_of(302), "account registration API returned HTTP 302 Found"},
      {"never answers", silent, "Ostrevane account registration API unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new website for each case, so that its request list holds this case's call and no other.
    support::WebsiteServer website([&](const support::WebsiteRequest&) { return c.answer; });
    const hp::api::Caller caller{client_of(website.origin(), website.certificate_pem(), 2s), key, identity};
    auto fetched = finish(start(hp::api::fetch_pairing_request(caller)));
    // One request whatever the answer was: the call does not retry, and leaves that to its caller.
    ASSERT_EQ(website.requests().size(), 1u);
    EXPECT_EQ(website.requests()[0].target, "/api/hosts/pairing/" + identity + "/requests");
    EXPECT_EQ(website.requests()[0].token_problem, "") << "the inbox's receipt is the digest of its scope";
    // Before a request is fetched there is no receipt to prove, so the token carries the digest of
    // a fixed text instead.
    EXPECT_EQ(claims_of(website.requests()[0])["receipt_sha256"], hp::sha256_hex("home:pairing-inbox"));
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().text();
      ASSERT_TRUE(*fetched);
      EXPECT_EQ((*fetched)->host_identity, identity);
      EXPECT_EQ(common::uuid::to_string((*fetched)->registration_id), PairingWebsite::kRegistrationId);
      // The website wrote the digits in upper case. The host keeps bytes, and encoding them again
      // gives lower case.
      EXPECT_EQ(common::hex::encode((*fetched)->receipt_digest), lower(PairingWebsite::kReceiptDigest));
      EXPECT_EQ((*fetched)->expires_at, kNow + 300);
    } else if (c.error == "none") {
      ASSERT_TRUE(fetched) << fetched.error().text();
      // The outer result succeeded and the inner optional is empty: an empty inbox is not an
      // error.
      EXPECT_FALSE(*fetched);
    } else {
      ASSERT_FALSE(fetched);
      // text() puts the kind of error in front of the message; detail(), used in other tests,
      // gives the message alone.
      EXPECT_EQ(fetched.error().text(), "service state error: " + c.error);
    }
  }
}

// The four calls on a registration: their paths, bodies, receipts in lower case, and answers.
TEST_F(AccountLink, RegistrationCallsCarryTheReceiptAndReadBoundedAnswers) {
  // The website's handler reads the answers while the test replaces them, so both sides take this
  // mutex.
  std::mutex mutex;
  std::map<std::string, support::WebsiteAnswer> answers;
  support::WebsiteServer website([&](const support::WebsiteRequest& r) {
    std::lock_guard lock(mutex);
    // The last part of the path picks the answer: a target ending in "/ready" finds the entry
    // "/ready". A call with no entry gets a default-constructed answer.
    return answers[r.target.substr(r.target.rfind('/'))];
  });
  const hp::api::Caller caller{client_of(website.origin(), website.certificate_pem(), 2s), key, identity};
  // Built by hand rather than fetched, so these calls are tested without the inbox.
  hp::api::AcceptedRequest request{.host_identity = identity, .display_name = "Living room",
                                   .registration_id = *common::uuid::parse(PairingWebsite::kRegistrationId),
                                   .expires_at = kNow + 300};
  // The 64 hexadecimal digits decode to the 32 bytes copied here. Their letter case is lost, which
  // is why the claims below are expected in lower case.
  std::copy_n(common::hex::decode(PairingWebsite::kReceiptDigest)->begin(), 32, request.receipt_digest.begin());
  auto set = [&](const std::string& call, support::WebsiteAnswer answer) {
    std::lock_guard lock(mutex);
    answers[call] = std::move(answer);
  };

  set("/ready", answer_of(200, "ignored"));
  // The answer's body is no JSON and the call still succeeds: for this call the status decides.
  ASSERT_TRUE(finish(start(hp::api::acknowledge_pin(caller, request, "0427"))));
  auto ready = website.requests().back();
  EXPECT_EQ(ready.method, "POST");
  EXPECT_EQ(ready.target, "/api/hosts/registrations/" + std::string(PairingWebsite::kRegistrationId) + "/ready");
  // The code travels as a string; as a number it would lose its leading zero.
  EXPECT_EQ(ready.body, R"({"code":"0427"})");
  EXPECT_EQ(ready.headers["content-type"], "application/json");
  EXPECT_EQ(claims_of(ready)["scope"], "home:register");
  // From here on the token carries the digest of this registration's receipt, no longer the
  // inbox's fixed one.
  EXPECT_EQ(claims_of(ready)["receipt_sha256"], lower(PairingWebsite::kReceiptDigest));

  struct Case {
    const char* name;
    support::WebsiteAnswer answer;
    std::string outcome;  // "pending", "verified", "expired", or the error
  };
  const std::string padded = R"({"status":"verified"})";
  // A member too many is accepted here, unlike in the inbox, but a repeated status is refused and
  // the value's letter case counts. The padded text has 21 bytes, so 8,171 newlines bring it to
  // exactly 8,192. The 404 has a body over the limit and still reports its status, so the status
  // is judged first.
  const std::vector<Case> verification = {
      {"pending", answer_of(200, R"({"status":"pending"})"), "pending"},
      {"verified with a member more", answer_of(200, R"({"status":"verified","seen":[1,{"a":null}]})"), "verified"},
      {"expired", answer_of(200, R"({"status":"expired"})"), "expired"},
      {"an answer 299", answer_of(299, R"({"status":"pending"})"), "pending"},
      {"exactly 8,192 bytes", answer_of(200, padded + std::string(8192 - padded.size(), '\n')), "verified"},
      {"8,193 bytes", answer_of(200, padded + std::string(8193 - padded.size(), '\n')),
       "pairing API response exceeds its limit"},
      {"Verified", answer_of(200, R"({"status":"Verified"})"), "invalid pairing verification response"},
      {"status twice", answer_of(200, R"({"status":"pending","status":"pending"})"), "invalid pairing verification response"},
      {"404", answer_of(404, std::string(20000, 'x')), "account registration API returned HTTP 404 Not Found"},
  };
  for (const auto& c : verification) {
    SCOPED_TRACE(c.name);
    set("/verification", c.answer);
    auto polled = finish(start(hp::api::poll_verification(caller, request)));
    EXPECT_EQ(website.requests().back().method, "GET");
    EXPECT_EQ(claims_of(website.requests().back())["receipt_sha256"], lower(PairingWebsite::kReceiptDigest));
    // A refused answer has no value to read, so its error is compared and the loop moves on before
    // the dereference below.
    if (!polled) {
      EXPECT_EQ(polled.error().text(), "service state error: " + c.outcome);
      continue;
    }
    // Indexed by the number of the outcome, so this order must follow the enumerators: 0 pending,
    // 1 verified, 2 expired.
    const char* names[] = {"pending", "verified", "expired"};
    EXPECT_EQ(names[static_cast<int>(*polled)], c.outcome);
  }

  // The confirmation reads any UUID form the website writes; its refusals have texts of their own.
  set("/confirm", answer_of(201, R"({"host_id":"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}","other":true})"));
  auto confirmed = finish(start(hp::api::confirm_registration(caller, request)));
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(common::uuid::to_string(*confirmed), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  // The 409 carries a valid host_id and is refused all the same, by its status. The second id is
  // one digit short in its last group, with 11 instead of 12. The third body is one byte over
  // 8,192.
  const std::vector<std::pair<support::WebsiteAnswer, std::string>> refused = {
      {answer_of(409, R"({"host_id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff"})"),
       "Ostrevane refused to link this host to the account; the linking request may have expired. Start it again on the "
       "Ostrevane website."},
      {answer_of(200, R"({"host_id":"6f9619ff-8b86-d011-b42d-00cf4fc964f"})"), "invalid account confirmation response"},
      {answer_of(200, std::string(8193, ' ')), "account confirmation response exceeds its limit"},
  };
  for (const auto& [answer, text] : refused) {
    set("/confirm", answer);
    auto outcome = finish(start(hp::api::confirm_registration(caller, request)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "service state error: " + text);
  }

  // The saved link's acknowledgement: any 2xx, its body unread; anything else, or no answer
  // before the deadline, is a failed attempt.
  auto steady = common::rt::Clock::steady();
  // The 20,000-byte body would break the limit of the other calls; that it counts as acknowledged
  // shows it is not held to that limit.
  for (auto [answer, expected] : {std::pair{answer_of(204), hp::api::LinkAcknowledgement::Acknowledged},
                                  std::pair{answer_of(200, std::string(20000, 'x')), hp::api::LinkAcknowledgement::Acknowledged},
                                  std::pair{answer_of(503), hp::api::LinkAcknowledgement::Failed}}) {
    set("/linked", answer);
    // A failed attempt is an ordinary value here, not an error of the call, so the result is
    // dereferenced even for the 503.
    EXPECT_EQ(*finish(start(hp::api::acknowledge_link(caller, request, *steady, steady->now() + 10s))), expected);
  }
  support::WebsiteAnswer silent;
  silent.silent = true;
  set("/linked", silent);
  const auto before = std::chrono::steady_clock::now();
  // The deadline of 300 ms is far shorter than the client's timeout of 2 s, so the time taken
  // shows which of the two ended the call.
  EXPECT_EQ(*finish(start(hp::api::acknowledge_link(caller, request, *steady, steady->now() + 300ms))),
            hp::api::LinkAcknowledgement::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1900ms) << "the deadline, not the client's 2 s";
}

// A scripted website for one pass: the challenge, any ready call, and `verification` answers.
support::WebsiteServer pass_website(std::string challenge, support::WebsiteAnswer verification) {
  // The handler outlives this function, so it captures copies of the parameters. Any target other
  // than the inbox and the ready call gets the verification answer.
  return support::WebsiteServer([challenge, verification](const support::WebsiteRequest& r) {
    if (r.target.ends_with("/requests")) return answer_of(200, challenge);
    if (r.target.ends_with("/ready")) return answer_of(200);
    return verification;
  });
}

TEST_F(AccountLink, ARequestLivesLongerThanNowAndAtMostTenMinutes) {
  // Both ends of the range: a request expiring at this very second has no life left, 600 s is the
  // longest accepted, and 601 s is refused.
  for (auto [expires_at, accepted] : {std::pair{kNow, false}, std::pair{kNow + 600, true}, std::pair{kNow + 601, false}}) {
    SCOPED_TRACE(expires_at - kNow);
    // The answer "expired" ends an accepted pass right after its third call, with no owner needed
    // to type the PIN.
    auto website = pass_website(PairingWebsite::challenge_for(identity, expires_at), answer_of(200, R"({"status":"expired"})"));
    auto outcome = finish(start(hp::run(pass_for(website))));
    if (accepted) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      // A request that expired is a successful pass without a link, hence false rather than an
      // error.
      EXPECT_FALSE(*outcome);
      EXPECT_EQ(website.requests().size(), 3u) << "inbox, ready, verification";
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), "service state error: invalid account registration lifetime");
      // The lifetime is checked before a PIN is announced or written, so only the inbox was asked.
      EXPECT_EQ(website.requests().size(), 1u);
      EXPECT_FALSE(fs::exists(code_file()));
    }
  }
}

// The same request shows the same PIN (the file is written again); another request, or the same
// one with another expiry, a new one; an expired request takes its PIN down.
TEST_F(AccountLink, TheCodeFileKeepsThePinOfItsRequest) {
  const auto registration = *common::uuid::parse(PairingWebsite::kRegistrationId);
  // An error at the verification call stops the pass after the PIN has been published and before
  // anything takes it down.
  const auto failing = answer_of(500);
  {
    // Stands for the file an earlier pass left behind: same registration, same expiry, and a PIN
    // the test knows.
    ASSERT_TRUE(mesh_vpn::storage::pairing_code::write(state_directory(), {registration, "0427", kNow + 300}));
    auto website = pass_website(PairingWebsite::challenge_for(identity, kNow + 300), failing);
    auto before = notified.load();
    auto outcome = finish(start(hp::run(pass_for(website))));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().detail(), "account registration API returned HTTP 500 Internal Server Error");
    // Request 0 is the inbox call and request 1 the ready call, which must carry the PIN from the
    // file.
    EXPECT_EQ(website.requests()[1].body, R"({"code":"0427"})");
    auto shown = pairing()->pending_account_pairing_slot();
    ASSERT_TRUE(shown) << "a failed pass leaves what it published";
    EXPECT_EQ(shown->verification_code, "0427");
    EXPECT_EQ(shown->display_name, "Living room");
    EXPECT_EQ(shown->expires_at, kNow + 300);
    EXPECT_GT(notified.load(), before);
    auto kept = mesh_vpn::storage::pairing_code::read(state_directory(), [] { return common::Result<std::uint64_t, mesh_vpn::VpnError>(kNow); });
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, (mesh_vpn::storage::pairing_code::Record{registration, "0427", kNow + 300}));
  }
  {
    // The registration is the same and only the expiry moves, by one second, which is enough to
    // make it another request.
    auto website = pass_website(PairingWebsite::challenge_for(identity, kNow + 301), failing);
    ASSERT_FALSE(finish(start(hp::run(pass_for(website)))));
    auto kept = mesh_vpn::storage::pairing_code::read(state_directory(), [] { return common::Result<std::uint64_t, mesh_vpn::VpnError>(kNow); });
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->expires_at, kNow + 301) << "a new record for the other expiry";
    // The new PIN is not compared with 0427, which a fresh draw may hit again by chance. What must
    // hold is that the file, the ready call and the pending slot all show the same one.
    EXPECT_EQ(website.requests()[1].body, R"({"code":")" + (*kept)->verification_code + R"("})");
    EXPECT_EQ(pairing()->pending_account_pairing_slot()->verification_code, (*kept)->verification_code);
  }
  {
    // The same request as in the block before, whose file is still there, but this time the
    // website calls it expired.
    auto website = pass_website(PairingWebsite::challenge_for(identity, kNow + 301), answer_of(200, R"({"status":"expired"})"));
    auto before = notified.load();
    auto outcome = finish(start(hp::run(pass_for(website))));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_FALSE(*outcome);
    EXPECT_FALSE(pairing()->pending_account_pairing_slot());
    EXPECT_FALSE(fs::exists(code_file()));
    EXPECT_GE(notified.load(), before + 2) << "published, then withdrawn";
  }
  {
    // A directory where the code file belongs: the read fails before any PIN is drawn or shown.
    fs::create_directory(code_file());
    // The block before removed the code file, which is why a directory could take its name.
    auto website = pass_website(PairingWebsite::challenge_for(identity, kNow + 300), failing);
    auto outcome = finish(start(hp::run(pass_for(website))));
    ASSERT_FALSE(outcome);
    // The text after the colon comes from the failed read and may differ between systems, so only
    // the start is compared.
    EXPECT_TRUE(outcome.error().text().starts_with("service state error: verification code cannot be read: "))
        << outcome.error().text();
    // The ready call was not made: a PIN that cannot be kept is not announced to the website.
    EXPECT_EQ(website.requests().size(), 1u);
    EXPECT_FALSE(pairing()->pending_account_pairing_slot());
  }
}

// Every acknowledgement of the saved link fails: waits of 1, 2, 4, 8, 16, 30, 30 s and the rest
// up to the registration's expiry; the binding stays saved.
TEST_F(AccountLink, TheSavedLinkIsAcknowledgedUntilTheRequestExpires) {
  // The expiry of 100 s is what ends the retries; 1,000 failures are far more than they can use
  // up.
  PairingWebsite website({.challenge = PairingWebsite::challenge_for(identity, kNow + 100), .linked_failures = 1000});
  {
    // A linked configuration that fails its check is not saved.
    auto client = *config;
    client.mode = mesh_vpn::config::VpnMode::Client;
    auto refused = pass_for(website);
    refused.config = std::make_shared<const mesh_vpn::config::AppConfig>(client);
    auto pass = start(hp::run(refused));
    // The owner can type the PIN only after the host has announced it to the website.
    ASSERT_TRUE(support::TestRelay::wait([&] { return website.ready_code().has_value(); }, 30s));
    ASSERT_TRUE(website.owner_types(*website.ready_code()));
    auto outcome = finish(std::move(pass));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().detail(), "Ostrevane registration requires gateway mode");
    EXPECT_FALSE(fs::exists(state_directory() / mesh_vpn::storage::account_binding::kFileName));
    // The configuration is checked after the website's confirmation and before the binding is
    // written, so one confirmation was sent although nothing was saved.
    EXPECT_EQ(website.count("/confirm"), 1u);
    website.set_challenge(PairingWebsite::challenge_for(identity, kNow + 100));
  }
  auto pass = start(hp::run(pass_for(website)));
  ASSERT_TRUE(support::TestRelay::wait([&] { return website.ready_code().has_value(); }, 30s));
  ASSERT_TRUE(website.owner_types(*website.ready_code()));
  // Each retry's wait, once its attempt has failed (an attempt in flight also waits on the clock,
  // until the deadline).
  std::size_t failed = 0;
  // The first seven waits come to 1 + 2 + 4 + 8 + 16 + 30 + 30 = 91 s. The next would be 30 s, but
  // only 9 s are left of the 100, so it is cut to that.
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s, 9s}) {
    SCOPED_TRACE(wait.count());
    ++failed;
    // The failure must be logged before the clock moves. Advancing during an attempt would use up
    // that attempt's deadline instead of the wait after it.
    ASSERT_TRUE(support::TestRelay::wait(
        [&] { return count_of("Ostrevane saved account acknowledgement interrupted; retrying") == failed; }, 30s));
    // The sleeper must be due exactly this much later, which checks the length of the wait;
    // advancing by the same amount then wakes it.
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + wait));
    clock->advance(wait);
  }
  auto outcome = finish(std::move(pass));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().detail(),
            "The account link was saved, but its acknowledgement deadline expired. Restart Ostrevane to load the saved link.");
  EXPECT_GE(website.count("/linked"), 8u) << "the last attempt may end at its deadline before it is sent";
  // One attempt before each of the eight waits, and at most one more as the deadline is reached.
  EXPECT_LE(website.count("/linked"), 9u);
  EXPECT_EQ(count_of("Ostrevane saved account acknowledgement interrupted; retrying"), 8u);
  auto read = *config;
  // The pass ended in an error and yet the binding can be read: it is saved before the
  // acknowledgement, and a restart finds it.
  ASSERT_TRUE(mesh_vpn::storage::account_binding::read(state_directory(), read));
  ASSERT_TRUE(read.ostrevane);
  EXPECT_EQ(common::uuid::to_string(read.ostrevane->host_id), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  EXPECT_TRUE(fs::exists(code_file())) << "only the task removes it, after a completed link";
}

// The code is the high word of x * 10000; a low word among the last 10000 is refined by a second
// word, so that every code has the same share of the 2^64 word pairs.
TEST(VerificationCode, FourUniformDigitsFromTheRandomSource) {
  struct Case {
    std::uint32_t x;
    std::optional<std::uint32_t> y;  // none: the second word must not be asked for
    std::uint32_t code;
  };
  // The bound is 2^32 - 10,000 = 4,294,957,296. For 429,496 the low word is 4,294,960,000, which
  // is 7,296 short of 2^32, so the second word must contribute at least 7,296 to carry. 0xBAC710CC
  // is the smallest word that does.
  const std::vector<Case> cases = {
      {0, std::nullopt, 0},
      {0xFFFFFFFF, std::nullopt, 9999},  // low word 2^32 - 10000: not beyond the bound
      {429497, std::nullopt, 1},         // 4,294,970,000: high 1, low 2,704
      {429496, 0, 0},                    // low 4,294,960,000, beyond the bound: no carry
      {429496, 0xFFFFFFFF, 1},           // the carry
      {429496, 0xBAC08313, 0},           // (y * 10000) >> 32 = 7295: low + 7295 < 2^32
      {429496, 0xBAC710CC, 1},           // 7296: low + 7296 reaches 2^32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    bool asked = false;
    // Notes that it was called. Should it be asked when no word is expected, it returns 0 so the
    // case can finish, and the check on asked reports it.
    auto code = hp::reduce_verification_word(c.x, [&] {
      asked = true;
      return c.y.value_or(0);
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(asked, c.y.has_value());
  }
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = hp::draw_verification_code();
    ASSERT_TRUE(code);
    // Small codes keep their leading zeros, so the length is four for each of them.
    ASSERT_EQ(code->size(), 4u);
    EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos);
    seen.insert(*code);
  }
  // 200 draws form 19,900 pairs, which makes about two repeats likely; a count near 150 would
  // point to a source that is stuck or badly skewed.
  EXPECT_GT(seen.size(), 150u) << "200 draws from 10,000 codes rarely repeat";
}

TEST(PassPacing, WaitsBeforeTheNextPass) {
  using End = hp::PassPacing::End;
  // One object goes through all the steps because it remembers the retry delay; the steps are a
  // sequence, not independent cases.
  hp::PassPacing pacing;
  struct Step {
    End end;
    common::rt::Clock::Duration took;
    common::rt::Clock::Duration wait;
  };
  // An empty pass waits for what is left of one second: 1 s - 300 ms = 700 ms, and nothing after
  // 25 s. A failed pass waits the full delay however long it took, so 20 s spent still gives 30 s.
  // The delay doubles from 1 s and stops at 30 s, where 32 s would follow 16 s.
  const std::vector<Step> steps = {
      {End::Empty, 0ms, 1s},       // an inbox that answers at once: paced to one pass a second
      {End::Empty, 300ms, 700ms},  // the rest of the second
      {End::Empty, 25s, 0s},       // a long poll: the next at once
      {End::Failed, 0s, 1s},  {End::Failed, 0s, 2s},  {End::Failed, 0s, 4s},   {End::Failed, 0s, 8s},
      {End::Failed, 0s, 16s}, {End::Failed, 20s, 30s}, {End::Failed, 0s, 30s},
      {End::Linked, 3s, 0s},  // a link resets the retry delay
      {End::Failed, 0s, 1s},  {End::Failed, 0s, 2s},
      {End::Empty, 2s, 0s},   // so does any success
      {End::Failed, 0s, 1s},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pacing.after(steps[i].end, steps[i].took), steps[i].wait);
  }
}

// With the website down, failed passes are 1, 2, 4, 8, 16, 30, 30 s apart; cancelling in a wait
// ends the task at once, with the pending slot empty.
TEST_F(AccountLink, AWebsiteThatIsDownIsAskedLessAndLessOften) {
  // Supplies a valid certificate for the client's settings; its origin is replaced below, so no
  // request reaches it.
  support::WebsiteServer closed([](const support::WebsiteRequest&) { return answer_of(200); });
  auto inputs = task_for(closed);
  inputs.website.origin = "https://127.0.0.1:1";  // nobody listens there
  // Fills the slot beforehand, so that finding it empty at the end shows that the task cleared it.
  pairing()->set_pending_account_pairing(mesh_vpn::status::PendingAccountPairing{.display_name = "old", .verification_code = "1234"});
  auto task = start(hp::registration_api(std::move(inputs)));
  // Each turn waits until the task sleeps for exactly the expected time, then moves the clock to
  // the moment it wakes.
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + wait));
    clock->advance(wait);
  }
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 30s));
  // One failure before each of the seven waits already passed, and one before the wait the task is
  // in now.
  EXPECT_EQ(count_of("Ostrevane account registration API interrupted"), 8u);
  auto records = capture->records();
  auto interrupted = std::find_if(records.begin(), records.end(),
                                  [](const auto& r) { return r.message == "Ostrevane account registration API interrupted"; });
  EXPECT_EQ(*interrupted->field("error"), "service state error: Ostrevane account registration API unavailable");
  EXPECT_EQ(interrupted->target, "mesh_vpn::host_pairing");
  const auto before = notified.load();
  // The test clock is not advanced again, so only the cancellation can end the sleep. The task
  // then reports success, since being stopped is not a failure.
  token.cancel();
  ASSERT_TRUE(finish(std::move(task)));
  EXPECT_FALSE(pairing()->pending_account_pairing_slot());
  EXPECT_GT(notified.load(), before);
}

// A completed link through the task: the linked slot holds it (in place of an earlier one), the
// pending slot is empty and the code file gone before the observer hears of it; the binding
// holds this host's key. The PIN appears in no event, TRACE included.
TEST_F(AccountLink, ACompletedLinkIsRecordedAndThePinIsNeverLogged) {
  // The name contains markup to show that it is carried and stored as plain text, unchanged. Three
  // verification calls are answered "pending" before one is held.
  PairingWebsite website({.challenge = PairingWebsite::challenge_for(identity, kNow + 300, "<script>alert(1)</script>"),
                          .pending_answers = 3});
  // An earlier link that nobody has taken, so that the replacement can be seen further down.
  pairing()->set_linked_account({.display_name = "earlier", .host_id = {}});
  auto task = start(hp::registration_api(task_for(website)));
  // Each "pending" that comes at once is followed by the rest of a second before the next call.
  for (int answer = 0; answer < 3; ++answer) {
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 1s)) << "after pending answer " << answer;
    clock->advance(1s);
  }
  // The fourth call is the one the website holds until the PIN is typed, so from here the task
  // needs no further move of the clock.
  ASSERT_TRUE(support::TestRelay::wait([&] { return website.count("/verification") == 4; }, 30s));
  const auto pin = *website.ready_code();
  auto shown = pairing()->pending_account_pairing(std::chrono::system_clock::now());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->verification_code, pin);
  EXPECT_TRUE(fs::exists(code_file()));
  // The first notice after the website heard of the saved link is the recorded link's.
  std::mutex mutex;
  // Stays empty until the first notice after the link was acknowledged, and is set once: later
  // notices must not cover up a slot or file that was cleared too late.
  std::optional<bool> cleared_when_told;
  // Takes the place of the fixture's counting observer, and has to be installed before the owner
  // types the PIN or the notice could be missed.
  status->set_observer([&] {
    std::lock_guard lock(mutex);
    if (!cleared_when_told && website.count("/linked") > 0) {
      cleared_when_told = !fs::exists(code_file()) && !pairing()->pending_account_pairing_slot();
    }
  });
  ASSERT_TRUE(website.owner_types(pin));

  // The next pass finds the inbox empty at once: it waits out the rest of a second.
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 1s));
  {
    // The observer runs on the task's side, so its result is read under the same mutex.
    std::lock_guard lock(mutex);
    EXPECT_EQ(cleared_when_told, std::optional(true));
  }
  // A context of the test's own: the reader makes progress only inside run_for, on this thread,
  // which lets the test decide when it runs.
  asio::io_context io;
  auto taken = asio::co_spawn(io, hp::completed_link(*pairing()), asio::use_future);
  io.run_for(10s);
  ASSERT_EQ(taken.wait_for(0s), std::future_status::ready);
  const auto linked = taken.get();
  EXPECT_EQ(linked.display_name, "<script>alert(1)</script>") << "the new link in place of the earlier one";
  EXPECT_EQ(common::uuid::to_string(linked.host_id), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  // Reading the link empties the slot, so one link is handed out once.
  EXPECT_FALSE(pairing()->take_linked_account()) << "taken";
  EXPECT_FALSE(fs::exists(code_file()));
  auto read = *config;
  ASSERT_TRUE(mesh_vpn::storage::account_binding::read(state_directory(), read)) << "checked against the key file";
  EXPECT_EQ(read.ostrevane->display_name, "<script>alert(1)</script>");
  token.cancel();
  ASSERT_TRUE(finish(std::move(task)));
  EXPECT_EQ(website.count("/verification"), 4u) << "three pending, then one held until the owner typed the PIN";
  EXPECT_EQ(website.count("/confirm"), 1u);
  // The signature and claims are judged by the website for each request of the task, not just for
  // the last one.
  for (const auto& request : website.requests()) EXPECT_EQ(request.token_problem, "") << request.target;
  // Searched after the task has finished, so that the events of its last steps are included.
  EXPECT_FALSE(logged(pin)) << "PIN " << pin;

  // A reader waiting for the next link is woken once one is recorded.
  auto next = asio::co_spawn(io, hp::completed_link(*pairing()), asio::use_future);
  // The context stopped when it ran out of work above; without restart() run_for would return at
  // once and the reader would not even start.
  io.restart();
  io.run_for(50ms);
  // The earlier link was taken, so the reader has to be waiting still; otherwise the wake-up below
  // would prove nothing.
  EXPECT_EQ(next.wait_for(0s), std::future_status::timeout);
  // The link is stored before the waiters are notified: a reader woken first would look into an
  // empty slot.
  pairing()->set_linked_account({.display_name = "next", .host_id = {}});
  pairing()->changed().notify_waiters();
  io.restart();
  io.run_for(10s);
  ASSERT_EQ(next.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(next.get().display_name, "next");
}

// The owner's guesses stop at the website's bound; the host keeps showing the one PIN it drew,
// and a request that expires takes it down.
TEST_F(AccountLink, GuessingStopsAtTheWebsitesBoundAndThePinStays) {
  // A held call is answered "pending" after 200 ms, so the task keeps polling while the owner
  // guesses.
  PairingWebsite website({.challenge = PairingWebsite::challenge_for(identity, kNow + 300),
                          .verification_hold = std::chrono::milliseconds(200)});
  // Real time: each short-held "pending" is followed by the rest of a second before the next call.
  auto inputs = task_for(website);
  // Nobody advances the test clock here, so the task needs one that runs by itself.
  inputs.clock = common::rt::Clock::steady();
  auto task = start(hp::registration_api(std::move(inputs)));
  ASSERT_TRUE(support::TestRelay::wait([&] { return website.ready_code().has_value(); }, 30s));
  const auto pin = *website.ready_code();
  unsigned wrong = 0;
  for (int guess = 0; guess < 10000 && wrong < 8; ++guess) {
    const auto text = fmt::format("{:04}", guess);
    // The right PIN is left out, as typing it within the first guesses would complete the link.
    // With it skipped at most once, the loop ends after nine guesses at the latest.
    if (text == pin) continue;
    EXPECT_FALSE(website.owner_types(text));
    ++wrong;
  }
  EXPECT_FALSE(website.owner_types(pin)) << "refused once five were wrong";
  // The polling goes on after the refused guesses: the website's bound does not end the request on
  // the host's side.
  ASSERT_TRUE(support::TestRelay::wait([&] { return website.count("/verification") >= 3; }, 30s));
  EXPECT_EQ(pairing()->pending_account_pairing_slot()->verification_code, pin);
  EXPECT_EQ(website.ready_bodies().size(), 1u) << "the PIN is drawn once";
  EXPECT_EQ(website.count("/confirm"), 0u);

  // Cancelled while it asks for the verification: the pending slot goes, the code file stays.
  token.cancel();
  ASSERT_TRUE(finish(std::move(task)));
  EXPECT_FALSE(pairing()->pending_account_pairing_slot());
  // The file lets a later pass for the same request show the same PIN again, which is why stopping
  // the task does not remove it.
  EXPECT_TRUE(fs::exists(code_file()));
}

// An inbox that answers 204 at once is asked about once a second; one that holds its answer
// (a long poll) is asked again as soon as it answers; so is a verification call answered
// "pending" at once.
TEST_F(AccountLink, AnInstantEmptyInboxIsPacedAndALongPollIsNot) {
  // This test runs in real time. From here task_for hands out an empty clock, so each block must
  // put a steady one in before it starts its task.
  clock.reset();
  {
    PairingWebsite website({.challenge = std::nullopt});
    auto inputs = task_for(website);
    inputs.clock = common::rt::Clock::steady();
    auto task = start(hp::registration_api(std::move(inputs)));
    std::this_thread::sleep_for(10s);
    token.cancel();
    ASSERT_TRUE(finish(std::move(task)));
    // One request at the start and one after each of ten seconds make 11 at most. The lower bound
    // is loose to allow for a slow machine.
    EXPECT_LE(website.count("/requests"), 11u);
    EXPECT_GE(website.count("/requests"), 3u);
  }
  // The block before cancelled the token, and a task started with it would stop at once.
  token = common::rt::CancellationToken();
  {
    PairingWebsite website({.inbox_hold = 2s});
    auto inputs = task_for(website);
    inputs.clock = common::rt::Clock::steady();
    auto task = start(hp::registration_api(std::move(inputs)));
    ASSERT_TRUE(support::TestRelay::wait([&] { return website.count("/requests") >= 3; }, 30s));
    token.cancel();
    ASSERT_TRUE(finish(std::move(task)));
    auto at = website.arrivals("/requests");
    // The website holds each answer for 2 s. A pause of another second would put the arrivals 3 s
    // apart, so 2.8 s tells the two behaviours apart.
    EXPECT_LT(at[2] - at[1], 2800ms) << "no second of its own after a held answer";
  }
  token = common::rt::CancellationToken();
  {
    // A verification call answered "pending" at once is repeated once a second.
    PairingWebsite website({.challenge = PairingWebsite::challenge_for(identity, kNow + 300, "Owner"),
                            .pending_answers = 1000});
    auto inputs = task_for(website);
    inputs.clock = common::rt::Clock::steady();
    auto task = start(hp::registration_api(std::move(inputs)));
    // The five seconds are counted from the first verification call, which keeps the start of the
    // task out of the measurement.
    ASSERT_TRUE(support::TestRelay::wait([&] { return website.count("/verification") >= 1; }, 30s));
    std::this_thread::sleep_for(5s);
    token.cancel();
    ASSERT_TRUE(finish(std::move(task)));
    // The first call and five more at one a second make six; the seventh is allowed because the
    // sleep may last longer than asked.
    EXPECT_LE(website.count("/verification"), 7u);
    EXPECT_GE(website.count("/verification"), 3u);
  }
}

}  // namespace host_pairing_account_link_test
