// The Home host's directory: who is listed for whom, which frames a rebuild finds due, the
// introductions it answers, its bounded deliveries and the file-transfer frames it refuses.
#include "mesh_vpn/home_runtime/directory/task.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/notify.h"
#include "mesh_vpn/admission/member_sharing.h"
#include "mesh_vpn/home_runtime/directory/frame.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/temp_dir.h"

namespace mesh_vpn::home_runtime::directory {
namespace directory_task_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using admission::LeaseHandle;
using admission::home_authorization::AdmittedEndpoint;
using admission::home_authorization::SessionKey;

std::string new_identity() {
  return relay_lib::crypto::asymmetric::encode_identity(relay_lib::crypto::asymmetric::generate_signing_key().second);
}

// What a member made of a directory frame, in wire values (sharing 1 to 3, roles 1 to 3).
struct Seen {
  // The zeros stay when a frame does not decode or is an introduction answer, so a directory frame
  // is told apart by its non-zero revision.
  std::uint64_t revision = 0;
  int sharing = 0;
  std::vector<std::pair<std::string, int>> members;  // display name, role
};

// The mesh engine's endpoint lookup: each member's admitted endpoint under its own session key.
struct Endpoints final : admission::home_authorization::EndpointAuthority {
  // Keyed by sender and session key together, so a key that belongs to another member finds no
  // endpoint under this sender's identity.
  std::map<std::pair<std::string, SessionKey>, AdmittedEndpoint> live;
  common::Result<AdmittedEndpoint, VpnError> home_sender_endpoint(std::string_view sender,
                                                                  const SessionKey& key) const override {
    auto found = live.find({std::string(sender), key});
    if (found == live.end()) return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    return found->second;
  }
  common::Result<void, VpnError> check_home_endpoint(const AdmittedEndpoint&) const override { return {}; }
};

// `join` gives a member its lease, session key and live endpoint; `rebuild_now` turns the lease
// table, a registry snapshot and the sharing switch into frames; `seen` and `frames` decode them
// as the recipient would. `directory` carries revisions, granted introductions and pending answers
// from one rebuild to the next, so the order of calls within a test matters.
struct HomeDirectory : ::testing::Test, admission::testing::AdmissionFixture {
  std::string host = new_identity();
  // Also the source of the registry snapshot. Entries are not removed when a lease ends, so a
  // departed member stays registered.
  std::map<std::string, std::string> names;  // identity -> display name ("M1", ...)
  std::map<std::string, LeaseHandle> leases;
  std::map<std::string, SessionKey> keys;
  std::shared_ptr<Endpoints> endpoints = std::make_shared<Endpoints>();
  std::shared_ptr<common::rt::Watch<bool>> sharing = std::make_shared<common::rt::Watch<bool>>(true);
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  std::shared_ptr<common::log::CaptureSink> log = std::make_shared<common::log::CaptureSink>();
  std::set<std::string> unregistered;
  DirectoryState directory;
  // Used up by one for each join, a rejoin included, and shared by the tunnel address and the
  // session key, so a rejoined member gets a new key. Starting at 2, it lasts for 254 joins before
  // the eight bits wrap.
  std::uint8_t next_octet = 2;

  HomeDirectory() {
    make_state();
    common::log::install(*common::log::Filter::parse("mesh_vpn::home_runtime::directory=debug"), {log});
  }
  // Installs an empty set of sinks again, so that log records of later tests do not go to this
  // fixture's sink.
  ~HomeDirectory() override { common::log::install(*common::log::Filter::parse("warn"), {}); }

