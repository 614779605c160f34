#include "mesh_vpn/management/host.h"

#include <gtest/gtest.h>

#include "common/result.h"
#include "mesh_vpn_runtime/management/management_harness.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/management/updater_ipc.h"

namespace management_host_test {

using namespace management_harness;
using Code = rs::ManagementRejection;
namespace fs = std::filesystem;

// This build's profile: no root updater.
struct ManagementHost : ::testing::Test, Harness {};

TEST_F(ManagementHost, AnAdministratorsRequestGetsOneSignedAnswerAndItsCachedCopy) {
  start();
  auto info = request(rs::InfoRequest{}, 0, std::nullopt);
  deliver(info);
  auto sent = next_sent();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->peer, admin.text());
  auto answer = rs::vpn_management::decode_signed(sent->frame);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->signer_identity, id(host));
  EXPECT_EQ(answer->message.host_identity, id(host));
  EXPECT_EQ(answer->message.transport_identity, id(host));
  EXPECT_EQ(answer->message.request_id, info.message.request_id);
  EXPECT_EQ(rejection_of(*answer), Code::UnsupportedPlatform);
  ASSERT_TRUE(answer->message.boot_nonce);  // the session's 32-byte nonce
  EXPECT_FALSE(next_sent(100ms));           // one answer only

  // The same request again: the very same bytes.
  deliver(info);
  auto again = next_sent();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->frame, sent->frame);

  // The next request, then one with the same sequence and a changed body: refused, with the
  // session's nonce.
  const auto nonce = *answer->message.boot_nonce;
  rs::ResumeUpdate resume;
  EXPECT_EQ(rejection_of(answer_to(request(resume, 1, nonce))), Code::Restarted);
  resume.transfer_id[0] ^= 1;
  auto replayed = answer_to(request(resume, 1, nonce));
  EXPECT_EQ(rejection_of(replayed), Code::ReplayRejected);
  EXPECT_EQ(replayed.message.boot_nonce, nonce);
}

TEST_F(ManagementHost, ReplaysAndStaleNoncesAreRefusedWithTheCurrentNonce) {
  start();
  const auto first = open_session(b32(0x41));
  auto resume = [&](std::uint64_t sequence, std::optional<rs::Bytes32> nonce, std::uint8_t salt = 0) {
    rs::ResumeUpdate r;
    r.transfer_id = b32(salt);
    return request(r, sequence, nonce);
  };
  // Nothing to resume on this build: Restarted.
  EXPECT_EQ(rejection_of(answer_to(resume(7, first))), Code::Restarted);
  EXPECT_EQ(rejection_of(answer_to(resume(5, first))), Code::ReplayRejected);
  EXPECT_EQ(rejection_of(answer_to(resume(7, first, 1))), Code::ReplayRejected);  // same sequence, other body

  // A new session: the old nonce is stale, and the refusal names the new one.
  const auto second = open_session(b32(0x42));
  EXPECT_NE(second, first);
  auto stale = answer_to(resume(8, first));
  EXPECT_EQ(rejection_of(stale), Code::StaleBoot);
  EXPECT_EQ(stale.message.boot_nonce, second);
}

