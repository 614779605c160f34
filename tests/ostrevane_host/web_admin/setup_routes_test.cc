// GET /api/launcher and POST /api/setup/password on the handlers themselves: the administration
// state of a first-run host (its launcher record prepared as at a start, the real stand-in doing
// the permissions), a clock the tests move, and the files they leave.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/blake3.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/rt/clock.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/home_runtime/password_access.h"
#include "ostrevane_host/admin_storage.h"
#include "ostrevane_host/launcher.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/setup.h"
#include "support/temp_dir.h"
#include "support/windows_sysroot.h"

namespace ostrevane_host::web_admin::setup {
namespace web_admin_setup_routes_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using authentication::CookieSecurity;

// The tests compare these bodies byte for byte, so a reworded answer fails here. In the tests
// below kNotHere comes with 403, kConfigured with 409, kInvalid with 401 and kNotSaved with 500.
const std::string kNotHere = R"({"message":"Choose administration access on the computer that runs Ostrevane."})";
const std::string kConfigured = R"({"message":"Administration access is already configured. Open Ostrevane again."})";
const std::string kInvalid = R"({"message":"This setup link is no longer valid. Open Ostrevane again on this computer."})";
const std::string kNotSaved = R"({"message":"Administration access could not be saved. Nothing was changed; try again."})";

// The parts of a response that the tests compare. The cookie is the whole Set-Cookie value,
// attributes included, and stays empty when the response sets none.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::string cookie;
};

// 32 equal bytes become 43 URL-safe symbols without padding: 42 symbols carry 252 bits and the
// last one the remaining 4, with two spare bits at zero. The same fill gives the same nonce again,
// which lets a test compare two proofs.
std::string nonce_of(std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(32, fill);
  return common::base64::encode(bytes, common::base64::kUrlSafeNoPad);
}

class SetupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in's key store is administrators-only: needs root";
    sysroot_.emplace();
    sysroot_->install_winshim();
    admin_ = sysroot_->scratch() / "conf" / "administration";
    fs::create_directories(admin_);
    fs::permissions(admin_, fs::perms::owner_all);
    auto record = launcher::prepare_launcher_key(admin_, false, std::nullopt);
    ASSERT_TRUE(record) << record.error().full_text();
    state_ = std::make_shared<AdminState>();
    state_->administration_directory = admin_;
    state_->port = 58443;
    state_->clock = clock_;
    state_->authentication = authentication::new_auth_state({}, clock_);
    state_->launcher_state = *record;
    auto pool = common::rt::Runtime::create({.name = "setup-test", .worker_threads = 1, .blocking_threads = 2});
    ASSERT_TRUE(pool);
    state_->blocking = std::move(*pool);
  }
  void TearDown() override {
    // This also runs after SetUp skipped or stopped at a failed assertion, when there may be no
    // state or no pool yet.
    if (state_ && state_->blocking) (void)state_->blocking->shutdown(5s);
  }

  // Each handler call on a loop of its own, to its answer.
  template <typename Handler>
  std::vector<Answer> call_all(Handler handler, std::vector<std::string> targets_or_bodies, CookieSecurity security,
                               const asio::ip::address& peer) {
    asio::io_context loop;
    // Both vectors get their full size before anything is spawned. The completion handlers write
    // into answers by index and the coroutines work on requests by reference, so neither may be
    // reallocated while the loop runs.
    std::vector<Request> requests(targets_or_bodies.size());
    std::vector<Answer> answers(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto& request = requests[i];
      request.method(http::verb::post);
      // A leading slash marks a target that is asked without a body; any other string is posted as
      // JSON to the password route. The JSON bodies begin with a brace, so the two cannot be
      // confused. The method stays POST for both, since the handlers are called directly and no
      // router looks at it.
      if (targets_or_bodies[i].starts_with("/")) {
        request.target(targets_or_bodies[i]);
      } else {
        request.target("/api/setup/password");
        request.set(http::field::content_type, "application/json");
        request.body() = targets_or_bodies[i];
      }
      // Spawning only queues the coroutine. All calls are therefore pending before the first one
      // runs, which is what lets a test set two choices against each other.
      asio::co_spawn(loop, handler(ApiRequest{state_, security, peer, request}),
                     [&answers, i](std::exception_ptr, Response response) {
                       answers[i] = {response.result_int(), response.body(),
                                     std::string(response[http::field::set_cookie])};
                     });
    }
    // Returns when no work is left on the loop, so by then each answer has been filled in.
    loop.run();
    return answers;
  }
  // The defaults are the combination that is served: the plain listener with a loopback peer. A
  // test overrides just the part that it wants refused. The nonce goes into the query unescaped,
  // so a bad symbol reaches the handler as written.
  Answer ask(std::string nonce, CookieSecurity security = CookieSecurity::Plain, const char* peer = "127.0.0.1") {
    return call_all(launcher_proof, {"/api/launcher?nonce=" + nonce}, security, asio::ip::make_address(peer))[0];
  }
  Answer choose(const std::string& body, CookieSecurity security = CookieSecurity::Plain, const char* peer = "127.0.0.1") {
    return call_all(setup_password, {body}, security, asio::ip::make_address(peer))[0];
  }
  // The token is read from the file because the answer to the launcher never carries it.
  std::string token() const { return support::read_text(admin_ / "setup-token"); }
  // No password is sent as an explicit null, not as a missing member:
  // {"password":null,"token":"..."}. That is the passwordless choice.
  static std::string body(const std::string& token, std::optional<std::string> password) {
    return nlohmann::json{{"token", token}, {"password", password ? nlohmann::json(*password) : nlohmann::json()}}.dump();
  }
  // Works out the proof independently of the handler: BLAKE3 keyed with the record's proof key,
  // over the decoded nonce bytes and not over their text. It needs the launcher record, so it
  // cannot be called after a test has reset it.
  std::string expected_proof(const std::string& nonce) const {
    auto bytes = common::base64::decode(nonce, common::base64::kUrlSafeNoPad).value();
    return common::hex::encode(common::Blake3::keyed_hash(state_->launcher_state->proof_key, bytes));
  }

  // Members are destroyed in reverse order, so the state goes before the clock and before the
  // sysroot that holds its directory. The sysroot is optional because it is built only once the
  // root check has passed.
  std::optional<support::WindowsSysroot> sysroot_;
  fs::path admin_;
  std::shared_ptr<common::rt::ManualClock> clock_ = std::make_shared<common::rt::ManualClock>();
  std::shared_ptr<AdminState> state_;
};

TEST_F(SetupRoutes, TheLauncherAnswerRefusesOtherListenersPeersAndNonces) {
  const std::string good = nonce_of(0x11);
  std::string trailing = good;
  // The nonce ends in E, binary 000100, whose two low bits are spare and zero. B is 000001, so a
  // spare bit is set: still 43 valid symbols, but not the canonical text of any 32 bytes.
  trailing.back() = 'B';  // the last symbol's spare bits not zero
  // Except for the first row, the bad nonces keep the length of 43, so the length check alone
  // cannot be what refuses them. The rows that expect 403 use the good nonce, so only the listener
  // or the peer can be the cause.
  const struct {
    std::string what, nonce;
    CookieSecurity security;
    const char* peer;
    unsigned status;
  } cases[] = {
      {"44 characters", good + "A", CookieSecurity::Plain, "127.0.0.1", 400},
      {"padding", good.substr(0, 42) + "=", CookieSecurity::Plain, "127.0.0.1", 400},
      {"non-zero trailing bits", trailing, CookieSecurity::Plain, "127.0.0.1", 400},
      {"standard alphabet", good.substr(0, 42) + "+", CookieSecurity::Plain, "127.0.0.1", 400},
      {"the LAN listener", good, CookieSecurity::Secure, "127.0.0.1", 403},
      {"a LAN peer", good, CookieSecurity::Plain, "192.168.1.5", 403},
      {"a mapped loopback address", good, CookieSecurity::Plain, "::ffff:127.0.0.1", 403},
      {"another loopback address", good, CookieSecurity::Plain, "127.0.0.2", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = ask(c.nonce, c.security, c.peer);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a.body, "");
    }
  }
  // A host state without a launcher record.
  state_->launcher_state.reset();
  EXPECT_EQ(ask(good).status, 404);
}