  // A member admitted now: with the directory capability unless `sharing` is false, hidden or
  // not; `session` numbers its Home session. Registered under `name` unless unregistered.
  std::string join(const std::string& name, bool takes_part = true, bool hidden = false, std::uint8_t session = 1) {
    // A known name keeps its identity, which is what makes a second join under that name a rejoin;
    // a new name gets a new identity.
    std::string identity;
    for (const auto& [id, n] : names) {
      if (n == name) identity = id;
    }
    if (identity.empty()) identity = new_identity();
    names[identity] = name;
    const std::uint8_t octet = next_octet++;
    auto g = grant(session, octet);
    SessionKey key{};
    key[0] = octet;
    // The test clock moves by seconds in these tests, so the one-hour deadline does not pass and
    // no member drops out by expiry.
    const AdmittedEndpoint endpoint{.deadline = clock->now() + 1h, .session_key = key, .link = nullptr};
    auto inner = admission::home_authorization::HomeAuthorizationInner::create(g, endpoint, false, clock);
    (void)inner->activate();
    // The two masks differ in the single bit 0x20; the other bits are the same for both kinds of
    // member.
    admission::KeptRequest request{.request = {.supported_capabilities = takes_part ? 0x3fu : 0x1fu,
                                               .attempt_id = g.attempt_id,
                                               .sharing_hidden = hidden},
                                   .password_digest = std::nullopt};
    auto home = std::make_shared<admission::HomeLease>(admission::HomeLease::Fields{
        .request = request, .policy_generation = 1, .authorization = inner, .reservation = std::nullopt});
    auto lease = std::make_shared<admission::ClientLease>(admission::ClientLease::Fields{
        .identity = identity, .home = home, .tunnel_ipv4 = {10, 77, 0, octet}, .id = state->next_lease_id.fetch_add(1),
        .admitted_at = state->clock_millis()});
    // The old session is retired before the new lease is indexed, so the next rebuild finds the
    // departure and the return together. The write guard ends with the block, ahead of the `index`
    // call.
    if (auto old = leases.find(identity); old != leases.end()) {
      auto table = state->leases.try_write();
      admission::retire_session(**table, old->second);
    }
    index(lease);
    leases[identity] = lease;
    keys[identity] = key;
    endpoints->live[{identity, key}] = endpoint;
    return identity;
  }

  RegistrySnapshot registry() const {
    RegistrySnapshot out{.approved = nullptr, .devices = {}};
    auto approved = std::make_shared<std::vector<std::string>>();
    for (const auto& [identity, name] : names) {
      if (unregistered.contains(identity)) continue;
      approved->push_back(identity);
      DeviceRegistration device;
      device.client_identity = identity;
      device.display_name = name;
      device.confirmed = true;
      // Derived from the count so far, to be distinct for each device: the first gets 1 and 0x80,
      // the second 2 and 0x81. The second identifier wraps to 0 at the 129th device, but both stay
      // distinct up to 256 devices.
      device.pairing_id.fill(static_cast<std::uint8_t>(out.devices.size() + 1));
      device.confirmation_request_id.fill(static_cast<std::uint8_t>(out.devices.size() + 0x80));
      out.devices.emplace(identity, device);
    }
    out.approved = std::move(approved);
    return out;
  }

  Batches rebuild_now() {
    auto table = state->leases.try_read();
    auto records = collect_current_members(**table, state->clock_millis());
    // Gives up the read lock before the rebuild; the records collected under it are what the
    // rebuild works from.
    table.reset();
    return rebuild(directory, records, registry(), sharing->snapshot().first);
  }

