// The sharing links of Home members, each running its real file-transfer engine; the engines'
// frames travel over a TransferRoad, the Home host is the test, which hands each link the
// directory frames and introduction answers the host would send. What the links do to the relay
// client (access policies, dropped peer sessions, requests to the host) is recorded by a scripted
// mesh. The introduction deadlines run on a hand-moved clock where a test says so.
#include "mesh_vpn/sharing/link_session.h"

#include <sys/ioctl.h>
#include <linux/fs.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/home_runtime/directory/frame.h"
#include "mesh_vpn/sharing/storage/storage.h"
#include "mesh_vpn/status.h"
#include "relay_lib/schema/file_transfer.h"
#include "relay_lib/schema/table_builders.h"
#include "support/eventually.h"
#include "support/sharing_member.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/transfer_peer.h"
#include "vantor_client_lib/file_transfer/engine_state.h"

namespace sharing_link_session_test {

namespace asio = boost::asio;
namespace link = mesh_vpn::sharing::link;
namespace session = mesh_vpn::sharing::session;
namespace directory = mesh_vpn::home_runtime::directory;
namespace file_transfer = vantor_client_lib::file_transfer;
namespace schema = relay_lib::schema::file_transfer;
namespace tb = relay_lib::schema::table_builders;
using namespace std::chrono_literals;
using Outcome = common::Result<void, mesh_vpn::VpnError>;
using SessionKey = mesh_vpn::admission::home_authorization::SessionKey;

using support::eventually;

// An Offer as another member's engine would send it, written field by field so that a name the
// encoder refuses to write (a NUL inside) can be sent too.
std::vector<std::uint8_t> offer_frame(const session::TransferId& id, std::string_view name, std::uint64_t size) {
  flatbuffers::FlatBufferBuilder fbb;
  // The chunk count is rounded up: a size of kChunkBytes gives 1, kChunkBytes + 1 gives 2, and an
  // empty file gives 0. The name is passed with its length, so a NUL inside does not cut it short.
  const auto offer = tb::offer(fbb, {.name = fbb.CreateString(name.data(), name.size()),
                                     .size = size,
                                     .chunk_bytes = schema::kChunkBytes,
                                     .chunk_count = static_cast<std::uint32_t>((size + schema::kChunkBytes - 1) /
                                                                               schema::kChunkBytes)});
  // FlatBuffers cannot build a vector while a table is open, so the id is written before the
  // message table that refers to it.
  const auto transfer = fbb.CreateVector(id.data(), id.size());
  fbb.Finish(flatbuffers::Offset<flatbuffers::Table>(
                 tb::file_transfer_message(fbb, {.version = 1,
                                                 .transfer_id = transfer,
                                                 .payload_type = tb::TransferPayload::Offer,
                                                 .payload = offer})
                     .o),
             "VLFT");
  // The bytes are copied out because the builder owns its buffer and frees it on return.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// Goes through the real encoder, since nothing in this frame has to be malformed, and fails loudly
// through value() if the encoder refuses it.
std::vector<std::uint8_t> chunk_frame(const session::TransferId& id, std::uint32_t index, std::string_view data) {
  flatbuffers::FlatBufferBuilder fbb(schema::kMaxFrame);
  return schema::encode(fbb, {.transfer_id = id,
                              .payload = schema::Chunk{.index = index, .data = {data.begin(), data.end()}}})
      .value();
}

// Yields an empty string for a file that cannot be opened as well as for an empty one, so a test
// that expects empty content has to check separately that the file exists.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Takes the place of the relay client under a link. Calls from the link are recorded under the
// mutex, because they come from runtime threads while the test thread reads the lists. The engine
// it starts is the real one, on the shared road.
class ScriptedMesh final : public link::LinkMesh {
 public:
  ScriptedMesh(support::TransferRoad& road, std::string own, std::string host)
      : road_(road), own_(std::move(own)), host_(std::move(host)) {
    // One fixed key stands for the Home session. Member::deliver attaches the same key to its
    // frames, so they count as coming from the live session until a test clears the live flag.
    key.fill(7);
  }
  std::string own_identity() const override { return own_; }
  // All three must hold: the session is live, the sender is this link's host and the key is that
  // of the session. A test ends the session in the link's eyes by clearing the flag alone.
  bool host_endpoint_live(std::string_view host, const SessionKey& session_key) const override {
    return live.load() && host == host_ && session_key == key;
  }
  std::optional<std::string> sharing_gateway() const override { return host_; }
  bool set_access_policy(std::vector<std::string> peers) override {
    std::lock_guard lock(mutex);
    policies.push_back(std::move(peers));
    return true;
  }
  common::Result<void, mesh_vpn::VpnError> drop_peer_session(const std::string& peer) override {
    std::lock_guard lock(mutex);
    dropped.push_back(peer);
    return {};
  }
  asio::awaitable<common::Result<void, mesh_vpn::VpnError>> send_to_host(std::string,
                                                                          std::vector<std::uint8_t> frame) override {
    // The hook is copied under the lock and called after it is released. It may then use
    // sent_count() or the recorded lists, which would deadlock on this non-recursive mutex if it
    // were still held. The frame is recorded first, so a hook already finds its request in the
    // list.
    std::function<void(const std::vector<std::uint8_t>&)> hook;
    {
      std::lock_guard lock(mutex);
      sent.push_back(frame);
      hook = on_send;
    }
    if (hook) hook(frame);
    co_return common::Result<void, mesh_vpn::VpnError>{};
  }
  common::Result<file_transfer::FileTransferEngine, file_transfer::FileTransferError> start_engine(
      common::rt::Receiver<file_transfer::InboundFrame> frames, std::shared_ptr<file_transfer::FileTransferEvents> events,
      file_transfer::PeerSet peers, const file_transfer::TransferTimings& timings) override {
    // The test owns the runtime, hence no holder. The upload rate is copied into the lambda here,
    // so a value set after the link has started has no effect on this engine. The clock is the
    // road's, not the one given to the Member.
    file_transfer::EngineRoad engine_road{.runtime = &road_.runtime(),
                                          .runtime_holder = nullptr,
                                          .sender = road_.sender_for(own_),
                                          .upload_rate = [rate = upload_rate] { return rate; },
                                          .clock = road_.clock()};
    return file_transfer::engine::start(std::move(engine_road), own_, std::move(frames), std::move(events),
                                        std::move(peers), timings);
  }
  std::size_t sent_count() const {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  std::size_t policy_count() const {
    std::lock_guard lock(mutex);
    return policies.size();
  }

  // Atomic because a test flips it while the link may be asking from a runtime thread.
  std::atomic<bool> live{true};
  SessionKey key{};
  std::optional<std::uint64_t> upload_rate;  // set before the link starts
  mutable std::mutex mutex;
  std::vector<std::vector<std::string>> policies;
  std::vector<std::string> dropped;
  std::vector<std::vector<std::uint8_t>> sent;
  std::function<void(const std::vector<std::uint8_t>&)> on_send;

 private:
  support::TransferRoad& road_;
  std::string own_;
  std::string host_;
};

// One Home member with its sharing session and link over the scripted mesh.
class Member : public support::SharingMember {
 public:
  // This clock goes to the link alone. The engine takes its clock from the road, so a test can
  // move the introduction deadlines by hand while transfers run on real time, or the other way
  // round.
  Member(support::TransferRoad& road, const std::string& host, std::shared_ptr<common::rt::Clock> clock = nullptr)
      : road_(road), host_(host), clock_(std::move(clock)) {
    // Made in the body and not by a default initializer: the identity comes from device_, which is
    // declared after mesh and does not exist yet when mesh is initialized.
    mesh = std::make_shared<ScriptedMesh>(road, identity(), host);
  }
  // The link is stopped before its identity leaves the road, so a running engine does not lose its
  // lane first. For a member that was not started, or was stopped already, stop() returns at once.
  ~Member() {
    (void)stop();
    road_.disconnect(identity());
  }

  std::string identity() const { return device_.identity(); }
  using SharingMember::lists;
  bool lists(const Member& other) const { return lists(other.identity()); }

  // Has to come before directory(), answer() or deliver(), which use the sender stored here. The
  // road knows the member before the link is spawned, so early transfer frames wait in the channel
  // of 128 instead of finding no receiver.
  void start(std::optional<file_transfer::TransferTimings> timings = std::nullopt) {
    auto [directory_tx, directory_rx] = common::rt::bounded_channel<link::DirectoryMessage>(16);
    auto [frames_tx, frames_rx] = common::rt::bounded_channel<file_transfer::InboundFrame>(128);
    road_.connect(identity(), std::move(frames_tx));
    directory_tx_.emplace(std::move(directory_tx));
    link::SharingLinkConfig config{.host_identity = host_,
                                   .session = sharing,
                                   .mesh = mesh,
                                   .directory_lane = std::move(directory_rx),
                                   .file_transfer_lane = std::move(frames_rx),
                                   .revision_cell = revision,
                                   .link_end = end,
                                   .sharing_flag = 1,
                                   .runtime = &road_.runtime(),
                                   .clock = clock_,
                                   .timings = timings};
    ended_ = asio::co_spawn(road_.runtime().executor(), link::run_session(std::move(config), token, status),
                            asio::use_future);
  }
  // Taking the result empties the future, so a second call, or a call after the test took the
  // result through ended(), reports success. The 60 s limit turns a link that ignores its token
  // into an error instead of a hanging test.
  Outcome stop() {
    if (!ended_.valid()) return {};
    token.cancel();
    if (ended_.wait_for(60s) != std::future_status::ready) return std::unexpected(mesh_vpn::VpnError::state("stuck"));
    return ended_.get();
  }
  std::future<Outcome>& ended() { return ended_; }

  // A directory frame of the host: `members` listed (this member never among them).
  void directory(std::uint64_t revision_number, std::uint8_t sharing_state, const std::vector<const Member*>& members,
                 std::string sender = {}) {
    // Members are sorted by identity, so the order in which a test names them does not reach the
    // frame.
    std::vector<directory::Member> listed;
    for (const auto* m : members) listed.push_back({m->identity(), "Device " + m->identity().substr(0, 4), 0});
    std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.identity < b.identity; });
    directory::DirectoryBuilder builder;
    // State 0 leaves sharing on and state 1 switches it off. A failed assertion leaves only this
    // helper; the test itself goes on, so it is the test's later checks that stop it.
    auto frame = directory::build_directory(builder, revision_number, sharing_state, listed);
    ASSERT_TRUE(frame) << frame.error().text();
    // An empty sender means the host. A test that names another sender gets a frame that is well
    // formed but comes from the wrong place.
    deliver(std::move(*frame), sender.empty() ? host_ : sender);
  }
  // No refusal means the introduction is granted. The id must be that of the request, as it is
  // what ties the answer to a waiting introduction.
  void answer(const directory::RequestId& id, std::optional<directory::IntroductionRefusal> refusal) {
    auto frame = directory::encode_introduction_result(id, refusal);
    ASSERT_TRUE(frame);
    deliver(std::move(*frame), host_);
  }
  // An unauthenticated frame carries no session key at all, which is a different case from a key
  // whose session has ended. The send does not wait: a lane already holding 16 frames fails the
  // assertion.
  void deliver(std::vector<std::uint8_t> frame, const std::string& sender, bool authenticated = true) {
    std::optional<SessionKey> key;
    if (authenticated) key = mesh->key;
    ASSERT_TRUE(directory_tx_->try_send(link::DirectoryMessage{.sender = sender, .payload = std::move(frame), .session_key = key}));
  }

  std::shared_ptr<ScriptedMesh> mesh;
  std::shared_ptr<link::LinkEndCell> end = std::make_shared<link::LinkEndCell>();
  std::shared_ptr<link::DirectoryState> revision = std::make_shared<link::DirectoryState>();
  std::shared_ptr<mesh_vpn::status::VpnRuntimeState> status = mesh_vpn::status::VpnRuntimeState::create();
  common::rt::CancellationToken token;

 private:
  support::TransferRoad& road_;
  std::string host_;
  std::shared_ptr<common::rt::Clock> clock_;
  support::TestDevice device_;
  std::optional<common::rt::BoundedSender<link::DirectoryMessage>> directory_tx_;
  std::future<Outcome> ended_;
};

// The road refers to the runtime, so the runtime is declared first and destroyed last. Members are
// locals of the test bodies, so their links have been stopped by the time the destructor shuts the
// runtime down.
struct Links : ::testing::Test {
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "link-test", .worker_threads = 2, .blocking_threads = 4}).value();
  support::TransferRoad road{*runtime};
  support::TestDevice host_device;
  std::string host = host_device.identity();
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  // Debug lines of the sharing code are let through, because several tests count dropped frames by
  // their log lines; everything else is off.
  Links() { common::log::install(*common::log::Filter::parse("off,mesh_vpn::sharing=debug"), {capture}); }
  ~Links() override {
    common::log::install(*common::log::Filter::parse("off"), {});
    runtime->shutdown(10s);
  }

  // The host's answer to every introduction request of `from`: granted, and `to` gets a directory
  // that lists `from` (and `also`).
  void grant_introductions(Member& from, Member& to, std::vector<const Member*> also = {}) {
    // Runs inside the sender's send_to_host. The target's directory is put into its lane before
    // the answer goes out, so the target has been handed the sender's entry by the time the sender
    // learns that it may offer. Both members are held by reference and must outlive the sender's
    // link; the extra members are copied.
    from.mesh->on_send = [this, &from, &to, also](const std::vector<std::uint8_t>& frame) {
      auto request = directory::decode_introduction_request(frame, from.identity());
      ASSERT_TRUE(request) << request.error().text();
      EXPECT_EQ(request->target, to.identity());
      auto listed = also;
      listed.push_back(&from);
      to.directory(++revision, 0, listed);
      from.answer(request->request_id, std::nullopt);
    };
  }
  std::size_t events(std::string_view message) const { return support::count_logged(*capture, message); }
  // Starts above the low revisions the tests send themselves: the first grant carries 11, so it is
  // not taken for stale after a directory with revision 1.
  std::atomic<std::uint64_t> revision{10};
};