TEST_F(SetupRoutes, OneTokenPerLifetimeAndNoneOnceSetUp) {
  const std::string first_nonce = nonce_of(1), second_nonce = nonce_of(2);
  auto first = ask(first_nonce);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"proof":")" + expected_proof(first_nonce) + "\"}");
  const std::string issued = token();
  EXPECT_EQ(issued.size(), 43u);
  EXPECT_EQ(first.body.find(issued), std::string::npos) << "the token is never in the answer";
  struct stat st {};
  ASSERT_EQ(::stat((admin_ / "setup-token").c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A file replaced by renaming a new one over it gets another inode. An unchanged number
  // therefore shows that the second call left the file alone, which equal contents would not
  // prove.
  const auto inode = st.st_ino;

  clock_->advance(10s);
  auto second = ask(second_nonce);
  EXPECT_EQ(second.body, R"({"proof":")" + expected_proof(second_nonce) + "\"}");
  EXPECT_NE(second.body, first.body);
  ASSERT_EQ(::stat((admin_ / "setup-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "written once";
  EXPECT_EQ(token(), issued);

  // 10 s and 891 s make 901 s, past the token's 900 s, so this call issues a new one.
  clock_->advance(891s);  // 901 s after the first
  EXPECT_EQ(ask(first_nonce).status, 200);
  EXPECT_NE(token(), issued);
  EXPECT_EQ(choose(body(issued, std::nullopt)).body, kInvalid) << "the replaced token";

  // The refused choice just above ended the current token as well, so the launcher has to ask
  // again before a choice can succeed.
  ASSERT_EQ(ask(first_nonce).status, 200);
  ASSERT_EQ(choose(body(token(), std::nullopt)).status, 204);
  EXPECT_FALSE(fs::exists(admin_ / "setup-token"));
  // The proof depends only on the key and the nonce, so the same nonce gives the same body as
  // before. What stops after setup is the issuing of tokens, not the proof.
  EXPECT_EQ(ask(second_nonce).body, second.body) << "proofs go on after the first run";
  EXPECT_FALSE(fs::exists(admin_ / "setup-token"));
}

TEST_F(SetupRoutes, TokensAreRefusedUntilIssuedAndAfterAWrongOne) {
  EXPECT_EQ(choose(body(nonce_of(9), "a good long password")).body, kInvalid) << "before any launcher call";
  ASSERT_EQ(ask(nonce_of(1)).status, 200);
  const std::string issued = token();
  std::string wrong = issued;
  // Swapping the first symbol between A and B always changes it and keeps the text well formed, so
  // the refusal is about the value and not the shape.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  auto refused = choose(body(wrong, "a good long password"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, kInvalid);
  EXPECT_FALSE(fs::exists(admin_ / "setup-token")) << "a refused link's file goes";
  EXPECT_EQ(choose(body(issued, "a good long password")).body, kInvalid) << "and the right token with it";

  // Expired: the same.
  ASSERT_EQ(ask(nonce_of(1)).status, 200);
  const std::string late = token();
  // Exactly 900 s: the token is already dead at the limit itself, not just after it.
  clock_->advance(900s);
  EXPECT_EQ(choose(body(late, std::nullopt)).body, kInvalid);
  EXPECT_EQ(authentication::administration_configured(*state_->authentication).value(), false);
}

TEST_F(SetupRoutes, ThePasswordRuleKeepsTheLinkAndTheSavedVerifierHasNoLineEnd) {
  ASSERT_EQ(ask(nonce_of(1)).status, 200);
  const std::string issued = token();
  // The second row is 12 bytes long but is still too short, because the line end is dropped before
  // the length is checked. 257 is one byte above the upper limit.
  const struct {
    std::string password, expected;
  } refusals[] = {
      {std::string(11, 'p'), R"({"message":"This password is too short. Use at least 12 characters."})"},
      {std::string(11, 'p') + "\n", R"({"message":"This password is too short. Use at least 12 characters."})"},
      {std::string(257, 'p'),
       R"({"message":"This password is too long. Use at most 256 bytes (256 plain letters, digits or symbols)."})"},
  };
  for (const auto& r : refusals) {
    auto a = choose(body(issued, r.password));
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(a.body, r.expected);
  }
  // Three refused passwords leave the same token in place. This differs from a wrong token, which
  // ends the link at the first try.
  EXPECT_EQ(token(), issued);
  // Without its line end this is exactly 12 characters, the shortest password accepted.
  auto chosen = choose(body(issued, "twelve chars\r\n"));
  ASSERT_EQ(chosen.status, 204) << chosen.body;
  EXPECT_TRUE(chosen.cookie.starts_with("ostrevane_admin=")) << chosen.cookie;
  auto saved = admin_storage::load(admin_);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->password_hash);
  EXPECT_TRUE(saved->password_hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *saved->password_hash;
  EXPECT_FALSE(saved->local_without_password);
  namespace verify = mesh_vpn::home_runtime::password_access;
  EXPECT_TRUE(verify::verify_password("twelve chars", *saved->password_hash).value());
  EXPECT_FALSE(verify::verify_password("twelve chars\r\n", *saved->password_hash).value());
  // The running authentication state holds the saved verifier at once, without a restart.
  EXPECT_EQ(authentication::password_verifier(*state_->authentication).value(), saved->password_hash);
  EXPECT_FALSE(fs::exists(admin_ / "setup-token"));
  // The used token is answered with 409 and not 401, so the check for configured access comes
  // before the token check.
  auto replay = choose(body(issued, "another password here"));
  EXPECT_EQ(replay.status, 409);
  EXPECT_EQ(replay.body, kConfigured);
}

TEST_F(SetupRoutes, APasswordlessChoiceSignsInOnThisComputer) {
  ASSERT_EQ(ask(nonce_of(1)).status, 200);
  auto chosen = choose(body(token(), std::nullopt));
  ASSERT_EQ(chosen.status, 204) << chosen.body;
  EXPECT_EQ(chosen.body, "");
  EXPECT_TRUE(chosen.cookie.starts_with("ostrevane_admin=")) << chosen.cookie;
  EXPECT_NE(chosen.cookie.find("HttpOnly"), std::string::npos);
  // The raw text is searched because the key must be absent, not merely empty.
  EXPECT_EQ(support::read_text(admin_ / "admin.toml").find("password_hash"), std::string::npos);
  // The state's port is saved along with the choice, with no verifier and the passwordless flag
  // set.
  EXPECT_EQ(admin_storage::load(admin_).value(), (admin_storage::Configuration{58443, std::nullopt, true}));
  EXPECT_TRUE(authentication::local_without_password(*state_->authentication).value());
}

TEST_F(SetupRoutes, OnlyThisComputersOwnListenerMayChoose) {
  ASSERT_EQ(ask(nonce_of(1)).status, 200);
  const std::string issued = token();
  // Each pair breaks one condition: the secure listener with a loopback peer, the plain listener
  // with a LAN peer, and loopback written as a mapped IPv6 address, which does not count as
  // loopback.
  for (auto [security, peer] : {std::pair{CookieSecurity::Secure, "127.0.0.1"}, std::pair{CookieSecurity::Plain, "10.0.0.2"},
                                std::pair{CookieSecurity::Plain, "::ffff:127.0.0.1"}}) {
    SCOPED_TRACE(peer);
    auto a = choose(body(issued, std::nullopt), security, peer);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, kNotHere);
  }
  // A refusal for the wrong place does not use up the token, so a call from elsewhere cannot end
  // the link of the person at the computer.
  EXPECT_EQ(token(), issued) << "the link still works";
  ASSERT_EQ(choose(body(issued, std::nullopt)).status, 204);
  state_->launcher_state.reset();
  EXPECT_EQ(choose(body(issued, std::nullopt)).body, kConfigured) << "no launcher record";
}

TEST_F(SetupRoutes, ASaveThatFailsChangesNothingAndKeepsTheToken) {
  ASSERT_EQ(ask(nonce_of(1)).status, 200);
  const std::string issued = token();
  // A directory where admin.toml goes: the rename of the new file onto it fails (also for root).
  fs::create_directory(admin_ / "admin.toml");
  auto failed = choose(body(issued, std::nullopt));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, kNotSaved);
  EXPECT_EQ(failed.cookie, "");
  // The state in memory must not run ahead of the disk: had it been marked as configured here, the
  // retry below would get 409.
  EXPECT_EQ(authentication::administration_configured(*state_->authentication).value(), false);
  EXPECT_EQ(token(), issued);
  fs::remove(admin_ / "admin.toml");
  EXPECT_EQ(choose(body(issued, std::nullopt)).status, 204) << "the same token, once the file can be written";
}

TEST_F(SetupRoutes, ATokenThatCannotBeWrittenIsAnsweredAsAFailureAndTriedAgainNextTime) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("warn"), {capture});
  // A directory in the token file's place: the new file cannot be renamed onto it.
  fs::create_directory(admin_ / "setup-token");
  auto failed = ask(nonce_of(1));
  common::log::remove_sink(capture);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  ASSERT_TRUE(capture->contains("the Ostrevane launcher could not be answered"));
  for (const auto& r : capture->records()) {
    if (r.message != "the Ostrevane launcher could not be answered") continue;
    EXPECT_EQ(r.level, common::log::Level::Error);
    EXPECT_EQ(r.target, "ostrevane_host::web_admin::setup");
    ASSERT_NE(r.field("error"), nullptr);
  }
  // A hash kept after the failed write would make the next call treat the token as issued, and the
  // launcher would never find its file.
  EXPECT_FALSE(state_->launcher_state->issuance.token_hash) << "pending without a token";
  EXPECT_EQ(choose(body(nonce_of(1), std::nullopt)).body, kInvalid);
  fs::remove(admin_ / "setup-token");
  ASSERT_EQ(ask(nonce_of(1)).status, 200);
  EXPECT_EQ(token().size(), 43u) << "issued on the next call";
}

TEST_F(SetupRoutes, TwoChoicesAtOnceOneWinsTheOtherFindsItConfigured) {
  ASSERT_EQ(ask(nonce_of(1)).status, 200);
  const std::string issued = token();
  // Which choice wins is not fixed, so the statuses are sorted and the loser is found by its 409.
  // The loser must get no cookie, or it would be signed in by a choice that was not saved.
  auto answers = call_all(setup_password, {body(issued, "the first password"), body(issued, std::nullopt)},
                          CookieSecurity::Plain, asio::ip::make_address("127.0.0.1"));
  std::vector<unsigned> statuses{answers[0].status, answers[1].status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{204, 409}));
  const auto& loser = answers[0].status == 409 ? answers[0] : answers[1];
  EXPECT_EQ(loser.body, kConfigured);
  EXPECT_EQ(loser.cookie, "");
}

}  // namespace web_admin_setup_routes_test
}  // namespace ostrevane_host::web_admin::setup
