#include "mesh_vpn/pairing/host_messages.h"

#include <barrier>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "mesh_vpn/pairing/frame.h"
#include "mesh_vpn/pairing/pairing_rig.h"
#include "mesh_vpn/label.h"
#include "support/log_clock.h"

namespace pairing_messages_test {

using namespace pairing_rig;
namespace pairing = mesh_vpn::pairing;

struct Capture {
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  explicit Capture(const char* filter = "debug") { common::log::install(*common::log::Filter::parse(filter), {sink}); }
  ~Capture() { common::log::install(*common::log::Filter::parse("off"), {}); }
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& r : sink->records()) n += r.message == message ? 1 : 0;
    return n;
  }
};

const host::Comparing& comparing(const host::PairingSnapshot& shown) { return std::get<host::Comparing>(shown.state); }

// The begin turns the invitation into a comparison whose code both ends derive alike; the same
// device repeating its begin gets the same comparison, and on another session it continues there
// with its relay peer session set up anew.
TEST(PairingMessages, BeginGivesBothEndsOneCodeAndARepeatTheSameComparison) {
  Capture capture;
  Rig rig;
  auto phone = rig.device();
  const auto before = rig.revision();
  ASSERT_EQ(rig.answer(phone, phone.begin()), "challenge");
  const auto shown = rig.shown();
  EXPECT_EQ(shown.revision, before + 1);
  EXPECT_EQ(comparing(shown).verification_code, phone.code());
  EXPECT_EQ(phone.code().size(), 8u);
  EXPECT_EQ(comparing(shown).transcript_digest, phone.digest());
  EXPECT_EQ(comparing(shown).client_identity, phone.identity());
  EXPECT_EQ(rig.transport->drops, std::vector<std::string>{phone.identity()}) << "a new client's peer session is set up anew";
  EXPECT_EQ(capture.count("Home pairing comparison started"), 1u);

  const auto first = phone.challenge();
  ASSERT_EQ(rig.answer(phone, phone.begin()), "challenge");
  EXPECT_EQ(phone.challenge().pair_id, first.pair_id);
  EXPECT_EQ(phone.challenge().host_nonce, first.host_nonce);
  EXPECT_EQ(phone.challenge().digest, first.digest);
  EXPECT_EQ(rig.revision(), before + 1) << "a repeated begin draws nothing and changes nothing";
  EXPECT_EQ(rig.transport->drops.size(), 1u) << "the same session keeps its peer session";
  EXPECT_EQ(capture.count("Home pairing device continued on a new secure session"), 0u);

  // Another session that ends in 10 s: the comparison lasts no longer than it.
  const auto next = session_of(*rig.clock, 2, 10s);
  ASSERT_EQ(rig.answer(phone, phone.begin(), next), "challenge");
  EXPECT_EQ(phone.challenge().pair_id, first.pair_id);
  EXPECT_EQ(phone.challenge().remaining_millis, 10'000u);
  EXPECT_EQ(rig.transport->drops.size(), 2u);
  EXPECT_EQ(capture.count("Home pairing device continued on a new secure session"), 1u);
  EXPECT_EQ(host::lock_state(*rig.pairing)->binding->session, next);
  EXPECT_EQ(rig.revision(), before + 1);
}

// What each message gets in the state it finds, and that a refusal or a stale answer leaves the
// pairing as it was (only a due expiry moves it).
TEST(PairingMessages, RefusalsAndStaleAnswersLeaveThePairingAsItWas) {
  struct Case {
    const char* name;
    // Brings the rig to its state, then gives the frame that `phone` sends (`stranger`: another
    // device that read the same invitation).
    std::function<Bytes(Rig<>&, support::PairingPeer& phone, support::PairingPeer& stranger)> frame;
    std::string answer;      // what the sender reads, or the refusal
    std::string warning;     // the WARN line written, if any
  };
  const auto comparing_with = [](Rig<>& rig, support::PairingPeer& phone) { EXPECT_EQ(rig.answer(phone, phone.begin()), "challenge"); };
  const Case cases[] = {
      {"a wrong secret", [](Rig<>&, support::PairingPeer& phone, support::PairingPeer&) {
         phone.use_invitation(phone.invitation().host_identity, phone.invitation().invitation_id,
                              pairing::PairingSecret(common::random::bytes<32>()));
         return phone.begin();
       }, "pairing invitation is invalid", ""},
      {"a code no longer valid", [](Rig<>&, support::PairingPeer& phone, support::PairingPeer&) {
         phone.use_invitation(phone.invitation().host_identity, common::random::bytes<16>(), phone.invitation().secret);
         return phone.begin();
       }, "expired", "Home pairing request used a code that is no longer valid"},
      {"another host's code", [](Rig<>&, support::PairingPeer& phone, support::PairingPeer&) {
         phone.use_invitation(new_identity(), phone.invitation().invitation_id, phone.invitation().secret);
         return phone.begin();
       }, "expired", "Home pairing request used a code that is no longer valid"},
      {"a begin replayed after the deadline", [](Rig<>& rig, support::PairingPeer& phone, support::PairingPeer&) {
         rig.clock->advance(host::kInvitationLifetime);
         return phone.begin();
       }, "expired", "Home pairing request used a code that is no longer valid"},
      {"another device's begin on a running comparison", [&](Rig<>& rig, support::PairingPeer& phone, support::PairingPeer& stranger) {
         comparing_with(rig, stranger);
         return phone.begin();
       }, "expired", "Home pairing code was already used by another device"},
      {"the same device under another name", [&](Rig<>& rig, support::PairingPeer& phone, support::PairingPeer&) {
         comparing_with(rig, phone);
         support::PairingPeer renamed(phone.identity(), "Tablet");
         renamed.use_invitation(phone.invitation().host_identity, phone.invitation().invitation_id, phone.invitation().secret);
         return renamed.begin();
       }, "expired", "Home pairing code was already used by another device"},
      {"an invitation frame", [](Rig<>& rig, support::PairingPeer&, support::PairingPeer&) {
         return pairing::encode_frame(pairing::Invitation{.host_identity = rig.host_identity,
                                                          .invitation_id = rig.invitation->invitation_id,
                                                          .secret = rig.invitation->secret,
                                                          .remaining_millis = 1}).value();
       }, "message is not a pairing request", ""},
      {"a challenge frame", [&](Rig<>& rig, support::PairingPeer& phone, support::PairingPeer&) {
         comparing_with(rig, phone);
         return pairing::encode_frame(phone.challenge()).value();
       }, "message is not a pairing request", ""},
      {"a state frame", [](Rig<>&, support::PairingPeer&, support::PairingPeer&) {
         return pairing::encode_frame(pairing::StatusRejected{}).value();
       }, "message is not a pairing request", ""},
      {"2,049 bytes", [](Rig<>&, support::PairingPeer& phone, support::PairingPeer&) {
         auto frame = phone.begin();
         frame.resize(2'049, 0);
         return frame;
       }, "invalid pairing frame", ""},
      {"a session with no live endpoint", [](Rig<>& rig, support::PairingPeer& phone, support::PairingPeer&) {
         rig.transport->refusal = mesh_vpn::VpnError::security("Home payload has no matching live authenticated endpoint");
         return phone.begin();
       }, "Home payload has no matching live authenticated endpoint", ""},
      {"an approval with a wrong digest", [&](Rig<>& rig, support::PairingPeer& phone, support::PairingPeer&) {
         comparing_with(rig, phone);
         return phone.approve(common::random::bytes<32>());
       }, "pairing transcript changed", ""},
      {"another device's approval", [&](Rig<>& rig, support::PairingPeer&, support::PairingPeer& stranger) {
         comparing_with(rig, stranger);
         return stranger.approve();
       }, "expired", "Home pairing decision does not belong to the current pairing"},
      {"another device's reject", [&](Rig<>& rig, support::PairingPeer&, support::PairingPeer& stranger) {
         comparing_with(rig, stranger);
         return stranger.reject();
       }, "expired", "Home pairing decision does not belong to the current pairing"},
      {"another device's cancel", [&](Rig<>& rig, support::PairingPeer& phone, support::PairingPeer& stranger) {
         comparing_with(rig, stranger);
         return phone.cancel();
       }, "expired", ""},
  };
  // The warnings are limited per text: each case has a second of its own.
  support::LogClock log_clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_clock.advance(1s);
    Rig rig;
    auto phone = rig.device();
    auto stranger = rig.device("Stranger");
    const Bytes frame = c.frame(rig, phone, stranger);
    const auto before = host::lock_state(*rig.pairing)->revision;
    const auto state_before = host::snapshot(*host::lock_state(*rig.pairing), rig.clock->now()).state;
    Capture capture("warn");
    // The phone sends every frame, also the stranger's approval.
    auto& sender = phone;
    EXPECT_EQ(rig.answer(sender, frame), c.answer);
    auto warnings = capture.sink->records();
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front().message;
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, c.warning);
      EXPECT_EQ(*warnings[0].field("client"), mesh_vpn::label::abbreviate_label(sender.identity()));
    }
    const bool expiry = std::string_view(c.name) == "a begin replayed after the deadline";
    EXPECT_EQ(rig.revision(), before + (expiry ? 1 : 0));
    if (!expiry) {
      EXPECT_EQ(host::snapshot(*host::lock_state(*rig.pairing), rig.clock->now()).state, state_before);
    }
  }
  // An oversized frame is refused before the pairing state is locked: here another thread holds it.
  Rig rig;
  auto phone = rig.device();
  Bytes frame = phone.begin();
  frame.resize(2'049, 0);
  auto held = host::lock_state(*rig.pairing);
  auto refused = std::async(std::launch::async, [&] { return rig.send(phone, frame); });
  const bool ready = refused.wait_for(10s) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(ready) << "the refusal waited for the state lock";
  EXPECT_EQ(refused.get().error().detail(), "invalid pairing frame");
}