TEST_F(Links, AHiddenMemberIsIntroducedAndItsFilesLandUnderTheirSafeNames) {
  Member m1(road, host), m3(road, host);
  m3.sharing->set_visibility(mesh_vpn::config::SharingVisibility::Hidden);
  m1.accept = true;
  m1.start();
  m3.start();
  m1.directory(1, 0, {});
  m3.directory(1, 0, {&m1});
  // An empty directory is enough to make m1 available. m1 has to know nothing of m3 at this point,
  // or the introduction below would prove nothing.
  ASSERT_TRUE(eventually([&] { return m3.lists(m1) && m1.snapshot()->status == session::SharingStatus::Available; }));
  EXPECT_FALSE(m1.lists(m3));
  grant_introductions(m3, m1);

  // The source keeps the same name for each transfer, so the second and third copies must be
  // numbered instead of replacing the first. The sizes cover an empty file, a small one with an
  // odd byte count and one of 64 MiB.
  const std::vector<std::pair<std::size_t, std::string>> sizes = {
      {0, "report.pdf"}, {49'153, "report (1).pdf"}, {64u << 20, "report (2).pdf"}};
  std::string content;
  for (const auto& [size, stored] : sizes) {
    content.resize(size);
    // The size is part of the pattern, so a file cannot pass with another one's content. For
    // 49,153 bytes the first two values are 1 and 132; for 64 MiB they are 0 and 131.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) & 0xff);
    const auto source = m3.folder() / "report.pdf";
    // The temporary stream is closed at the end of this statement, so all bytes are in the file
    // before send_file opens it.
    std::ofstream(source, std::ios::binary | std::ios::trunc) << content;
    auto sent = m3.sharing->send_file(m1.identity(), source, "application/pdf");
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(eventually([&] { return m3.finished(*sent).has_value() && m1.finished(*sent).has_value(); }, 180s)) << size;
    EXPECT_EQ(m3.finished(*sent)->status, 5) << size;
    EXPECT_EQ(m1.finished(*sent)->status, 5) << size;
    EXPECT_EQ(m1.finished(*sent)->stored_path, m1.folder() / stored);
    EXPECT_TRUE(m1.lists(m3)) << "the grant lists the hidden sender at its target";
    ASSERT_TRUE(std::filesystem::exists(m1.folder() / stored)) << stored;
    EXPECT_EQ(std::filesystem::file_size(m1.folder() / stored), size);
    // Compared inside EXPECT_TRUE so that a mismatch prints the name and not two strings of up to
    // 64 MiB.
    EXPECT_TRUE(slurp(m1.folder() / stored) == content) << stored;
  }
  for (const auto& name : m1.folder_names()) EXPECT_FALSE(name.ends_with(".ostrevane-part")) << name;
  EXPECT_EQ(m1.folder_names().size(), 3u);
  // One request per transfer, each answered at once: nothing resent.
  EXPECT_EQ(m3.mesh->sent_count(), 3u);
  EXPECT_EQ(events("Home host did not answer an introduction request"), 0u);
  // The access policy follows the directory: the host first, then the members.
  std::lock_guard lock(m1.mesh->mutex);
  // Checked before back(), which is undefined on an empty list.
  ASSERT_FALSE(m1.mesh->policies.empty());
  EXPECT_EQ(m1.mesh->policies.back(), (std::vector<std::string>{host, m3.identity()}));
}

TEST_F(Links, OneLinkStartsOneEngineAndRejectedTimingsLeaveTheSessionAsItWas) {
  Member m1(road, host), bad(road, host);
  // The counter covers the whole process, so the test looks at the difference and not at the
  // absolute value.
  const auto before = file_transfer::FileTransferEngineState::created_count();
  m1.start();
  ASSERT_TRUE(eventually([&] { return m1.sharing->generation() != 0; }));
  EXPECT_EQ(file_transfer::FileTransferEngineState::created_count(), before + 1);

  const auto snapshot = bad.snapshot();
  // Timings with default values are the ones the engine refuses here. The refusal must end the
  // link before anything is attached to the sharing session.
  bad.start(file_transfer::TransferTimings{});
  ASSERT_EQ(bad.ended().wait_for(30s), std::future_status::ready);
  auto ended = bad.ended().get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(),
            "file transfer engine rejected: file transfer timings are inconsistent or out of range");
  EXPECT_EQ(bad.snapshot(), snapshot) << "nothing attached, nothing published";
  // Still one more than at the start: the engine of m1. The refused start has not added a second.
  EXPECT_EQ(file_transfer::FileTransferEngineState::created_count(), before + 1);
}

TEST_F(Links, SharingSwitchedOffMidTransferStopsItWithReasonThree) {
  Member m1(road, host), m3(road, host);
  m3.mesh->upload_rate = 1u << 20;  // a transfer of 32 s, stopped after its first chunks
  m1.accept = true;
  m1.start();
  m3.start();
  m1.directory(1, 0, {&m3});
  m3.directory(1, 0, {&m1});
  ASSERT_TRUE(eventually([&] { return m3.lists(m1) && m1.lists(m3); }));
  const auto source = m3.folder() / "big.bin";
  std::ofstream(source, std::ios::binary) << std::string(32u << 20, 'x');
  auto sent = m3.sharing->send_file(m1.identity(), source, std::nullopt);
  ASSERT_TRUE(sent) << sent.error();
  // Waits until bytes have arrived, so that switching off meets a running transfer with a partial
  // file and not merely a pending offer.
  ASSERT_TRUE(eventually([&] {
    for (auto& t : m1.snapshot()->transfers)
      if (t.transfer == *sent && t.status == 2 && t.progress > 0) return true;
    return false;
  }));
  // The host's file sharing goes off: sharing byte 2 on the wire, no members.
  m1.directory(2, 1, {});
  ASSERT_TRUE(eventually([&] { return m1.finished(*sent).has_value(); }));
  EXPECT_EQ(m1.snapshot()->status, session::SharingStatus::SharingOff);
  EXPECT_EQ(m1.finished(*sent)->status, 7);
  EXPECT_EQ(m1.finished(*sent)->reason, 9);
  {
    // The lock ends with this block. The link needs the same mutex to record further calls, so
    // holding it through the waits below would block it.
    std::lock_guard lock(m1.mesh->mutex);
    EXPECT_EQ(m1.mesh->dropped, std::vector<std::string>{m3.identity()});
    EXPECT_EQ(m1.mesh->policies.back(), std::vector<std::string>{host});
  }
  ASSERT_TRUE(eventually([&] { return m3.finished(*sent).has_value(); }));
  // The partial file may go only after the report has been published, hence a wait of its own.
  ASSERT_TRUE(eventually([&] {
    for (auto& name : m1.folder_names())
      if (name.ends_with(".ostrevane-part")) return false;
    return true;
  }));
  EXPECT_TRUE(m1.folder_names().empty());
}

TEST_F(Links, ASilentHostGetsThreeRequestsThenTheIntroductionIsGivenUp) {
  auto clock = std::make_shared<support::TestClock>();
  Member m3(road, host, clock);
  std::vector<std::unique_ptr<Member>> targets;
  std::vector<const Member*> listed;
  // These members are never started; they only lend their identities to the directory. They are
  // held by pointer because the list keeps their addresses while the vector grows.
  for (int i = 0; i < 5; ++i) {
    targets.push_back(std::make_unique<Member>(road, host));
    listed.push_back(targets.back().get());
  }
  m3.sharing->set_visibility(mesh_vpn::config::SharingVisibility::Hidden);
  m3.start();
  m3.directory(1, 0, listed);
  ASSERT_TRUE(eventually([&] { return m3.snapshot()->members.size() == 5; }));
  const auto source = m3.folder() / "a.txt";
  std::ofstream(source) << "hello";

  const auto t0 = clock->now();
  std::vector<session::TransferId> ids;
  for (int i = 0; i < 4; ++i) {
    auto sent = m3.sharing->send_file(targets[i]->identity(), source, std::nullopt);
    ASSERT_TRUE(sent) << sent.error();
    ids.push_back(*sent);
  }
  // All four requests must be out before the fifth transfer is tried, since the refusal depends on
  // four introductions waiting.
  ASSERT_TRUE(eventually([&] { return m3.mesh->sent_count() == 4; }));
  // The clock may only be moved once the link sleeps until 2 s. If it moved earlier, a deadline
  // computed afterwards would lie later than the test assumes.
  ASSERT_TRUE(clock->wait_for_sleeper(t0 + 2s));
  // A fifth while four wait: refused at once, nothing sent for it.
  auto fifth = m3.sharing->send_file(targets[4]->identity(), source, std::nullopt);
  ASSERT_TRUE(fifth);
  ASSERT_TRUE(eventually([&] { return m3.finished(*fifth).has_value(); }));
  EXPECT_EQ(m3.finished(*fifth)->status, 8);
  EXPECT_EQ(m3.finished(*fifth)->reason, 17);
  // The count is read after the fifth has its final report, so a request sent for it would have
  // shown up as 5.
  EXPECT_EQ(m3.mesh->sent_count(), 4u);

  // Resent at 2 s and 4 s with the same request ids; given up at 6 s.
  std::vector<directory::RequestId> first_ids;
  {
    // Read before any resend, so the list holds exactly the first request of each of the four
    // introductions.
    std::lock_guard lock(m3.mesh->mutex);
    for (auto& frame : m3.mesh->sent) first_ids.push_back(directory::decode_introduction_request(frame, m3.identity())->request_id);
  }
  clock->advance(2s);
  // Each round resends all four: 4 frames at the start, 8 after 2 s, 12 after 4 s. At 6 s nothing
  // more is sent and each introduction logs its failure once.
  ASSERT_TRUE(eventually([&] { return m3.mesh->sent_count() == 8; }));
  ASSERT_TRUE(clock->wait_for_sleeper(t0 + 4s));
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return m3.mesh->sent_count() == 12; }));
  ASSERT_TRUE(clock->wait_for_sleeper(t0 + 6s));
  EXPECT_EQ(events("Home host did not answer an introduction request"), 0u);
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return events("Home host did not answer an introduction request") == 4; }));
  {
    std::lock_guard lock(m3.mesh->mutex);
    ASSERT_EQ(m3.mesh->sent.size(), 12u);
    // The rounds keep their order, so frame i belongs to introduction i % 4: frames 1, 5 and 9
    // must all carry the second id.
    for (std::size_t i = 0; i < 12; ++i)
      EXPECT_EQ(directory::decode_introduction_request(m3.mesh->sent[i], m3.identity())->request_id, first_ids[i % 4]);
  }
  // A refusal that comes after the give-up, and twice, changes nothing.
  m3.answer(first_ids[0], directory::IntroductionRefusal::TargetUnavailable);
  m3.answer(first_ids[0], directory::IntroductionRefusal::TargetUnavailable);
  m3.directory(2, 0, listed);  // a marker: handled after the answers
  // The lane is handled in order, so once revision 2 is seen both late answers have been handled.
  // The checks below then need no waiting time.
  ASSERT_TRUE(eventually([&] { return m3.revision->highest_revision.load() == 2; }));
  EXPECT_FALSE(m3.finished(ids[0]).has_value()) << "the transfer is left to the engine's own deadlines";
  EXPECT_EQ(m3.mesh->sent_count(), 12u);
}

