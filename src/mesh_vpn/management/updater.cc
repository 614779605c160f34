// The self-updater's request handler: the transfer state machine of a managed update.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <variant>

#include "common/blake3.h"
#include "common/result.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/management/blocking.h"
#include "mesh_vpn/management/host.h"
#include "platform/private_file.h"

namespace mesh_vpn::management {
namespace {

namespace asio = boost::asio;
using Code = ManagementRejection;
using Clock = std::chrono::system_clock;

constexpr auto kIdleTime = std::chrono::seconds(300);
constexpr auto kCommittedTime = std::chrono::seconds(600);
constexpr std::uint32_t kMaxChallengeSeconds = 600;

std::unexpected<Code> fail(Code code) { return std::unexpected(code); }

// A job's code, with StorageFailure for a job the pool dropped.
template <typename T>
common::Result<T, Code> flatten(std::optional<common::Result<T, Code>> done) {
  if (!done) return fail(Code::StorageFailure);
  return std::move(*done);
}

rs::UpdateAck ack(const UpdateState::Transfer& t) {
  return {.transfer_id = t.manifest.transfer_id,
          .manifest_digest = t.manifest_digest,
          .next_sequence = t.next_sequence,
          .received_bytes = t.received_bytes,
          .state = t.state,
          .rejection = Code::None};
}

class Handler {
 public:
  Handler(const Context& context, UpdateState& state, const Request& request, const rs::Bytes32& nonce)
      : context_(context), state_(state), request_(request), nonce_(nonce) {}

  asio::awaitable<Answer> handle() {
    const auto& payload = request_.record.message.payload;
    if (std::holds_alternative<rs::InfoRequest>(payload)) co_return co_await host_info();
    if (const auto* begin = std::get_if<rs::BeginUpdate>(&payload)) co_return co_await open(*begin);
    if (const auto* resume = std::get_if<rs::ResumeUpdate>(&payload)) {
      auto found = find_transfer(resume->transfer_id, resume->manifest_digest);
      if (!found) co_return fail(found.error());
      co_return ack(**found);
    }
    if (const auto* chunk = std::get_if<rs::ArtifactChunk>(&payload)) co_return co_await accept(*chunk);
    if (const auto* commit = std::get_if<rs::CommitUpdate>(&payload)) co_return co_await commit_transfer(*commit);
    if (const auto* abort = std::get_if<rs::AbortUpdate>(&payload)) co_return co_await abort_transfer(*abort);
    co_return fail(Code::Malformed);  // an answer's payload sent to the host
  }

 private:
  Clock::time_point now() const { return context_.clock(); }

  asio::awaitable<common::Result<rs::UpdateLifecycleRecord, common::IoError>> read_status() {
    auto done = co_await on_pool(context_, [this] { return context_.updater->read_status(); });
    if (!done) co_return std::unexpected(common::IoError(EIO, "background task failed"));
    co_return std::move(*done);
  }

  asio::awaitable<common::Result<void, Code>> remove_staged() {
    co_return flatten(co_await on_pool(context_, [this] { return staging::remove_staged_files(context_.staging_directory); }));
  }

  common::Result<UpdateState::Transfer*, Code> find_transfer(const rs::Bytes32& transfer_id,
                                                            const rs::Bytes32& manifest_digest) {
    if (!state_.active) return fail(Code::Restarted);
    auto& t = *state_.active;
    if (request_.sender != t.owner) return fail(Code::UnauthorizedTransport);
    if (transfer_id != t.manifest.transfer_id) return fail(Code::TransferUnknown);
    if (manifest_digest != t.manifest_digest) return fail(Code::ManifestConflict);
    if (!(now() < t.challenge_deadline) || !(now() < t.idle_deadline)) return fail(Code::ChallengeExpired);
    return &t;
  }

  asio::awaitable<Answer> host_info() {
    if (!context_.updater) co_return fail(Code::UnsupportedPlatform);
    auto version = rs::ReleaseVersion::parse(context_.release_version);
    if (!version) co_return fail(Code::Malformed);
    rs::HostInfo info{.release_version = *version, .platform = context_.updater->platform, .management_version = 1};
    auto read = co_await read_status();
    const rs::RootStatus* status = read ? std::get_if<rs::RootStatus>(&*read) : nullptr;
    if (status != nullptr) {
      info.helper_available = true;
      info.helper_generation = status->generation;
      if (status->challenge && status->challenge_remaining_seconds > 0) {
        info.apply_challenge = status->challenge;
        info.challenge_remaining_seconds = status->challenge_remaining_seconds;
      }
      if (status->state >= 4) {  // the root updater reports an apply that ended
        const auto shown = transfer_state_of_root(status->state);
        auto& active = state_.active;
        if (active && active->state == TransferState::Applying && status->transfer_id == active->manifest.transfer_id) {
          auto ended = std::exchange(active, std::nullopt);
          ended->package.reset();
          if (auto removed = co_await remove_staged(); !removed) co_return fail(removed.error());
          state_.last_terminal = {.state = shown, .transfer_id = ended->manifest.transfer_id, .rejection = status->rejection};
        } else if (state_.last_terminal.state == kNoState) {
          state_.last_terminal = {.state = status->transfer_id ? shown : kNoState,
                                  .transfer_id = status->transfer_id.value_or(rs::Bytes32{}),
                                  .rejection = status->rejection};
        }
      }
    }
    info.update_state = state_.active ? state_.active->state
                                      : (status != nullptr ? transfer_state_of_root(status->state) : TransferState::NoTransfer);
    const auto& last = state_.last_terminal;
    if (last.state != kNoState) {
      info.last_terminal = rs::TerminalTransfer{.transfer_id = last.transfer_id, .state = last.state, .rejection = last.rejection};
    }
    co_return info;
  }