  Seen seen(const DirectoryDelivery& d) const {
    // Failure is recorded with a non-fatal check and handled by the early return below, because a
    // fatal assertion is not allowed in a function that returns a value.
    auto frame = decode_for_member(d.frame, *d.recipient, host);
    EXPECT_TRUE(frame) << (frame ? "" : frame.error().text());
    Seen out;
    if (!frame) return out;
    const auto* view = std::get_if<DirectoryView>(&*frame);
    if (!view) return out;
    out.revision = view->revision;
    // Decoded values start at 0, so 1 is added to get wire values. In the tests below, sharing 1
    // goes with sharing on, 2 with sharing off and 3 with an excluded member. Role 1 is a visible
    // member with the directory capability, 2 one without it, and 3 a hidden member introduced to
    // the reader.
    out.sharing = view->sharing + 1;
    for (const auto& m : view->members) out.members.emplace_back(names.at(m.identity), m.role + 1);
    std::ranges::sort(out.members);  // the frame's order is the identities', random here
    return out;
  }
  // The frames of a batch by recipient name.
  std::map<std::string, Seen> frames(const std::vector<DirectoryDelivery>& batch) const {
    std::map<std::string, Seen> out;
    for (const auto& d : batch) {
      // Revision 0 marks an introduction answer, which is not a directory listing and is left out
      // here.
      if (d.revision != 0) out[names.at(*d.recipient)] = seen(d);
    }
    return out;
  }

  // The task's inputs; the lanes' sending ends stay here.
  std::optional<common::rt::BoundedSender<mesh::engine::MeshIncomingMessage>> lane;
  std::optional<common::rt::BoundedSender<mesh::engine::FileTransferDelivery>> transfers;
  std::vector<std::pair<std::string, Bytes>> sent;  // by the recording send
  DirectoryInputs inputs() {
    // Takes the registry as it stands at this call, so members that join afterwards are missing
    // from it; the introduction tests therefore call `inputs` after their joins. `rebuild_now`
    // makes a new snapshot each time and has no such limit.
    auto registry = DeviceRegistry::create(host, dir.path(), this->registry().devices, {});
    EXPECT_TRUE(registry) << (registry ? "" : registry.error().text());
    auto [ltx, lrx] = common::rt::bounded_channel<mesh::engine::MeshIncomingMessage>(16);
    auto [ftx, frx] = common::rt::bounded_channel<mesh::engine::FileTransferDelivery>(128);
    // Destroying a sender closes its lane, which is how the last test ends the task. Keeping both
    // in the fixture holds the lanes open until then.
    lane.emplace(std::move(ltx));
    transfers.emplace(std::move(ftx));
    HomeDeviceSend send = [this](Bytes payload, std::string target, admission::home_authorization::HomeAuthorization)
        -> boost::asio::awaitable<common::Result<void, VpnError>> {
      sent.emplace_back(std::move(target), std::move(payload));
      co_return common::Result<void, VpnError>{};
    };
    return {.registry = *registry,
            .file_sharing = sharing,
            .admission = state,
            .endpoints = endpoints,
            .send = std::move(send),
            .directory_lane = std::move(lrx),
            .file_transfer_lane = std::move(frx),
            .status = status,
            .clock = clock};
  }
  support::TempDir dir;