TEST_F(Links, AStaleDirectoryOrAFrameFromElsewhereChangesNothing) {
  Member m1(road, host), m2(road, host);
  m1.start();
  m1.directory(5, 0, {&m2});
  ASSERT_TRUE(eventually([&] { return m1.lists(m2); }));
  // Taken after the first directory has been applied. Each case is measured against these values,
  // so a single policy update or publication too many is noticed.
  const auto policies = m1.mesh->policy_count();
  const auto revision = m1.snapshot()->revision;
  const auto published = m1.snapshot();

  struct Case {
    std::string name;
    std::function<void()> send;
    std::optional<std::string> dropped;  // the DEBUG reason
  };
  // The two cases with revision 9 are newer than 5 and switch sharing off, so accepting either
  // would be plain to see. A stale revision from the host itself is passed over without a drop
  // line, hence no reason for the first two.
  const std::vector<Case> cases = {
      {"same revision", [&] { m1.directory(5, 0, {}); }, std::nullopt},
      {"lower revision", [&] { m1.directory(4, 1, {}); }, std::nullopt},
      {"from another member", [&] { m1.directory(9, 1, {}, m2.identity()); }, "sender is not the Home host"},
      {"no endpoint",
       [&] {
         directory::DirectoryBuilder builder;
         m1.deliver(*directory::build_directory(builder, 9, 1, {}), host, false);
       },
       "frame lacks an authenticated endpoint"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, as the number of drop lines expected below counts from zero.
    capture->clear();
    c.send();
    // A marker frame from elsewhere, handled after the case's.
    m1.deliver({1, 2, 3}, m2.identity());
    // The marker is the last frame: once its drop is counted, the case's frame was handled.
    const std::size_t drops = c.dropped ? 2 : 1;
    ASSERT_TRUE(eventually([&] { return events("Home directory frame dropped") == drops; })) << c.name;
    if (c.dropped) {
      // Records keep their order, so the first drop line belongs to the case and the second to the
      // marker. The loop leaves after the first.
      for (const auto& record : capture->records()) {
        if (record.message != "Home directory frame dropped") continue;
        EXPECT_EQ(*record.field("reason"), *c.dropped) << c.name;
        break;
      }
    }
    EXPECT_EQ(m1.mesh->policy_count(), policies) << c.name;
    EXPECT_TRUE(m1.lists(m2)) << c.name;
    EXPECT_EQ(m1.revision->highest_revision.load(), 5u) << c.name;
  }
  // A frame of an ended session, and one that does not decode.
  capture->clear();
  m1.mesh->live = false;
  m1.directory(9, 1, {});
  // The drop must be seen before the flag goes back to true, because the link asks for the live
  // session when it handles the frame, not when the frame is sent.
  ASSERT_TRUE(eventually([&] { return events("Home directory frame dropped") == 1; }));
  EXPECT_EQ(*capture->records().front().field("reason"), "frame arrived on an ended Home session");
  m1.mesh->live = true;
  // Sender and key are in order this time, so the frame gets as far as decoding and fails there.
  // That is logged as rejected, not as dropped.
  m1.deliver({0, 0, 0, 0, 'V', 'L', 'H', 'D'}, host);
  ASSERT_TRUE(eventually([&] { return events("Home directory frame rejected") == 1; }));
  EXPECT_EQ(m1.snapshot()->revision, revision) << "nothing was published";
  EXPECT_EQ(m1.snapshot(), published);
}

TEST_F(Links, TheEndOfTheSessionGivesTheFinalReportsTheirReason) {
  support::TestDevice silent;  // a listed member that never answers: the offer stays pending
  struct Case {
    Outcome outcome;
    std::uint8_t reason;
  };
  // Only the host's refusal of access gives 16. A session that ends cleanly and one that ends with
  // another error both give 15.
  const std::vector<Case> cases = {
      {std::unexpected(mesh_vpn::VpnError::home_rejected(
           {.kind = mesh_vpn::HomeRefusalReason::Kind::AccessDenied, .detail = 0}, "denied")),
       16},
      {Outcome{}, 15},
      {std::unexpected(mesh_vpn::VpnError::state("relay lost")), 15},
  };
  for (const auto& c : cases) {
    Member m3(road, host);
    Member target(road, host);
    m3.start();
    m3.directory(1, 0, {&target});
    ASSERT_TRUE(eventually([&] { return m3.lists(target); }));
    const auto source = m3.folder() / "a.txt";
    std::ofstream(source) << "hello";
    auto sent = m3.sharing->send_file(target.identity(), source, std::nullopt);
    ASSERT_TRUE(sent);
    // The end has to meet a transfer the link already knows. Its target is not running, so the
    // offer cannot be answered meanwhile.
    ASSERT_TRUE(eventually([&] {
      for (auto& t : m3.snapshot()->transfers)
        if (t.transfer == *sent) return true;
      return false;
    }));
    capture->clear();
    // The first recorded outcome counts: the clean end recorded next must not turn the 16 of the
    // first case into 15, and it leaves one log line.
    link::record_link_end(*m3.end, c.outcome);
    link::record_link_end(*m3.end, Outcome{});
    EXPECT_EQ(events("Home sharing link end was already recorded"), 1u);
    // The outcome recorded in the cell and the result of the link itself are separate: even where
    // the cell holds an error, the cancelled link ends with success.
    ASSERT_TRUE(m3.stop());
    auto report = m3.finished(*sent);
    ASSERT_TRUE(report) << int(c.reason);
    EXPECT_EQ(report->status, 8);
    EXPECT_EQ(report->reason, c.reason);
    EXPECT_EQ(m3.snapshot()->status, session::SharingStatus::Ended);
  }
}

// Sets or clears the immutable flag of a folder (root cannot create entries in it either).
bool set_immutable(const std::filesystem::path& folder, bool on) {
  // Returns false when the folder cannot be opened, the file system does not know the flag, or the
  // process lacks the privilege to change it; the caller skips its check then.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // The other flags are read first and written back as they were, because the call sets the
    // whole word and not a single bit.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(Links, ADownloadThatCannotBeSavedOrCreatedIsRefusedToTheSender) {
  Member m1(road, host), m3(road, host);
  m1.accept = true;
  m1.start();
  m3.start();
  m1.directory(1, 0, {&m3});
  m3.directory(1, 0, {&m1});
  ASSERT_TRUE(eventually([&] { return m3.lists(m1) && m1.lists(m3); }));
  const auto source = m3.folder() / "report.pdf";
  std::ofstream(source, std::ios::binary) << std::string(16u << 20, 'r');

  // A link planted at the partial file's name: the accept fails, nothing is written through it.
  support::TempDir outside;
  std::ofstream(outside.path() / "victim") << "keep";
  // The partial file's name is derived from the transfer id, which is known only once the offer is
  // there. The hook runs between the offer and the accept, the one moment at which the link can be
  // planted under the right name.
  m1.before_accept = [&](const session::TransferId& id) {
    std::filesystem::create_symlink(outside.path() / "victim", m1.folder() / mesh_vpn::sharing::storage::part_file_name(id));
  };
  auto planted = m3.sharing->send_file(m1.identity(), source, std::nullopt);
  ASSERT_TRUE(planted);
  ASSERT_TRUE(eventually([&] { return m3.finished(*planted).has_value(); }));
  EXPECT_EQ(m3.finished(*planted)->status, 8);
  EXPECT_EQ(m3.finished(*planted)->reason, 11) << "refused with StorageFailed";
  EXPECT_EQ(slurp(outside.path() / "victim"), "keep");
  // The planted link has the name of a partial file. Left in place, it would satisfy the wait
  // below before the second download has begun.
  std::filesystem::remove(m1.folder() / mesh_vpn::sharing::storage::part_file_name(*planted));

  // A folder that refuses new names once the download runs: not saved, the sender gets Verdict 6.
  bool immutable = false;
  // The second download must reach its partial file undisturbed, so the hook that plants a link is
  // replaced by one that does nothing.
  m1.before_accept = [&](const session::TransferId&) {};
  auto refused = m3.sharing->send_file(m1.identity(), source, std::nullopt);
  ASSERT_TRUE(refused);
  // The partial file has to be open before the folder is locked. An immutable folder takes no new
  // names and no renames, but a file already in it can still be written, so the download runs on
  // and fails only when it is saved.
  ASSERT_TRUE(eventually([&] {
    for (auto& name : m1.folder_names())
      if (name.ends_with(".ostrevane-part")) return true;
    return false;
  }));
  immutable = set_immutable(m1.folder(), true);
  if (!immutable) GTEST_SKIP() << "the file system has no immutable flag";
  ASSERT_TRUE(eventually([&] { return m3.finished(*refused).has_value(); }));
  // Cleared before the remaining checks, since neither the partial file nor the temporary folder
  // can be removed while the flag is set.
  set_immutable(m1.folder(), false);
  EXPECT_EQ(events("a verified download could not be saved"), 1u);
  EXPECT_EQ(m3.finished(*refused)->status, 8);
  EXPECT_EQ(m3.finished(*refused)->reason, 13) << "stopped with StorageFailed";
  EXPECT_FALSE(std::filesystem::exists(m1.folder() / "report.pdf"));
}

// A hand-built Offer from a listed member whose name holds a NUL byte: the engine refuses it
// with 7 before the link ever hears of it, so no transfer is shown, nothing is accepted and no
// file is made in the download folder.
TEST_F(Links, AnOfferWithANulInItsNameIsRefusedWithSevenAndWritesNothing) {
  // Widens the fixture's filter by the engine's task log, because the refusal is made in the
  // engine and the sharing log has no line for it.
  common::log::install(
      *common::log::Filter::parse("off,mesh_vpn::sharing=debug,vantor_client_lib::file_transfer::task=debug"), {capture});
  Member m1(road, host), m3(road, host);
  // The member would accept whatever it is asked about, so a refusal can only come from a layer
  // below it.
  m1.accept = true;
  m1.start();
  m1.directory(1, 0, {&m3});
  ASSERT_TRUE(eventually([&] { return m1.lists(m3); }));

  session::TransferId id{};
  id.fill(0x5a);
  // The length is given because a plain C string would end at the NUL: 6 for "report", 1 for the
  // NUL and 4 for ".pdf" make 11. The sender m3 is only listed, not started; its frame is put on
  // the road by hand.
  road.inject(m3.identity(), m1.identity(), offer_frame(id, std::string_view("report\0.pdf", 11), 5));
  ASSERT_TRUE(road.wait_for([&] { return !road.carried_of<schema::Refuse>(m1.identity()).empty(); }));
  const auto refusals = road.carried_of<schema::Refuse>(m1.identity());
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].to, m3.identity());
  EXPECT_EQ(refusals[0].message->transfer_id, id);
  EXPECT_EQ(std::get<schema::Refuse>(refusals[0].message->payload).reason, 7);
  bool told = false;
  for (const auto& r : capture->records())
    if (r.message == "file transfer frame rejected" && r.field("error") &&
        *r.field("error") == "file transfer offer has an invalid name")
      told = true;
  EXPECT_TRUE(told);
  // Both the running transfers and the final reports are checked, so an offer that was shown
  // briefly and then ended would be found too.
  EXPECT_TRUE(m1.snapshot()->transfers.empty());
  EXPECT_TRUE(m1.sharing->finished_reports().empty());
  EXPECT_TRUE(m1.folder_names().empty());
}

