// The remote-management request task of a VPN run: it verifies each signed request that the mesh
// engine delivers on its management lane (sender, frame, target, signer, nested manifest, replay
// and boot nonce), hands it to the self-updater and sends the host-signed answer back.
//
//   auto [lane_tx, lane_rx] = common::rt::bounded_channel<management::IncomingMessage>(64);
//   management::Context context{.host_key = key, .administrators = admins, .runtime = &rt, .send = mesh_send};
//   auto ended = co_await management::host::run(std::move(context), std::move(lane_rx), run_token);
//
// Without an updater profile the host gives this build's answers: information and update
// requests end as unsupported after their checks. The updater profile (a root updater beside the
// host, with its status read, inbox and self-test limit) runs the transfer engine.
//
// Include only in Asio users: the task and the send are coroutines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/version.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/management/request_ledger.h"
#include "mesh_vpn/management/staging.h"
#include "mesh_vpn/management/updater_ipc.h"
#include "relay_lib/management.h"
#include "relay_lib/schema/update_lifecycle.h"
#include "relay_lib/schema/vpn_management.h"

namespace common::rt {
class Runtime;
}
namespace mesh_vpn::config {
struct VpnHostManagementConfig;
}

namespace mesh_vpn::management {

namespace rs = relay_lib::schema;
using rs::ManagementRejection;

inline constexpr std::string_view kTarget = "mesh_vpn::management::host";

// One payload of the mesh engine's management lane: a `VLVM` frame and its sender's identity text.
struct IncomingMessage {
  std::vector<std::uint8_t> payload;
  std::string sender;
};
using ManagementLane = common::rt::Receiver<IncomingMessage>;
// Sends one VPN payload to a peer named by its identity text (the mesh engine's send).
using SendPayload =
    std::function<boost::asio::awaitable<common::Result<void, VpnError>>(std::string peer, std::vector<std::uint8_t> payload)>;
// Reads the root updater's lifecycle status (a blocking job).
using ReadStatus = std::function<common::Result<rs::UpdateLifecycleRecord, common::IoError>()>;

// A root updater beside the host: the transfer engine runs.
struct UpdaterProfile {
  ReadStatus read_status;
  std::filesystem::path inbox = std::string(updater_ipc::kInbox);
  // The time a candidate gets to answer its self-test.
  std::chrono::milliseconds self_test_limit = std::chrono::seconds(30);
  std::uint8_t platform = staging::kLinuxPlatform;
};

// The status read of a host without a root updater.
common::Result<rs::UpdateLifecycleRecord, common::IoError> updater_unavailable();

// What the request task is given when it is spawned.
struct Context {
  // Signs answers and health receipts; the host identity is its public key.
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> host_key;
  std::vector<relay_lib::management::Administrator> administrators;  // in configuration order
  std::filesystem::path staging_directory = std::string(staging::kStagingDirectory);
  std::optional<UpdaterProfile> updater;
  common::rt::Runtime* runtime = nullptr;  // its blocking pool runs the file work
  SendPayload send;
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  std::string release_version = std::string(common::version::release());  // reported in the health receipt
  std::filesystem::path executable;  // hashed for the health receipt; empty: the running executable
  std::chrono::steady_clock::duration send_deadline = std::chrono::seconds(10);
  // Draws boot nonces (the crypto random source when empty).
  std::function<rs::Bytes32()> draw_nonce;
};

// A context for the configured management section, signed with the host key: the section's host
// identity must be that key's and its administrators must read as distinct identity pairs
// (`Config` "VPN management configuration is invalid: ..." otherwise). The caller then sets the
// runtime, the send and, where a root updater runs beside the host, the updater profile.
common::Result<Context, VpnError> context_for(const config::VpnHostManagementConfig& config,
                                             std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> host_key);

// A request that passed the pre-checks, with the sender's transport key.
struct Request {
  rs::SignedManagementRecord record;
  rs::Bytes32 sender{};
};

using rs::TransferState;
// No transfer state but the mark of no terminal transfer recorded yet; never sent.
inline constexpr TransferState kNoState = TransferState{255};
// The root updater's state 0 to 7 as a transfer state.
TransferState transfer_state_of_root(std::uint8_t root_state);

// The self-updater's state: at most one transfer and the last one that ended.
struct UpdateState {
  struct Transfer {
    std::vector<std::uint8_t> manifest_frame;
    rs::Bytes32 manifest_digest{};
    rs::ArtifactManifest manifest;
    common::UniqueFd package;
    std::uint64_t received_bytes = 0;
    std::uint32_t next_sequence = 0;
    bool complete = false;
    TransferState state = TransferState::Receiving;
    std::chrono::system_clock::time_point idle_deadline{};
    std::chrono::system_clock::time_point challenge_deadline{};
    rs::Bytes32 owner{};
  };
  struct Terminal {
    TransferState state = kNoState;
    rs::Bytes32 transfer_id{};
    ManagementRejection rejection = ManagementRejection::None;
  };
  std::optional<Transfer> active;
  Terminal last_terminal;
};

using Answer = common::Result<rs::ManagementPayload, ManagementRejection>;

namespace host {

// The task: success when the run's token is cancelled, else a `State` error ("VPN management
// failure: StorageFailure", "management receiver closed", a ManagementError text) or an `Io` error
// (the health receipt could not be written).
boost::asio::awaitable<common::Result<void, VpnError>> run(Context context, ManagementLane lane,
                                                          common::rt::CancellationToken token);

// The self-updater's answer to a verified request; never fails otherwise.
boost::asio::awaitable<Answer> handle_request(const Context& context, UpdateState& state, const Request& request,
                                              const rs::Bytes32& boot_nonce);

}  // namespace host

namespace receiver {
// The pre-checks of a lane message: the sender is an administrator's transport identity, the
// frame verifies, is a command for this host, and is sent and signed by its own transport
// identity; a BeginUpdate's manifest is bound to this host and sender.
common::Result<Request, rs::ManagementError> check_message(const Context& context, const IncomingMessage& message);
}  // namespace receiver

// The signed answer to `request`: the host's identity as sender and target, the request's
// identifier and sequence, the given boot nonce.
common::Result<rs::SignedManagementRecord, rs::ManagementError> build_response(const Context& context,
                                                                              const rs::SignedManagementRecord& request,
                                                                              rs::ManagementPayload payload,
                                                                              const std::optional<rs::Bytes32>& boot_nonce);

// 32 bytes that are an Ed25519 key (InvalidIdentity otherwise), and their identity text.
common::Result<relay_lib::crypto::asymmetric::IdentityKey, rs::ManagementError> parse_identity_key(const rs::Bytes32& bytes);
common::Result<std::string, rs::ManagementError> identity_text(const rs::Bytes32& bytes);

}  // namespace mesh_vpn::management