  // An introduction request from `sender` naming `target`, over the session of `over` (the
  // sender's own unless said otherwise).
  mesh::engine::MeshIncomingMessage request(const std::string& sender, const std::string& target,
                                            std::optional<std::string> over = std::nullopt, std::uint8_t id = 7) {
    RequestId request_id{};
    request_id.fill(id);
    auto frame = encode_introduction_request(target, request_id);
    EXPECT_TRUE(frame);
    return {.sender = sender,
            .payload = frame ? *frame : Bytes{},
            .session_key = keys.at(over.value_or(sender)),
            .receive_phase = std::nullopt};
  }
  // Answers `message` with the registry of this fixture, and what the answer says.
  std::optional<std::string> answer(const DirectoryInputs& in, mesh::engine::MeshIncomingMessage message) {
    // Emptied first, so that what is read back belongs to this message alone. Grants already given
    // stay in `directory` and count towards later answers.
    directory.pending.clear();
    (void)run(answer_introduction(in, directory, std::move(message)));
    if (directory.pending.empty()) return std::nullopt;
    auto result = decode_for_member(directory.pending.back().frame, *directory.pending.back().recipient, host);
    if (!result) return "undecodable";
    const auto& r = std::get<IntroductionResultView>(*result);
    if (!r.refusal) return "Granted";
    // Indexed by the refusal's numeric value, so the names must stay in the order of that
    // enumeration.
    static const char* kNames[] = {"SharingDisabled", "TargetUnavailable", "NotMember", "Capacity"};
    return kNames[static_cast<int>(*r.refusal)];
  }
};

using Listing = std::vector<std::pair<std::string, int>>;

TEST_F(HomeDirectory, VisibleMembersSeeEachOtherAHiddenOneSeesThemAllAndAnIdleRefreshSendsNothing) {
  join("M1");
  join("M2");
  join("M3", true, true);
  join("M4", false);  // without the directory capability: listed with role 2, sent nothing
  auto first = frames(rebuild_now().deliveries);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first["M1"].sharing, 1);
  EXPECT_EQ(first["M1"].revision, 1u);
  EXPECT_EQ(first["M1"].members, (Listing{{"M2", 1}, {"M4", 2}}));
  EXPECT_EQ(first["M2"].members, (Listing{{"M1", 1}, {"M4", 2}}));
  EXPECT_EQ(first["M3"].members, (Listing{{"M1", 1}, {"M2", 1}, {"M4", 2}}));
  // A lease refresh (a change that alters nothing): no frame, the revision stays.
  clock->advance(10s);
  EXPECT_TRUE(rebuild_now().deliveries.empty());
  EXPECT_EQ(directory.last_revision, 1u);
}

TEST_F(HomeDirectory, ARejoinedMemberIsAnnouncedGoneThenListedAgainInOneRebuild) {
  join("M1");
  join("M2");
  const auto first = frames(rebuild_now().deliveries);
  ASSERT_EQ(first.at("M1").revision, 1u);
  join("M2", true, false, 2);  // back with a new session
  auto batches = rebuild_now();
  auto gone = frames(batches.departures);
  ASSERT_EQ(gone.size(), 1u) << "M2 itself gets no departure frame";
  // One rebuild uses two revisions: the departure takes 2 and the new listing 3. Departures thus
  // have to be sent ahead of the deliveries, or M1 would get the newer listing before the older
  // one.
  EXPECT_EQ(gone["M1"].revision, 2u);
  EXPECT_EQ(gone["M1"].members, Listing{});
  auto back = frames(batches.deliveries);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["M1"].revision, 3u);
  EXPECT_EQ(back["M1"].members, (Listing{{"M2", 1}}));
  EXPECT_EQ(back["M2"].revision, 3u);
  EXPECT_EQ(back["M2"].members, (Listing{{"M1", 1}}));
}

TEST_F(HomeDirectory, SharingOffSendsOneEmptyFrameEachAndAnExcludedMemberIsNeverListed) {
  join("M1");
  const auto m2 = join("M2");
  sharing->store(false);
  auto off = frames(rebuild_now().deliveries);
  ASSERT_EQ(off.size(), 2u);
  for (const auto& [name, frame] : off) {
    EXPECT_EQ(frame.sharing, 2) << name;
    EXPECT_EQ(frame.members, Listing{}) << name;
  }
  // Later lease changes send the members nothing more; a newcomer gets its own frame.
  clock->advance(5s);
  join("M3");
  auto later = frames(rebuild_now().deliveries);
  EXPECT_EQ(later.size(), 1u);
  EXPECT_TRUE(later.contains("M3"));

  sharing->store(true);
  // Set on the live lease, not in the registry: M2 is still connected and registered, and gets a
  // frame with sharing 3 instead of a listing, while the others stop seeing it.
  leases.at(m2)->home->directory_excluded.store(1);
  auto on = frames(rebuild_now().deliveries);
  ASSERT_EQ(on.size(), 3u);
  EXPECT_EQ(on["M2"].sharing, 3);
  EXPECT_EQ(on["M2"].members, Listing{});
  EXPECT_EQ(on["M1"].members, (Listing{{"M3", 1}}));
  EXPECT_EQ(on["M3"].members, (Listing{{"M1", 1}}));
  // Excluded, it stays unlisted and is sent nothing more while nothing changes.
  EXPECT_TRUE(rebuild_now().deliveries.empty());
}