TEST_F(ManagementHost, RequestsFromOthersGetNoAnswer) {
  start();
  Admin stranger;
  auto from_stranger = [&](const Key& transport, const Key& signer) {
    auto record = command(id(host), id(transport), rs::InfoRequest{});
    record.request_sequence = 0;
    record.boot_nonce.reset();
    auto body = rs::ManagementMessage::encode(record);
    return frame(*body, *signer);
  };
  // Correctly signed by a transport key that is no administrator's.
  deliver(from_stranger(stranger.transport, stranger.transport), stranger.text());
  expect_rejected_silently("management transport identity is not authorized");
  // Claims to be the administrator but is signed by another key.
  deliver(from_stranger(admin.transport, stranger.transport), admin.text());
  expect_rejected_silently("management transport identity is not authorized");
  // The administrator's own frame relayed by someone else.
  deliver(request(rs::InfoRequest{}, 0, std::nullopt).frame, stranger.text());
  expect_rejected_silently("management transport identity is not authorized");
  // The administrator's administrator key as signer (not its transport key).
  deliver(from_stranger(admin.transport, admin.signing), admin.text());
  expect_rejected_silently("management transport identity is not authorized");
  // For another host.
  auto record = command(id(stranger.signing), id(admin.transport), rs::InfoRequest{});
  record.request_sequence = 0;
  record.boot_nonce.reset();
  deliver(frame(*rs::ManagementMessage::encode(record), *admin.transport), admin.text());
  expect_rejected_silently("management record targets another host");
  // A sender text that is no key, a flipped signature, bytes cut short.
  deliver(request(rs::InfoRequest{}, 0, std::nullopt).frame, "not-a-key");
  expect_rejected_silently("management record uses an invalid identity");
  {
    auto record = command(id(host), id(admin.transport), rs::InfoRequest{});
    auto body = *rs::ManagementMessage::encode(record);
    auto signature = asym::sign(*stranger.transport, common::Blake3::hash(body));
    deliver(frame(body, admin.transport->identity().as_span(), signature), admin.text());
    expect_rejected_silently("management record has an invalid signature");
  }
  auto cut = request(rs::InfoRequest{}, 0, std::nullopt).frame;
  cut.resize(cut.size() / 2);
  deliver(cut, admin.text());
  expect_rejected_silently("management record is malformed");
  deliver(Bytes(70'000, 0), admin.text());
  expect_rejected_silently("management record exceeds its encoded limit");
  // A transport without a session.
  deliver(request(rs::InfoRequest{}, 1, b32(9)));
  expect_rejected_silently("management request boot nonce is stale");
}

TEST_F(ManagementHost, BeginUpdateRunsEveryManifestCheckThenIsUnsupported) {
  auto c = context();
  c.release_version = "1.2.9";  // what the manifests start from
  Admin other;
  c.administrators.push_back(other.entry());
  start(std::move(c));
  const auto nonce = open_session();
  std::uint64_t sequence = 1;
  auto begin = [&](Bytes manifest_frame) {
    return answer_to(request(rs::BeginUpdate{std::move(manifest_frame)}, sequence++, nonce));
  };
  const auto m = manifest(id(admin.signing));
  EXPECT_EQ(rejection_of(begin(signed_manifest(m, nonce))), Code::UnsupportedPlatform);
  EXPECT_EQ(rejection_of(begin(signed_manifest(m, b32(3)))), Code::StaleBoot);
  auto from_elsewhere = m;
  from_elsewhere.expected_version = {1, 2, 8};
  EXPECT_EQ(rejection_of(begin(signed_manifest(from_elsewhere, nonce))), Code::VersionConflict);
  auto no_newer = m;
  no_newer.expected_version = {1, 0, 0};
  no_newer.desired_version = {1, 2, 9};
  EXPECT_EQ(rejection_of(begin(signed_manifest(no_newer, nonce))), Code::DowngradeRejected);
  // Signed by another administrator's signing key: a key of the configuration, but not paired
  // with this sender's transport.
  EXPECT_EQ(rejection_of(begin(signed_manifest(manifest(id(other.signing)), nonce, other.signing))),
            Code::UnauthorizedSigner);
  // Every transfer command finds no transfer.
  rs::ArtifactChunk chunk{.data = {1}};
  chunk.chunk_blake3 = common::Blake3::hash(chunk.data);
  for (rs::ManagementPayload p : {rs::ManagementPayload(rs::ResumeUpdate{}), rs::ManagementPayload(chunk),
                                  rs::ManagementPayload(rs::CommitUpdate{}), rs::ManagementPayload(rs::AbortUpdate{})}) {
    EXPECT_EQ(rejection_of(answer_to(request(p, sequence++, nonce))), Code::Restarted);
  }
  // Answers sent to the host are no requests.
  for (rs::ManagementPayload p : {rs::ManagementPayload(rs::HostInfo{}), rs::ManagementPayload(rs::UpdateAck{}),
                                  rs::ManagementPayload(rs::Reject{})}) {
    EXPECT_EQ(rejection_of(answer_to(request(p, sequence++, nonce))), Code::Malformed);
  }
}

TEST_F(ManagementHost, AFailedOrStalledSendIsLoggedAndTheTaskGoesOn) {
  auto c = context();
  c.send_deadline = 300ms;
  int calls = 0;
  send_behaviour = [&]() -> boost::asio::awaitable<common::Result<void, mesh_vpn::VpnError>> {
    ++calls;
    if (calls == 1) co_return std::unexpected(mesh_vpn::VpnError::mesh("VPN send cancelled"));
    if (calls == 2) {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(boost::asio::use_awaitable);
    }
    co_return common::Result<void, mesh_vpn::VpnError>{};
  };
  start(std::move(c));
  auto info = request(rs::InfoRequest{}, 0, std::nullopt);
  deliver(info);
  EXPECT_TRUE(wait_for_log("management response failed",
                           "management transport is unavailable: " + mesh_vpn::VpnError::mesh("VPN send cancelled").text()));
  deliver(info);
  EXPECT_TRUE(wait_for_log("management response deadline elapsed", "deadline has elapsed"));
  deliver(info);  // the cached answer, sent this time
  EXPECT_TRUE(next_sent());
}

TEST_F(ManagementHost, StartsByRemovingStagingFilesAndEndsWithItsRun) {
  support::write_file(dir.path() / "update.gz", "old");
  support::write_file(dir.path() / "ostrevane-host.candidate", "old");
  start();
  open_session();
  EXPECT_FALSE(fs::exists(dir.path() / "update.gz") || fs::exists(dir.path() / "ostrevane-host.candidate"));
  token.cancel();
  EXPECT_TRUE(ended());
}

TEST_F(ManagementHost, EndsWhenItsLaneClosesOrItsStagingCannotBeCleaned) {
  start();
  close_lane();
  auto closed = ended();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().detail(), "management receiver closed");
}

TEST_F(ManagementHost, StagingThatCannotBeCleanedEndsTheTask) {
  fs::create_directories(dir.path() / "update.gz" / "inside");
  start();
  auto ended_with = ended();
  ASSERT_FALSE(ended_with);
  EXPECT_EQ(ended_with.error().detail(), "VPN management failure: StorageFailure");
}

// A root updater that waits for this host's health receipt gets it before any request is served.
TEST_F(ManagementHost, WritesTheHealthReceiptTheRootUpdaterWaitsFor) {
  auto c = context();
  fs::create_directory(dir.path() / "inbox");
  support::write_file(dir.path() / "exe", "the running executable");
  c.executable = dir.path() / "exe";
  c.updater = mgmt::UpdaterProfile{
      .read_status = [] {
        return common::Result<rs::UpdateLifecycleRecord, common::IoError>(
            rs::RootStatus{.generation = 4, .state = 3, .transfer_id = b32(0x10), .health_nonce = b32(0x77)});
      },
      .inbox = dir.path() / "inbox"};
  start(std::move(c));
  open_session();
  auto bytes = support::read_file(dir.path() / "inbox" / mgmt::updater_ipc::kHealthFile);
  auto record = rs::UpdateLifecycleMessage::decode(bytes);
  ASSERT_TRUE(record);
  auto* receipt = std::get_if<rs::SignedHostHealthReceipt>(&*record);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->receipt.host_identity, id(host));
  EXPECT_EQ(receipt->receipt.transfer_id, b32(0x10));
  EXPECT_EQ(receipt->receipt.health_nonce, b32(0x77));
  EXPECT_EQ(receipt->receipt.executable_blake3, common::Blake3::hash(support::read_file(dir.path() / "exe")));
  EXPECT_EQ(receipt->receipt.release_version, (rs::ReleaseVersion{0, 2, 31}));
  EXPECT_TRUE(asym::signature_is_valid(host->identity(), common::Blake3::hash(receipt->body), receipt->signature));
}