// A sender that goes quiet before its Finish: the receiver keeps the partial file while the
// transfer waits, then at the idle deadline (60 s, on a hand-moved clock) the transfer ends
// stopped (report 8, reason 10, the sender told Stop 4) and its partial file is removed.
TEST_F(Links, ADownloadWhoseFinishNeverComesLosesItsPartialFileAtSixtySeconds) {
  auto clock = std::make_shared<support::TestClock>();
  // A road of its own, because the engine takes its clock from the road and the fixture's road was
  // made without this one. The members get no clock, as their link deadlines play no part here.
  support::TransferRoad manual(*runtime, clock);
  Member m1(manual, host), m3(manual, host);
  m1.accept = true;
  m1.start();
  m1.directory(1, 0, {&m3});
  ASSERT_TRUE(eventually([&] { return m1.lists(m3); }));

  const auto t0 = clock->now();
  session::TransferId id{};
  id.fill(0x6b);
  const std::string data = "the finish never follows";
  manual.inject(m3.identity(), m1.identity(), offer_frame(id, "report.pdf", data.size()));
  // The partial file is made before Accept is sent, so it can be counted right after.
  ASSERT_TRUE(manual.wait_for([&] { return !manual.carried_of<schema::Accept>(m1.identity()).empty(); }));
  EXPECT_EQ(m1.part_files().size(), 1u);
  // The 24 bytes fit in one chunk, so everything but the Finish has arrived and the transfer waits
  // for that alone.
  manual.inject(m3.identity(), m1.identity(), chunk_frame(id, 0, data));
  // The only chunk is acknowledged at once, and the idle deadline re-armed for it stays at
  // t0 + 60 s (time has not moved). The writer's report of its bytes arms the progress report
  // at t0 + 250 ms: once that has been shown, the idle deadline is the engine's only wait.
  ASSERT_TRUE(manual.wait_for([&] { return !manual.carried_of<schema::Ack>(m1.identity()).empty(); }));
  ASSERT_TRUE(clock->wait_for_sleeper(t0 + 250ms));
  clock->advance(250ms);
  // The progress must have been shown before the next wait; otherwise its deadline could still be
  // the engine's nearest one instead of the idle deadline.
  ASSERT_TRUE(eventually([&] { return m1.active(id) && m1.active(id)->progress == data.size(); }));
  ASSERT_TRUE(clock->wait_for_sleeper(t0 + 60s));
  EXPECT_EQ(m1.part_files().size(), 1u) << "kept while the transfer may still finish";

  // Together with the 250 ms already passed this comes to exactly t0 + 60 s, so a deadline set any
  // later would not fire.
  clock->advance(60s - 250ms);
  ASSERT_TRUE(eventually([&] { return m1.finished(id).has_value(); }));
  EXPECT_EQ(m1.finished(id)->status, 8);
  EXPECT_EQ(m1.finished(id)->reason, 10);
  ASSERT_TRUE(eventually([&] { return m1.folder_names().empty(); })) << "the partial file is removed";
  ASSERT_TRUE(manual.wait_for([&] { return !manual.carried_of<schema::Stop>(m1.identity()).empty(); }));
  // The report shown to the receiving member and the reason sent to the peer are numbered
  // separately: 10 in the report goes with 4 in the Stop frame.
  EXPECT_EQ(std::get<schema::Stop>(manual.carried_of<schema::Stop>(m1.identity())[0].message->payload).reason, 4);
}