TEST_F(HomeDirectory, IntroductionsAreGrantedRefusedOrLeftUnanswered) {
  const auto m1 = join("M1");
  const auto m2 = join("M2");
  const auto m3 = join("M3", true, true);
  const auto gone = join("Gone");
  const auto stranger = join("Stranger");
  unregistered.insert(stranger);
  {
    auto table = state->leases.try_write();
    // `Gone` loses its lease but stays in the registry, the reverse of `Stranger`, which has a
    // lease and no registration. As senders they fare differently: the first gets no answer, the
    // second NotMember.
    admission::retire_session(**table, leases.at(gone));
  }
  std::vector<std::string> hidden;
  for (int i = 0; i < 8; ++i) hidden.push_back(join("H" + std::to_string(i), true, true));
  auto in = inputs();
  rebuild_now();
  // Time has to pass before the requests; otherwise a refresh of the target's lease would store
  // the activity time it already has, and the check after the cases could not tell.
  clock->advance(10s);
  const auto target_activity = leases.at(hidden[7])->last_activity.load();

  struct Case {
    std::string name;
    std::string sender;
    std::string target;
    std::optional<std::string> over;
    std::optional<std::string> answer;  // none: no answer at all
  };
  const std::vector<Case> cases{
      {"hidden sender", m3, m1, std::nullopt, "Granted"},
      {"the same again", m3, m1, std::nullopt, "Granted"},
      {"visible sender", m2, m1, std::nullopt, "Granted"},
      {"hidden target", m1, m3, std::nullopt, "TargetUnavailable"},
      {"another hidden target", m2, hidden[7], std::nullopt, "TargetUnavailable"},
      {"target without a lease", m1, gone, std::nullopt, "TargetUnavailable"},
      {"unregistered sender", stranger, m1, std::nullopt, "NotMember"},
      {"sender without a lease", gone, m1, m2, std::nullopt},
      {"another member's session", m3, m1, m2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(in, request(c.sender, c.target, c.over)), c.answer);
  }
  EXPECT_EQ(leases.at(hidden[7])->last_activity.load(), target_activity) << "a target's lease is not refreshed by others";
  EXPECT_TRUE(log->contains("Home introduction request arrived without a current lease"));
  // A request naming its own sender is malformed and unanswered.
  RequestId id{};
  id.fill(1);
  auto self = encode_introduction_request(m3, id);
  ASSERT_TRUE(self);
  // Built as a proper request first, for its valid session key, and then given the other payload,
  // so the refusal comes from the content and not from the session.
  auto own = request(m3, m1);
  own.payload = *self;
  EXPECT_EQ(answer(in, std::move(own)), std::nullopt);
  EXPECT_TRUE(log->contains("Home introduction request refused as malformed"));

  // The granted hidden sender appears in M1's next frame with role 3; asking again changed nothing.
  auto next = frames(rebuild_now().deliveries);
  ASSERT_TRUE(next.contains("M1"));
  EXPECT_EQ(next["M1"].members, (Listing{{"M2", 1}, {"M3", 3}}));
  EXPECT_EQ(answer(in, request(m3, m1)), "Granted");
  EXPECT_FALSE(frames(rebuild_now().deliveries).contains("M1"));

  // Seven more hidden senders fill M1's eight; a ninth is refused.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(answer(in, request(hidden[i], m1)), "Granted") << i;
  // M3 and H0 to H6 are the eight. Neither M3's repeated requests nor the grant to the visible M2
  // took a place, or the limit would have been reached sooner.
  EXPECT_EQ(answer(in, request(hidden[7], m1)), "Capacity");

  sharing->store(false);
  EXPECT_EQ(answer(in, request(m2, m1)), "SharingDisabled");
  // Registration is checked ahead of the sharing switch: with sharing off, M2 hears
  // SharingDisabled but the unregistered sender still hears NotMember.
  EXPECT_EQ(answer(in, request(stranger, m1)), "NotMember");
}