  asio::awaitable<Answer> open(const rs::BeginUpdate& begin) {
    if (state_.active) co_return fail(Code::Busy);
    auto record = rs::vpn_management::decode_signed(begin.signed_manifest);
    if (!record) co_return fail(rs::management::rejection_for_error(record.error()));
    const auto& m = record->message;
    if (m.domain != rs::ManagementDomain::Manifest) co_return fail(Code::Malformed);
    if (m.host_identity != context_.host_key->identity().bytes()) co_return fail(Code::WrongTarget);
    if (m.transport_identity != request_.sender) co_return fail(Code::WrongTarget);
    const auto* manifest = std::get_if<rs::ArtifactManifest>(&m.payload);
    if (manifest == nullptr) co_return fail(Code::Malformed);
    if (manifest->admin_signing_identity != record->signer_identity) co_return fail(Code::UnauthorizedSigner);
    if (m.boot_nonce != nonce_) co_return fail(Code::StaleBoot);
    const bool paired = std::ranges::any_of(context_.administrators, [&](const auto& admin) {
      return admin.transport == request_.sender && admin.signing == manifest->admin_signing_identity;
    });
    if (!paired) co_return fail(Code::UnauthorizedSigner);
    // An update leads from this release to a newer one. Going no higher is refused first: were
    // it checked second, a manifest that starts from this release (and so, as its reader holds,
    // leads above it) could never reach that refusal.
    auto running = rs::ReleaseVersion::parse(context_.release_version);
    if (!running) co_return fail(Code::Malformed);
    if (!(manifest->desired_version > *running)) co_return fail(Code::DowngradeRejected);
    if (manifest->expected_version != *running) co_return fail(Code::VersionConflict);
    if (!context_.updater) co_return fail(Code::UnsupportedPlatform);

    auto read = co_await read_status();
    const rs::RootStatus* status = read ? std::get_if<rs::RootStatus>(&*read) : nullptr;
    if (status == nullptr || !status->challenge) co_return fail(Code::HelperUnavailable);
    if (status->generation != manifest->helper_generation || status->challenge_remaining_seconds == 0 ||
        *status->challenge != manifest->helper_challenge) {
      co_return fail(Code::ChallengeExpired);
    }
    const auto challenge_deadline =
        now() + std::chrono::seconds(std::min(status->challenge_remaining_seconds, kMaxChallengeSeconds));

    // Created new, never through a link; the staging directory's entry is then made durable.
    auto created = co_await on_pool(context_, [this]() -> common::Result<common::UniqueFd, Code> {
      const auto& dir = context_.staging_directory;
      const auto path = dir / staging::kPackageFile;
      common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return fail(Code::StorageFailure);
      if (!platform::private_file::sync_directory(dir)) return fail(Code::StorageFailure);
      return fd;
    });
    auto package = flatten(std::move(created));
    if (!package) co_return fail(package.error());

    state_.active.emplace(UpdateState::Transfer{.manifest_frame = begin.signed_manifest,
                                                .manifest_digest = common::Blake3::hash(record->body),
                                                .manifest = *manifest,
                                                .package = std::move(*package),
                                                .state = TransferState::Receiving,
                                                .idle_deadline = now() + kIdleTime,
                                                .challenge_deadline = challenge_deadline,
                                                .owner = request_.sender});
    co_return ack(*state_.active);
  }

  asio::awaitable<Answer> accept(const rs::ArtifactChunk& chunk) {
    auto found = find_transfer(chunk.transfer_id, chunk.manifest_digest);
    if (!found) co_return fail(found.error());
    auto& t = **found;
    auto done = co_await store(t, chunk);
    if (!done) {
      const auto code = done.error();
      if (code == Code::ArtifactHashMismatch || code == Code::CompressionInvalid || code == Code::StorageFailure ||
          code == Code::SelfTestFailed) {
        t.state = TransferState::Failed;
      }
      co_return fail(code);
    }
    t.idle_deadline = now() + kIdleTime;
    if (t.complete) t.state = TransferState::Staged;
    co_return ack(t);
  }

