// The transfer engine of the self-updater, driven through the request task with real signed
// frames, a real gzip package and a candidate that runs as a child process.
#include <atomic>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/result.h"
#include "mesh_vpn/management/host.h"
#include "mesh_vpn/management/package_fixtures.h"
#include "mesh_vpn_runtime/management/management_harness.h"
#include "support/process_marks.h"

namespace management_updater_test {

using namespace management_harness;
using namespace package_fixtures;
using Code = rs::ManagementRejection;
using package_fixtures::Bytes;
using management_harness::Key;

struct Updater : ::testing::Test, Harness {
  fs::path staging = dir.path() / "staging";
  fs::path inbox = dir.path() / "inbox";
  std::mutex status_mutex;
  common::Result<rs::UpdateLifecycleRecord, common::IoError> status =
      rs::RootStatus{.generation = 7, .state = 0, .challenge = b32(0x20), .challenge_remaining_seconds = 300};
  std::chrono::milliseconds self_test_limit = 20'000ms;
  Package pkg;
  rs::ArtifactManifest m;
  rs::Bytes32 nonce{};
  std::uint64_t sequence = 1;

  Updater() {
    fs::create_directory(staging);
    fs::create_directory(inbox);
    use_candidate(script(print_bytes(probe_bytes({1, 3, 0})), random_bytes(60'000)));
  }
  // The package: exactly 100,000 compressed bytes, sent as chunks of 49,152, 49,152 and 1,696
  // (0: the gzip member as it comes).
  void use_candidate(Bytes executable, std::size_t compressed_size = 100'000) {
    pkg.executable = std::move(executable);
    pkg.compressed = compressed_size == 0 ? gzip(pkg.executable) : gzip_of_size(pkg.executable, compressed_size);
    m = pkg.describe(manifest(id(admin.signing)));
  }
  void set_status(common::Result<rs::UpdateLifecycleRecord, common::IoError> s) {
    std::lock_guard lock(status_mutex);
    status = std::move(s);
  }
  void start_updater(mgmt::Context c) {
    c.staging_directory = staging;
    c.release_version = "1.2.9";  // what the manifests start from
    c.updater = mgmt::UpdaterProfile{.read_status =
                                         [this] {
                                           std::lock_guard lock(status_mutex);
                                           return status;
                                         },
                                     .inbox = inbox,
                                     .self_test_limit = self_test_limit};
    start(std::move(c));
    auto info = answer_to(request(rs::InfoRequest{}, 0, std::nullopt, b32(0x41)));
    nonce = info.message.boot_nonce.value_or(rs::Bytes32{});
  }
  void start_updater() { start_updater(context()); }

  rs::SignedManagementRecord send(rs::ManagementPayload payload) {
    return answer_to(request(std::move(payload), sequence++, nonce));
  }
  rs::UpdateAck ack_of(const rs::SignedManagementRecord& answer) {
    const auto* a = std::get_if<rs::UpdateAck>(&answer.message.payload);
    EXPECT_TRUE(a) << "no UpdateAck; rejection " << (std::holds_alternative<rs::Reject>(answer.message.payload)
                                                         ? std::string(rs::name(std::get<rs::Reject>(answer.message.payload).rejection))
                                                         : "none");
    return a ? *a : rs::UpdateAck{};
  }
  rs::HostInfo info() {
    auto answer = send(rs::InfoRequest{});
    const auto* i = std::get_if<rs::HostInfo>(&answer.message.payload);
    EXPECT_TRUE(i);
    return i ? *i : rs::HostInfo{};
  }
  rs::UpdateAck begin() { return ack_of(send(rs::BeginUpdate{signed_manifest(m, nonce)})); }
  rs::TransferCommand command_for(const rs::UpdateAck& ack) { return {ack.transfer_id, ack.manifest_digest}; }
  rs::ArtifactChunk chunk(const rs::UpdateAck& ack, std::uint32_t seq) {
    const std::uint64_t offset = std::uint64_t{seq} * m.chunk_size;
    const auto end = std::min<std::uint64_t>(offset + m.chunk_size, pkg.compressed.size());
    rs::ArtifactChunk c{.transfer_id = ack.transfer_id,
                        .manifest_digest = ack.manifest_digest,
                        .sequence = seq,
                        .offset = offset,
                        .data = Bytes(pkg.compressed.begin() + static_cast<std::ptrdiff_t>(offset),
                                      pkg.compressed.begin() + static_cast<std::ptrdiff_t>(end))};
    c.chunk_blake3 = common::Blake3::hash(c.data);
    return c;
  }
  rs::SignedManagementRecord send_chunk(const rs::UpdateAck& ack, std::uint32_t seq) { return send(chunk(ack, seq)); }
};

TEST_F(Updater, APackageInThreeChunksIsStagedSelfTestedAndCommitted) {
  start_updater();
  auto before = info();
  EXPECT_TRUE(before.helper_available);
  EXPECT_EQ(before.update_state, rs::TransferState::NoTransfer);
  EXPECT_EQ(before.apply_challenge, b32(0x20));

  auto opened = begin();
  EXPECT_EQ(opened.state, rs::TransferState::Receiving);
  EXPECT_EQ(opened.transfer_id, m.transfer_id);
  ASSERT_EQ(m.total_chunks, 3u);
  const std::vector<std::size_t> sizes = {49'152, 49'152, 1'696};
  rs::UpdateAck last;
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    EXPECT_EQ(chunk(opened, seq).data.size(), sizes[seq]);
    last = ack_of(send_chunk(opened, seq));
    EXPECT_EQ(last.next_sequence, seq + 1);
  }
  EXPECT_EQ(last.state, rs::TransferState::Staged);
  EXPECT_EQ(last.received_bytes, 100'000u);
  EXPECT_EQ(support::read_file(staging / "ostrevane-host.candidate"), pkg.executable);
  // A chunk written before is accepted again without a write.
  EXPECT_EQ(ack_of(send_chunk(opened, 1)).state, rs::TransferState::Staged);
  EXPECT_EQ(fs::file_size(staging / "update.gz"), 100'000u);

  auto committed = ack_of(send(rs::CommitUpdate{command_for(opened)}));
  EXPECT_EQ(committed.state, rs::TransferState::Applying);
  auto request_record = rs::UpdateLifecycleMessage::decode(support::read_file(inbox / "request.vlvu"));
  ASSERT_TRUE(request_record);
  ASSERT_TRUE(std::holds_alternative<rs::ApplyRequest>(*request_record));
  EXPECT_EQ(std::get<rs::ApplyRequest>(*request_record).signed_manifest, signed_manifest(m, nonce));
  EXPECT_EQ(rejection_of(send(rs::AbortUpdate{command_for(opened)})), Code::Busy);

  // The root updater reports the apply ended (root state 4, shown as 6): the transfer is over.
  set_status(rs::RootStatus{.generation = 8, .state = 4, .transfer_id = m.transfer_id});
  auto after = info();
  EXPECT_EQ(after.update_state, rs::TransferState{6});
  ASSERT_TRUE(after.last_terminal);
  EXPECT_EQ(after.last_terminal->state, rs::TransferState{6});
  EXPECT_EQ(after.last_terminal->transfer_id, m.transfer_id);
  EXPECT_FALSE(fs::exists(staging / "update.gz") || fs::exists(staging / "ostrevane-host.candidate"));
  EXPECT_EQ(rejection_of(send(rs::ResumeUpdate{command_for(opened)})), Code::Restarted);
}

TEST_F(Updater, TrailingBytesAfterTheGzipMemberFailTheTransfer) {
  use_candidate(script(print_bytes(probe_bytes({1, 3, 0}))), 0);
  pkg.compressed.insert(pkg.compressed.end(), 20, 0xAB);
  m = pkg.describe(manifest(id(admin.signing)));
  start_updater();
  auto opened = begin();
  EXPECT_EQ(rejection_of(send_chunk(opened, 0)), Code::CompressionInvalid);
  EXPECT_EQ(rejection_of(send(rs::CommitUpdate{command_for(opened)})), Code::Busy);
  EXPECT_EQ(rejection_of(send_chunk(opened, 0)), Code::Busy);
  EXPECT_EQ(ack_of(send(rs::ResumeUpdate{command_for(opened)})).state, rs::TransferState::Failed);
  auto aborted = ack_of(send(rs::AbortUpdate{command_for(opened)}));
  EXPECT_EQ(aborted.state, rs::TransferState::Aborted);
  EXPECT_FALSE(fs::exists(staging / "update.gz") || fs::exists(staging / "ostrevane-host.candidate"));
  auto last = info().last_terminal;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, rs::TransferState::Aborted);
}

TEST_F(Updater, APackageThatExpandsToAnotherSizeFailsTheTransferAndLeavesNoCandidate) {
  start_updater();
  for (const std::int64_t off_by : {-1, +1}) {
    SCOPED_TRACE(off_by);
    use_candidate(script(print_bytes(probe_bytes({1, 3, 0}))), 2'000);
    m.uncompressed_size = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.uncompressed_size) + off_by);
    auto opened = begin();
    EXPECT_EQ(rejection_of(send_chunk(opened, 0)), Code::SizeMismatch);
    EXPECT_FALSE(fs::exists(staging / "ostrevane-host.candidate")) << "what was written of it is gone";
    auto resumed = ack_of(send(rs::ResumeUpdate{command_for(opened)}));
    EXPECT_EQ(resumed.state, rs::TransferState::Failed);
    EXPECT_EQ(resumed.received_bytes, 2'000u);
    EXPECT_EQ(rejection_of(send_chunk(opened, 0)), Code::Busy);
    EXPECT_EQ(rejection_of(send(rs::CommitUpdate{command_for(opened)})), Code::Busy);
    EXPECT_EQ(ack_of(send(rs::AbortUpdate{command_for(opened)})).state, rs::TransferState::Aborted);
    EXPECT_FALSE(fs::exists(staging / "update.gz"));
  }
  // The next transfer stages as if nothing had happened.
  use_candidate(script(print_bytes(probe_bytes({1, 3, 0}))), 2'000);
  auto opened = begin();
  EXPECT_EQ(ack_of(send_chunk(opened, 0)).state, rs::TransferState::Staged);
}

TEST_F(Updater, AManifestLeadsFromTheRunningReleaseToANewerOne) {
  start_updater();  // running 1.2.9
  struct Case {
    const char* name;
    rs::ReleaseVersion expected, desired;
    Code code;
  };
  const Case cases[] = {
      {"made for another release", {1, 2, 8}, {1, 3, 0}, Code::VersionConflict},
      {"made for a later release", {1, 3, 0}, {1, 4, 0}, Code::VersionConflict},
      {"to the running release", {1, 2, 0}, {1, 2, 9}, Code::DowngradeRejected},
      {"to an older release", {1, 0, 0}, {1, 2, 5}, Code::DowngradeRejected},
      {"numbers compare as numbers", {0, 9, 0}, {1, 2, 10}, Code::VersionConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = m;
    edited.expected_version = c.expected;
    edited.desired_version = c.desired;
    EXPECT_EQ(rejection_of(send(rs::BeginUpdate{signed_manifest(edited, nonce)})), c.code);
    EXPECT_FALSE(fs::exists(staging / "update.gz")) << "no transfer opened";
    EXPECT_EQ(rejection_of(send(rs::ResumeUpdate{{m.transfer_id, {}}})), Code::Restarted);
  }
  EXPECT_EQ(begin().state, rs::TransferState::Receiving) << "from 1.2.9 to 1.3.0";
}

TEST_F(Updater, ACandidateThatHangsOrLiesFailsItsSelfTestAndIsReaped) {
  self_test_limit = 1'500ms;
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"hangs", "sleep 600"},
      {"its child calls setsid and sleeps", "setsid sh -c 'sleep 600; :' &\nsleep 600"},
      {"floods", "while :; do echo x; done"},
      {"another version", print_bytes(probe_bytes({1, 4, 0}))},
  };
  start_updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = support::process_mark();
    use_candidate(script(support::mark_prologue(mark) + c.body), 2'000);
    auto opened = begin();
    EXPECT_EQ(rejection_of(send_chunk(opened, 0)), Code::SelfTestFailed);
    EXPECT_EQ(support::marked_processes(mark), std::vector<int>{}) << "a process of the candidate was left";
    EXPECT_FALSE(fs::exists(staging / "ostrevane-host.candidate"));
    EXPECT_EQ(rejection_of(send(rs::CommitUpdate{command_for(opened)})), Code::Busy);
    EXPECT_EQ(ack_of(send(rs::AbortUpdate{command_for(opened)})).state, rs::TransferState::Aborted);
  }
}

TEST_F(Updater, ChunksOutOfPlaceChangeNothing) {
  Admin second;
  auto c = context();
  c.administrators.push_back(second.entry());
  start_updater(std::move(c));
  auto opened = begin();
  EXPECT_EQ(rejection_of(send(rs::BeginUpdate{signed_manifest(m, nonce)})), Code::Busy);
  ASSERT_EQ(ack_of(send_chunk(opened, 0)).next_sequence, 1u);

  auto edited = [&](std::uint32_t seq, auto edit) {
    auto c = chunk(opened, seq);
    edit(c);
    return rejection_of(send(c));
  };
  EXPECT_EQ(edited(2, [](auto&) {}), Code::OutOfOrder);
  EXPECT_EQ(edited(1, [](auto& c) { c.offset += 1; }), Code::InvalidOffset);
  // (A chunk whose data does not match its digest is refused by the frame's decoder already.)
  EXPECT_EQ(edited(1, [](auto& c) { c.transfer_id[0] ^= 1; }), Code::TransferUnknown);
  EXPECT_EQ(edited(1, [](auto& c) { c.manifest_digest[0] ^= 1; }), Code::ManifestConflict);
  EXPECT_EQ(edited(1, [](auto& c) {
              c.data.pop_back();
              c.chunk_blake3 = common::Blake3::hash(c.data);
            }),
            Code::SizeMismatch);
  // The owner's transfer, fed by another administrator.
  auto chunk_from_second = [&] {
    auto record = command(id(host), id(second.transport), chunk(opened, 1));
    record.request_sequence = 0;
    record.boot_nonce.reset();
    auto start = command(id(host), id(second.transport), rs::InfoRequest{});
    start.request_sequence = 0;
    start.boot_nonce.reset();
    deliver(rs::SignedManagementMessage::sign(start, *second.transport)->frame, second.text());
    auto opened_second = rs::vpn_management::decode_signed(next_sent()->frame);
    record.request_sequence = 1;
    record.boot_nonce = opened_second->message.boot_nonce;
    deliver(rs::SignedManagementMessage::sign(record, *second.transport)->frame, second.text());
    return rs::vpn_management::decode_signed(next_sent()->frame);
  }();
  ASSERT_TRUE(chunk_from_second);
  EXPECT_EQ(rejection_of(*chunk_from_second), Code::UnauthorizedTransport);
  // Nothing of that moved the transfer.
  auto resumed = ack_of(send(rs::ResumeUpdate{command_for(opened)}));
  EXPECT_EQ(resumed.next_sequence, 1u);
  EXPECT_EQ(resumed.received_bytes, 49'152u);
  EXPECT_EQ(fs::file_size(staging / "update.gz"), 49'152u);
}

TEST_F(Updater, BeginUpdateNeedsTheRootUpdatersCurrentChallenge) {
  start_updater();
  struct Case {
    const char* name;
    common::Result<rs::UpdateLifecycleRecord, common::IoError> status;
    Code code;
  };
  const std::vector<Case> cases = {
      {"status unreadable", std::unexpected(common::IoError(EIO, "no updater")), Code::HelperUnavailable},
      {"no status record", rs::ChallengeRequest{}, Code::HelperUnavailable},
      {"no challenge", rs::RootStatus{.generation = 7}, Code::HelperUnavailable},
      {"another generation",
       rs::RootStatus{.generation = 8, .challenge = b32(0x20), .challenge_remaining_seconds = 300}, Code::ChallengeExpired},
      {"another challenge",
       rs::RootStatus{.generation = 7, .challenge = b32(0x21), .challenge_remaining_seconds = 300}, Code::ChallengeExpired},
      {"no time left on the challenge",
       rs::RootStatus{.generation = 7, .challenge = b32(0x20), .challenge_remaining_seconds = 0}, Code::ChallengeExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_status(c.status);
    EXPECT_EQ(rejection_of(send(rs::BeginUpdate{signed_manifest(m, nonce)})), c.code);
    EXPECT_FALSE(fs::exists(staging / "update.gz"));
  }
  // A link where the package is to be created: refused, and what it names is left alone.
  set_status(rs::RootStatus{.generation = 7, .challenge = b32(0x20), .challenge_remaining_seconds = 300});
  support::write_file(dir.path() / "elsewhere", "keep");
  fs::create_symlink(dir.path() / "elsewhere", staging / "update.gz");
  EXPECT_EQ(rejection_of(send(rs::BeginUpdate{signed_manifest(m, nonce)})), Code::StorageFailure);
  EXPECT_EQ(support::read_text(dir.path() / "elsewhere"), "keep");
}

// The root updater may grant more time than the host waits for: a transfer never outlives 600 s
// from its opening, however long the challenge still runs (chunks keep the idle deadline away).
TEST_F(Updater, TheChallengeDeadlineIsCappedAtSixHundredSeconds) {
  set_status(rs::RootStatus{.generation = 7, .challenge = b32(0x20), .challenge_remaining_seconds = 1'000});
  const auto start = std::chrono::system_clock::now();
  std::atomic<std::int64_t> offset_s{0};
  auto c = context();
  c.clock = [start, &offset_s] { return start + std::chrono::seconds(offset_s.load()); };
  start_updater(std::move(c));
  auto opened = begin();
  offset_s = 290;
  EXPECT_EQ(ack_of(send_chunk(opened, 0)).next_sequence, 1u);
  offset_s = 580;
  EXPECT_EQ(ack_of(send_chunk(opened, 1)).next_sequence, 2u);
  offset_s = 599;
  EXPECT_EQ(ack_of(send(rs::ResumeUpdate{command_for(opened)})).next_sequence, 2u);
  // At 600 s the transfer is over: refused by the lookup, or already ended by the task's own
  // deadline (which waits on the real clock for the second that is left, and may come first).
  offset_s = 600;
  const auto code = rejection_of(send(rs::ResumeUpdate{command_for(opened)}));
  if (code == Code::Restarted) {
    auto after = info();
    ASSERT_TRUE(after.last_terminal);
    EXPECT_EQ(after.last_terminal->rejection, Code::TimedOut);
  } else {
    EXPECT_EQ(code, Code::ChallengeExpired);
  }
}

TEST(UpdaterRootStatus, RootStatesShowAsTransferStates) {
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> shown = {{0, 0}, {1, 3}, {2, 4}, {3, 5}, {4, 6},
                                                                    {5, 7}, {6, 8}, {7, 0}, {8, 0}, {255, 0}};
  for (const auto& [root, transfer] : shown) {
    EXPECT_EQ(std::to_underlying(mgmt::transfer_state_of_root(root)), transfer) << "root state " << int(root);
  }
}

TEST_F(Updater, ATransferPastItsDeadlineIsEndedByTheTask) {
  set_status(rs::RootStatus{.generation = 7, .challenge = b32(0x20), .challenge_remaining_seconds = 1});
  start_updater();
  auto opened = begin();
  ASSERT_TRUE(fs::exists(staging / "update.gz"));
  std::this_thread::sleep_for(1'500ms);
  auto after = info();
  ASSERT_TRUE(after.last_terminal);
  EXPECT_EQ(after.last_terminal->state, rs::TransferState::Failed);
  EXPECT_EQ(after.last_terminal->rejection, Code::TimedOut);
  EXPECT_FALSE(fs::exists(staging / "update.gz"));
  EXPECT_EQ(rejection_of(send(rs::ResumeUpdate{command_for(opened)})), Code::Restarted);
}

TEST_F(Updater, CancellingTheRunRemovesTheFilesOfATransferNotApplying) {
  start_updater();
  begin();
  ASSERT_TRUE(fs::exists(staging / "update.gz"));
  token.cancel();
  EXPECT_TRUE(ended());
  EXPECT_FALSE(fs::exists(staging / "update.gz"));
}

TEST_F(Updater, CancellingTheRunKeepsTheFilesOfAnApplyingTransfer) {
  use_candidate(script(print_bytes(probe_bytes({1, 3, 0}))), 2'000);
  start_updater();
  auto opened = begin();
  ASSERT_EQ(ack_of(send_chunk(opened, 0)).state, rs::TransferState::Staged);
  ASSERT_EQ(ack_of(send(rs::CommitUpdate{command_for(opened)})).state, rs::TransferState::Applying);
  token.cancel();
  EXPECT_TRUE(ended());
  EXPECT_TRUE(fs::exists(staging / "update.gz") && fs::exists(staging / "ostrevane-host.candidate"));
}

// The lookup that every message of a transfer in progress passes: the first failing step gives
// the code, so each row also breaks what the later steps look at.
TEST(UpdaterTransferLookup, RefusalsComeInTheirOrder) {
  Harness h;
  const auto opened = std::chrono::system_clock::now();
  const rs::Bytes32 owner = id(h.admin.transport);
  const Bytes manifest_frame = {1, 2, 3, 4};
  const rs::Bytes32 digest = common::Blake3::hash(manifest_frame);
  const rs::Bytes32 transfer = b32(0x10);
  const rs::Bytes32 other = b32(0x99);
  struct Row {
    const char* name;
    bool stored;
    rs::Bytes32 sender, transfer_id, manifest_digest;
    int idle_s, challenge_s, at_s;
    Code code;  // None: the stored transfer is found
  };
  const Row rows[] = {
      {"no transfer stored", false, other, other, other, 300, 200, 500, Code::Restarted},
      {"another sender", true, other, other, other, 300, 200, 500, Code::UnauthorizedTransport},
      {"a wrong identifier and a wrong digest", true, owner, other, other, 300, 200, 500, Code::TransferUnknown},
      {"a wrong digest, late", true, owner, transfer, other, 300, 200, 500, Code::ManifestConflict},
      {"at the challenge deadline", true, owner, transfer, digest, 300, 200, 200, Code::ChallengeExpired},
      {"at the idle deadline", true, owner, transfer, digest, 100, 600, 100, Code::ChallengeExpired},
      {"just before both", true, owner, transfer, digest, 300, 200, 199, Code::None},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mgmt::UpdateState state;
    if (row.stored) {
      auto& t = state.active.emplace();
      t.manifest_frame = manifest_frame;
      t.manifest_digest = digest;
      t.manifest.transfer_id = transfer;
      t.owner = owner;
      t.idle_deadline = opened + std::chrono::seconds(row.idle_s);
      t.challenge_deadline = opened + std::chrono::seconds(row.challenge_s);
    }
    auto context = h.context();
    context.clock = [&opened, at = row.at_s] { return opened + std::chrono::seconds(at); };
    mgmt::Request request;
    request.sender = row.sender;
    request.record.message.payload = rs::ResumeUpdate{{row.transfer_id, row.manifest_digest}};
    auto answer = boost::asio::co_spawn(h.runtime->executor(),
                                        mgmt::host::handle_request(context, state, request, rs::Bytes32{}),
                                        boost::asio::use_future)
                      .get();
    if (row.code == Code::None) {
      ASSERT_TRUE(answer);
      const auto* ack = std::get_if<rs::UpdateAck>(&*answer);
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->transfer_id, transfer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), row.code);
    }
    EXPECT_EQ(state.active.has_value(), row.stored) << "a lookup changes nothing";
  }
}

}  // namespace management_updater_test