TEST_F(HomeDirectory, AFloodOfRequestsBetweenTwoRebuildsGetsOneAnswer) {
  const auto m1 = join("M1");
  const auto m3 = join("M3", true, true);
  auto in = inputs();
  rebuild_now();
  // The requests share one sender and one target and differ only in the id, whose byte wraps every
  // 256: the last, 999, becomes 231.
  for (int i = 0; i < 1000; ++i) (void)run(answer_introduction(in, directory, request(m3, m1, std::nullopt, static_cast<std::uint8_t>(i))));
  auto batch = rebuild_now().deliveries;
  const auto answers = std::ranges::count_if(batch, [](const DirectoryDelivery& d) { return d.revision == 0; });
  EXPECT_EQ(answers, 1);
  // The newest request's answer is the one kept.
  auto kept = std::ranges::find_if(batch, [](const DirectoryDelivery& d) { return d.revision == 0; });
  auto result = decode_for_member(kept->frame, m3, host);
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<IntroductionResultView>(*result).request_id[0], static_cast<std::uint8_t>(999));
}

TEST_F(HomeDirectory, FrameLimitsAndRevisions) {
  const auto m1 = join("M1");
  const auto long_name = join("long");
  // At 257 bytes the name cannot be encoded, and that stops the whole frame of M1, which would
  // list it, instead of leaving out one entry.
  names[long_name] = std::string(257, 'a');
  auto refused = frames(rebuild_now().deliveries);
  EXPECT_FALSE(refused.contains("M1"));
  auto records = log->records();
  auto warned = std::ranges::find_if(records, [](const auto& r) { return r.message == "Home directory could not be encoded"; });
  ASSERT_NE(warned, records.end());
  EXPECT_EQ(*warned->field("error"), "Home directory member display name is invalid");
  names[long_name] = "Short";  // tried again at the next rebuild
  EXPECT_TRUE(frames(rebuild_now().deliveries).contains("M1"));

  // Revisions saturate at the largest value and stay there.
  directory.last_revision = UINT64_MAX - 1;
  join("M2");
  // From the largest value less one, the first change reaches the maximum and the second cannot
  // rise further. M1 still gets its frame, where a wrap to 0 would have made it look like an
  // introduction answer.
  EXPECT_EQ(frames(rebuild_now().deliveries).at("M1").revision, UINT64_MAX);
  join("M3");
  EXPECT_EQ(frames(rebuild_now().deliveries).at("M1").revision, UINT64_MAX);
  EXPECT_EQ(directory.last_revision, UINT64_MAX);

  // A delivery raises the member's last revision; an introduction answer (revision 0) does not.
  auto in = inputs();
  admission::MemberSharingState sharing_state(leases.at(m1)->home);
  const auto before = sharing_state.last_revision();
  run(send_frame({Bytes{1}, std::make_shared<const std::string>(m1), sharing_state, 0, 0}, in.send, clock));
  EXPECT_EQ(sharing_state.last_revision(), before);
  run(send_frame({Bytes{1}, std::make_shared<const std::string>(m1), sharing_state, 0, before + 5}, in.send, clock));
  EXPECT_EQ(sharing_state.last_revision(), before + 5);

  // 129 members listed besides the recipient: no frame is built for anyone.
  log->clear();
  for (int i = 0; i < 128; ++i) join("X" + std::to_string(i));
  EXPECT_TRUE(rebuild_now().deliveries.empty());
  records = log->records();
  // The log was cleared before the joins, so the record found cannot be the earlier one about the
  // name.
  warned = std::ranges::find_if(records, [](const auto& r) { return r.message == "Home directory could not be encoded"; });
  ASSERT_NE(warned, records.end());
  EXPECT_EQ(*warned->field("error"), "Home directory exceeds its member limit");
}