// Uses no link and no fixture, so the log capture is installed and taken down within the test. At
// level warn the sink holds nothing but the lines about dropped notices, which makes its record
// count usable.
TEST(LinkEventSink, AFifthVerifiedNoticeFindsTheQueueFullAndIsDropped) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("warn"), {capture});
  auto wake = std::make_shared<link::LinkWakeUp>();
  auto [tx, rx] = common::rt::bounded_channel<session::TransferId>(link::kVerifiedQueue);
  link::LinkEventSink sink(wake, std::move(tx));
  // Each id differs in its first byte, the rest being zero, so the receiving loop can tell which
  // notices were kept and in what order. Nothing reads the queue meanwhile, and the fifth call
  // must return without waiting.
  for (std::uint8_t i = 1; i <= 5; ++i) sink.download_verified(session::TransferId{i});
  EXPECT_EQ(capture->records().size(), 1u);
  EXPECT_TRUE(capture->contains("a verified download could not be queued for saving"));
  for (std::uint8_t i = 1; i <= 4; ++i) EXPECT_EQ(rx.try_receive(), session::TransferId{i});
  EXPECT_FALSE(rx.try_receive()) << "the fifth is never taken in, so never stored or committed";
  // A closed queue drops too; the wake-ups keep one permit for the next wait.
  rx.close();
  sink.download_verified(session::TransferId{6});
  EXPECT_EQ(capture->records().size(), 2u);
  // Neither queued nor dropped notices have set the flag; changed() does. The flag stays set until
  // someone waits, so a change that comes before the wait is not lost.
  EXPECT_FALSE(wake->pending.load());
  sink.changed();
  EXPECT_TRUE(wake->pending.load());
  common::log::install(*common::log::Filter::parse("off"), {});
}

}  // namespace sharing_link_session_test