// The device's approval hands the pair id to the enrollment queue once; without a queue, or with
// a full one, the pairing ends as failed (kind 0) with the queue's error.
TEST(PairingMessages, AnApprovalQueuesThePairIdOnceOrFailsThePairing) {
  {
    Rig rig;
    auto phone = rig.device();
    ASSERT_EQ(rig.answer(phone, phone.begin()), "challenge");
    const auto before = rig.revision();
    EXPECT_EQ(rig.answer(phone, phone.approve()), "comparing");
    EXPECT_TRUE(std::get<pairing::StatusComparing>(*phone.last()).client_approved);
    EXPECT_EQ(rig.revision(), before + 1);
    EXPECT_EQ(rig.queue->try_receive(), std::optional<host::PairId>(phone.challenge().pair_id));
    EXPECT_EQ(rig.answer(phone, phone.approve()), "comparing") << "a repeated approval is answered unchanged";
    EXPECT_EQ(rig.revision(), before + 1);
    EXPECT_EQ(rig.queue->try_receive(), std::nullopt) << "queued once";
  }
  struct Case {
    const char* name;
    std::function<void(Rig<>&)> queue;
    const char* error;
  };
  const Case cases[] = {
      {"queue detached", [](Rig<>& rig) { host::attach_enrollment_queue(*rig.pairing, std::nullopt); }, "pairing commit unavailable"},
      {"queue full", [](Rig<>& rig) { ASSERT_TRUE(rig.sender->try_send(host::PairId{1})); }, "pairing commit busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto phone = rig.device();
    ASSERT_EQ(rig.answer(phone, phone.begin()), "challenge");
    c.queue(rig);
    Capture capture("warn");
    const auto before = rig.revision();
    EXPECT_EQ(rig.answer(phone, phone.approve()), "failed unspecified");
    EXPECT_EQ(rig.revision(), before + 1);
    EXPECT_EQ(rig.shown().state, host::PairingAuthorizationState(host::Failed{.kind = 0}));
    auto records = capture.sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Home pairing enrollment could not be queued");
    EXPECT_NE(records[0].field("error")->find(c.error), std::string::npos) << *records[0].field("error");
  }
}

// The device's reject and cancel end an uncommitted pairing as rejected; a committed one is
// answered as it stands.
TEST(PairingMessages, TheDeviceRejectsOrCancelsUntilTheCommit) {
  struct Case {
    const char* name;
    bool cancel;
    bool committed;
    const char* answer;
  };
  const Case cases[] = {
      {"reject", false, false, "rejected"},
      {"cancel", true, false, "rejected"},
      {"reject after the commit", false, true, "comparing"},
      {"cancel after the commit", true, true, "comparing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto phone = rig.device();
    ASSERT_EQ(rig.answer(phone, phone.begin()), "challenge");
    ASSERT_EQ(rig.answer(phone, phone.approve()), "comparing");
    if (c.committed) {
      ASSERT_TRUE(host::commit_confirmed(*rig.pairing, phone.challenge().pair_id));
    }
    const auto before = rig.revision();
    EXPECT_EQ(rig.answer(phone, c.cancel ? phone.cancel() : phone.reject()), c.answer);
    EXPECT_EQ(rig.revision(), before + (c.committed ? 0 : 1));
  }
  // After the end the device still reads the outcome.
  Rig rig;
  auto phone = rig.device();
  ASSERT_EQ(rig.answer(phone, phone.begin()), "challenge");
  ASSERT_EQ(rig.answer(phone, phone.reject()), "rejected");
  EXPECT_EQ(rig.answer(phone, phone.approve()), "rejected");
}

// Two devices begin on one invitation at the same moment, from two service loops: one gets the
// challenge, the other is told the code expired, and the comparison is the winner's.
TEST(PairingMessages, TwoDevicesRacingOneInvitationGetOneComparison) {
  support::LogClock log_clock;  // each round's warning in a second of its own
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    log_clock.advance(1s);
    Capture capture("warn");
    Rig rig;
    support::PairingPeer devices[] = {rig.device("Phone"), rig.device("Tablet")};
    std::string answers[2];
    std::barrier start(2);
    auto loop = [&](int i) {
      const Bytes frame = devices[i].begin();
      start.arrive_and_wait();
      answers[i] = rig.answer(devices[i], frame, session_of(*rig.clock, static_cast<std::uint8_t>(i + 1)));
    };
    std::thread a(loop, 0), b(loop, 1);
    a.join();
    b.join();
    const std::multiset<std::string> got{answers[0], answers[1]};
    ASSERT_EQ(got, (std::multiset<std::string>{"challenge", "expired"}));
    const int winner = answers[0] == "challenge" ? 0 : 1;
    EXPECT_EQ(comparing(rig.shown()).client_identity, devices[winner].identity());
    EXPECT_EQ(comparing(rig.shown()).verification_code, devices[winner].code());
    EXPECT_EQ(capture.count("Home pairing code was already used by another device"), 1u);
  }
}

// Guessing the secret gets nothing: a thousand begins with random secrets are refused, and the
// invitation stays as it was for the device that holds it.
TEST(PairingMessages, GuessedSecretsAreRefusedAndTheInvitationStays) {
  Rig rig;
  const auto before = rig.shown();
  auto guesser = rig.device("Guesser");
  for (int i = 0; i < 1000; ++i) {
    guesser.use_invitation(rig.host_identity, rig.invitation->invitation_id, pairing::PairingSecret(common::random::bytes<32>()));
    ASSERT_EQ(rig.answer(guesser, guesser.begin()), "pairing invitation is invalid") << i;
  }
  EXPECT_EQ(rig.shown(), before);
  auto phone = rig.device();
  EXPECT_EQ(rig.answer(phone, phone.begin()), "challenge");
}

// The WARN lines any device can cause are limited per text: 10,000 begins on a stale code within
// one second write at most 10 lines and one count.
TEST(PairingMessages, StaleCodeWarningsAreLimited) {
  support::LogClock log_clock;
  Capture capture("warn");
  Rig rig;
  auto phone = rig.device();
  phone.use_invitation(rig.host_identity, common::random::bytes<16>(), rig.invitation->secret);
  const Bytes frame = phone.begin();
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(rig.send(phone, frame));
  log_clock.advance(1s);
  common::log_limit::LogLimit::flush_all();
  const auto lines = capture.count("Home pairing request used a code that is no longer valid");
  EXPECT_GE(lines, 10u);
  EXPECT_LE(lines, 11u);
}

// Nothing of a whole pairing's log holds the invitation's secret or text, in any of the forms a
// line could carry it.
TEST(PairingMessages, AWholePairingLogsNeitherTheSecretNorTheInvitation) {
  Capture capture("trace");
  Rig rig;
  const auto& secret = rig.invitation->secret.bytes();
  const auto text = pairing::invitation_text(rig.host_identity, rig.invitation->invitation_id, rig.invitation->secret,
                                             rig.invitation->lifetime_millis)
                        .value();
  support::PairingPeer phone(new_identity());
  ASSERT_EQ(phone.read_invitation(text), std::nullopt);
  ASSERT_EQ(rig.answer(phone, phone.begin()), "challenge");
  ASSERT_EQ(rig.answer(phone, phone.approve()), "comparing");
  ASSERT_TRUE(host::commit_confirmed(*rig.pairing, phone.challenge().pair_id));
  ASSERT_TRUE(host::finish(*rig.pairing, phone.challenge().pair_id, std::nullopt));
  ASSERT_EQ(rig.answer(phone, phone.cancel()), "paired");

  std::string hex = common::hex::encode(secret), upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<std::string> forms{text,
                                       hex,
                                       upper,
                                       common::base64::encode(secret, common::base64::kStandard),
                                       common::base64::encode(secret, common::base64::kStandardNoPad),
                                       common::base64::encode(secret, common::base64::kUrlSafeNoPad)};
  ASSERT_TRUE(capture.sink->contains("Home pairing completed"));
  const auto records = capture.sink->records();
  for (const auto& r : records) {
    std::string line = r.message;
    for (const auto& f : r.fields) line += " " + f.value;
    for (const auto& form : forms) EXPECT_EQ(line.find(form.substr(0, 24)), std::string::npos) << r.message;
  }
}

// The pairing activity log: one line per handled frame, 32 in a window of 60 s from the pairing
// host's making, the rest DEBUG; the next window, and not a moment earlier, opens with the count.
TEST(PairingActivity, FortyBeginsInOneSecondThenTheCountAtTheNextWindow) {
  struct Case {
    std::chrono::milliseconds at;  // after the pairing host was made
    bool opens;
  };
  for (const auto& c : {Case{59'900ms, false}, Case{60'000ms, true}}) {
    SCOPED_TRACE(c.at.count());
    Capture capture("debug");
    Rig rig;
    auto phone = rig.device();
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(rig.answer(phone, phone.begin()), "challenge");
      rig.clock->advance(25ms);
    }
    const auto activity = [&] {
      std::vector<common::log::CaptureSink::Record> out;
      for (auto& r : capture.sink->records())
        if (r.target == "mesh_vpn::pairing::host::activity") out.push_back(r);
      return out;
    };
    auto lines = activity();
    ASSERT_EQ(lines.size(), 40u);
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(lines[i].level, common::log::Level::Info);
      EXPECT_EQ(lines[i].message, "Home pairing request answered");
      EXPECT_EQ(*lines[i].field("request"), "begin");
      EXPECT_EQ(*lines[i].field("answer"), "challenge");
    }
    for (int i = 32; i < 40; ++i) {
      EXPECT_EQ(lines[i].level, common::log::Level::Debug);
      EXPECT_EQ(lines[i].message, "Home pairing activity line suppressed");
    }
    rig.clock->advance(c.at - 40 * 25ms);
    capture.sink->clear();
    ASSERT_EQ(rig.answer(phone, phone.cancel()), "rejected");
    lines = activity();
    if (!c.opens) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, "Home pairing activity line suppressed");
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Home pairing activity lines were suppressed");
    EXPECT_EQ(*lines[0].field("suppressed"), "8");
    EXPECT_EQ(*lines[0].field("window_seconds"), "60");
    EXPECT_EQ(lines[1].message, "Home pairing request answered");
    EXPECT_EQ(*lines[1].field("request"), "cancel");
    EXPECT_EQ(*lines[1].field("answer"), "rejected");
  }
}

}  // namespace pairing_messages_test