TEST_F(ManagementHost, AHealthReceiptThatCannotBeWrittenEndsTheTask) {
  auto c = context();
  support::write_file(dir.path() / "exe", "x");
  c.executable = dir.path() / "exe";
  c.updater = mgmt::UpdaterProfile{
      .read_status = [] {
        return common::Result<rs::UpdateLifecycleRecord, common::IoError>(
            rs::RootStatus{.generation = 4, .state = 3, .transfer_id = b32(0x10), .health_nonce = b32(0x77)});
      },
      .inbox = dir.path() / "no-inbox"};
  start(std::move(c));
  auto ended_with = ended();
  ASSERT_FALSE(ended_with);
  EXPECT_EQ(ended_with.error().kind(), mesh_vpn::VpnError::Kind::Io);
}

}  // namespace management_host_test

namespace management_host_test {

TEST(ManagementContext, FilledFromTheConfiguredSection) {
  Harness h;
  mesh_vpn::config::VpnHostManagementConfig config{
      .host_identity = asym::encode_identity(h.host->identity()),
      .administrators = {{.signing_identity = asym::encode_identity(h.admin.signing->identity()),
                          .transport_identity = h.admin.text()}}};
  auto context = mgmt::context_for(config, h.host);
  ASSERT_TRUE(context) << context.error().text();
  ASSERT_EQ(context->administrators.size(), 1u);
  EXPECT_EQ(context->administrators[0].signing, id(h.admin.signing));
  EXPECT_EQ(context->administrators[0].transport, id(h.admin.transport));
  EXPECT_FALSE(context->updater);  // this build's answers unless a caller sets a profile

  // A section naming another host key is refused.
  config.host_identity = h.admin.text();
  auto refused = mgmt::context_for(config, h.host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), mesh_vpn::VpnError::Kind::Config);
}

}  // namespace management_host_test