TEST_F(HomeDirectory, AMemberThatNeverReadsHoldsEachOfEightSlotsForFiveSeconds) {
  const auto m1 = join("M1");
  admission::MemberSharingState member(leases.at(m1)->home);
  std::vector<DirectoryDelivery> batch;
  for (std::uint64_t i = 1; i <= 20; ++i) batch.push_back({Bytes{1}, std::make_shared<const std::string>(m1), member, 0, i});
  std::size_t started = 0;
  common::rt::Notify never;
  HomeDeviceSend send = [&](Bytes, std::string, admission::home_authorization::HomeAuthorization)
      -> boost::asio::awaitable<common::Result<void, VpnError>> {
    ++started;
    co_await never.notified();
    co_return common::Result<void, VpnError>{};
  };
  auto delivering = spawn(deliver(std::move(batch), send, clock));
  // Eight sends at a time, each dropped at its bound: 8, 8 more, then the last 4.
  const std::vector<std::pair<std::size_t, std::size_t>> rounds{{8, 8}, {16, 8}, {20, 4}};
  for (const auto& [total, in_flight] : rounds) {
    // Waits until the round's sends have started and each has its timer on the test clock.
    // Advancing earlier would miss a timer not yet set and leave that send waiting for another
    // full bound.
    for (int i = 0; i < 500 && (clock->sleepers() < in_flight || started < total); ++i) poll();
    ASSERT_EQ(clock->sleepers(), in_flight);
    EXPECT_EQ(started, total);
    // Time moves only here, so the sends in flight reach their bound together and free their slots
    // for the next round.
    clock->advance(kSendBound);
  }
  for (int i = 0; i < 200 && delivering.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(delivering.wait_for(0s), std::future_status::ready);
  const auto records = log->records();
  const auto late = std::ranges::count_if(records, [](const auto& r) {
    return r.message == "Home directory frame was not delivered within the send bound" && *r.field("timeout_ms") == "5000";
  });
  EXPECT_EQ(late, 20);
  // The last revision is 20 although no send completed: a frame dropped at its bound still counts
  // towards the member's revision.
  EXPECT_EQ(member.last_revision(), 20u);
}

TEST_F(HomeDirectory, TheTaskRefusesFileTransferFramesAndEndsWhenItsLaneCloses) {
  auto in = inputs();
  common::rt::CancellationToken stop;
  // The full name is needed because the fixture has a `run` of its own, which would hide the
  // directory's task in here. `stop` is never cancelled, so the end seen below comes from the
  // closed lane.
  auto task = spawn(mesh_vpn::home_runtime::directory::run(std::move(in), stop));
  const std::string sender = new_identity();
  ASSERT_TRUE(transfers->try_send({sender, Bytes{'x', 'x', 'x', 'x', 'V', 'L', 'F', 'T'}}));
  for (int i = 0; i < 200 && status->file_transfer_frames_refused.load() == 0; ++i) poll();
  EXPECT_EQ(status->file_transfer_frames_refused.load(), 1u);
  EXPECT_TRUE(log->contains("Home host refused a file transfer frame addressed to it"));
  EXPECT_TRUE(sent.empty());
  // Its lane closed, the task goes on; the directory lane closed, it ends.
  transfers.reset();
  for (int i = 0; i < 20; ++i) poll();
  EXPECT_NE(task.wait_for(0s), std::future_status::ready);
  lane.reset();
  for (int i = 0; i < 200 && task.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(task.wait_for(0s), std::future_status::ready);
  auto ended = task.get();
  // The result present is an error: losing the directory lane is a failure of the task, whereas
  // losing the file transfer lane was not.
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(ended->error().text(), "service state error: Home directory directory lane channel closed");
}

}  // namespace directory_task_test
}  // namespace mesh_vpn::home_runtime::directory