  asio::awaitable<common::Result<void, Code>> store(UpdateState::Transfer& t, const rs::ArtifactChunk& chunk) {
    if (t.state != TransferState::Receiving && t.state != TransferState::Staged) co_return fail(Code::Busy);
    if (chunk.sequence > t.next_sequence) co_return fail(Code::OutOfOrder);
    if (chunk.offset != std::uint64_t{chunk.sequence} * t.manifest.chunk_size) co_return fail(Code::InvalidOffset);
    if (common::Blake3::hash(chunk.data) != chunk.chunk_blake3) co_return fail(Code::ChunkHashMismatch);
    if (!rs::manifest::check_chunk(t.manifest, chunk.sequence, chunk.offset, chunk.data, chunk.chunk_blake3)) {
      co_return fail(Code::SizeMismatch);
    }
    if (chunk.sequence < t.next_sequence) co_return common::Result<void, Code>{};  // written before
    if (t.complete) co_return fail(Code::OutOfOrder);

    auto written = co_await on_pool(context_, [fd = t.package.get(), &chunk] { return platform::private_file::write_all(fd, chunk.data); });
    if (!written || !*written) co_return fail(Code::StorageFailure);
    if (t.received_bytes > UINT64_MAX - chunk.data.size()) co_return fail(Code::SizeMismatch);
    t.received_bytes += chunk.data.size();
    if (t.next_sequence == UINT32_MAX) co_return fail(Code::OutOfOrder);
    t.next_sequence += 1;
    if (t.received_bytes != t.manifest.compressed_size) co_return common::Result<void, Code>{};

    auto synced = co_await on_pool(context_, [fd = t.package.get()] { return ::fsync(fd) == 0; });
    if (!synced || !*synced) co_return fail(Code::StorageFailure);
    auto expanded = flatten(co_await on_pool(context_, [this, &t] {
      const auto& dir = context_.staging_directory;
      return staging::expand_package(dir / staging::kPackageFile, dir / staging::kCandidateFile, t.manifest);
    }));
    if (!expanded) co_return co_await fail_candidate(t, expanded.error());
    auto tested = co_await on_pool(context_, [this] {
      const auto& profile = *context_.updater;
      return staging::run_self_test(context_.staging_directory / staging::kCandidateFile, profile.platform,
                                    profile.self_test_limit);
    });
    if (!tested || !*tested || **tested != t.manifest.desired_version) {
      co_return co_await fail_candidate(t, Code::SelfTestFailed);
    }
    t.complete = true;
    co_return common::Result<void, Code>{};
  }

  // Every byte is in and the package did not give a candidate that passed its self-test,
  // whatever the code (a size beyond the manifest too): resending a chunk cannot mend that, so
  // the transfer fails, and what was written of the candidate goes at once rather than when the
  // transfer ends (the package stays until then). A removal that fails is left to that end.
  asio::awaitable<common::Result<void, Code>> fail_candidate(UpdateState::Transfer& t, Code code) {
    t.state = TransferState::Failed;
    (void)co_await on_pool(context_, [this] {
      return staging::remove_file(context_.staging_directory / staging::kCandidateFile);
    });
    co_return fail(code);
  }

  asio::awaitable<Answer> commit_transfer(const rs::CommitUpdate& commit) {
    auto found = find_transfer(commit.transfer_id, commit.manifest_digest);
    if (!found) co_return fail(found.error());
    auto& t = **found;
    if (t.state != TransferState::Staged) co_return fail(Code::Busy);
    auto written = co_await on_pool(context_, [this, &t] {
      return updater_ipc::write_record(context_.updater->inbox, updater_ipc::kRequestFile, rs::ApplyRequest{t.manifest_frame})
          .has_value();
    });
    if (!written || !*written) co_return fail(Code::StorageFailure);
    t.state = TransferState::Applying;
    t.idle_deadline = t.challenge_deadline = now() + kCommittedTime;
    co_return ack(t);
  }

  asio::awaitable<Answer> abort_transfer(const rs::AbortUpdate& abort) {
    auto found = find_transfer(abort.transfer_id, abort.manifest_digest);
    if (!found) co_return fail(found.error());
    if ((*found)->state == TransferState::Applying) co_return fail(Code::Busy);
    (*found)->state = TransferState::Aborted;
    auto answer = ack(**found);
    auto ended = std::exchange(state_.active, std::nullopt);
    ended->package.reset();
    if (auto removed = co_await remove_staged(); !removed) co_return fail(removed.error());
    state_.last_terminal = {.state = TransferState::Aborted, .transfer_id = ended->manifest.transfer_id, .rejection = Code::None};
    co_return answer;
  }

  const Context& context_;
  UpdateState& state_;
  const Request& request_;
  const rs::Bytes32& nonce_;
};

}  // namespace

TransferState transfer_state_of_root(std::uint8_t root_state) {
  static constexpr std::array<TransferState, 8> kShown = {
      TransferState::NoTransfer, TransferState::Staged, TransferState::Applying, TransferState{5},
      TransferState{6},          TransferState{7},      TransferState::Failed,   TransferState::NoTransfer};
  return root_state < kShown.size() ? kShown[root_state] : TransferState::NoTransfer;
}

namespace host {

asio::awaitable<Answer> handle_request(const Context& context, UpdateState& state, const Request& request,
                                       const rs::Bytes32& boot_nonce) {
  Handler handler(context, state, request, boot_nonce);
  co_return co_await handler.handle();
}

}  // namespace host

}  // namespace mesh_vpn::management
