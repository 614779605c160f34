#include "mesh_vpn/management/host.h"

#include <algorithm>
#include <variant>

#include "common/blake3.h"
#include "common/log.h"
#include "common/random.h"
#include "common/rt/deadline.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/management/blocking.h"
#include "mesh_vpn/config/app_config.h"

namespace mesh_vpn::management {
namespace {

namespace asio = boost::asio;
namespace asym = relay_lib::crypto::asymmetric;
using Kind = rs::ManagementError::Kind;

std::unexpected<rs::ManagementError> fail(Kind kind) { return std::unexpected(rs::ManagementError(kind)); }

VpnError failure(ManagementRejection code) { return VpnError::state(fmt::format("VPN management failure: {}", code)); }

rs::Bytes32 host_identity(const Context& context) { return context.host_key->identity().bytes(); }

// The conditions a command must meet beyond its own signature: for this host, in the command
// domain, sent and signed by its own transport identity.
common::Result<void, rs::ManagementError> check_command(const Context& context, const rs::SignedManagementRecord& record,
                                                       const rs::Bytes32& sender) {
  const auto& m = record.message;
  if (m.domain != rs::ManagementDomain::Command) return fail(Kind::InvalidDomain);
  if (m.host_identity != host_identity(context)) return fail(Kind::WrongTarget);
  if (m.transport_identity != sender || record.signer_identity != sender) return fail(Kind::UnauthorizedTransport);
  return {};
}

bool is_administrator_transport(const Context& context, const rs::Bytes32& key) {
  return std::ranges::any_of(context.administrators, [&](const auto& admin) { return admin.transport == key; });
}

}  // namespace

common::Result<rs::UpdateLifecycleRecord, common::IoError> updater_unavailable() {
  return std::unexpected(common::IoError(ENOTSUP, "VPN updater requires Linux"));
}

common::Result<Context, VpnError> context_for(const config::VpnHostManagementConfig& config,
                                             std::shared_ptr<const asym::LocalSigningKey> host_key) {
  std::vector<relay_lib::management::AdministratorTexts> texts;
  for (const auto& admin : config.administrators) texts.push_back({admin.signing_identity, admin.transport_identity});
  auto checked = relay_lib::management::check_host_identity({.host_identity = config.host_identity, .administrators = texts},
                                                            host_key->identity().bytes());
  if (!checked) return std::unexpected(VpnError::config("VPN management configuration is invalid: " + checked.error()));
  Context context;
  context.host_key = std::move(host_key);
  context.administrators = std::move(checked->administrators);
  return context;
}

common::Result<asym::IdentityKey, rs::ManagementError> parse_identity_key(const rs::Bytes32& bytes) {
  auto key = asym::verifying_key_from_bytes(bytes);
  if (!key) return fail(Kind::InvalidIdentity);
  return *key;
}

common::Result<std::string, rs::ManagementError> identity_text(const rs::Bytes32& bytes) {
  auto key = parse_identity_key(bytes);
  if (!key) return std::unexpected(key.error());
  return asym::encode_identity(*key);
}

namespace receiver {

common::Result<Request, rs::ManagementError> check_message(const Context& context, const IncomingMessage& message) {
  auto sender_key = asym::parse_identity_bytes(message.sender);
  if (!sender_key || !asym::verifying_key_from_bytes(*sender_key)) return fail(Kind::InvalidIdentity);
  const rs::Bytes32 sender = *sender_key;
  if (!is_administrator_transport(context, sender)) return fail(Kind::UnauthorizedTransport);
  // Signature and signer binding; a BeginUpdate's manifest is decoded and bound to this command's
  // host and transport identity there, which the next checks tie to this host and the sender.
  auto record = rs::vpn_management::decode_signed(message.payload);
  if (!record) return std::unexpected(record.error());
  if (auto checked = check_command(context, *record, sender); !checked) return std::unexpected(checked.error());
  return Request{std::move(*record), sender};
}

}  // namespace receiver

common::Result<rs::SignedManagementRecord, rs::ManagementError> build_response(const Context& context,
                                                                              const rs::SignedManagementRecord& request,
                                                                              rs::ManagementPayload payload,
                                                                              const std::optional<rs::Bytes32>& boot_nonce) {
  const auto host = host_identity(context);
  if (auto key = parse_identity_key(host); !key) return std::unexpected(key.error());
  rs::ManagementRecord answer{.host_identity = host,
                              .transport_identity = host,
                              .request_id = request.message.request_id,
                              .payload = std::move(payload),
                              .request_sequence = request.message.request_sequence,
                              .boot_nonce = boot_nonce,
                              .domain = rs::ManagementDomain::Command};
  return rs::SignedManagementMessage::sign(answer, *context.host_key);
}

namespace {

// The checks of an answer against its request, then the send to the request's sender.
asio::awaitable<common::Result<void, rs::ManagementError>> send_response(const Context& context,
                                                                        const rs::SignedManagementRecord& answer,
                                                                        const Request& request) {
  const auto host = host_identity(context);
  if (auto key = parse_identity_key(host); !key) co_return std::unexpected(key.error());
  const auto& a = answer.message;
  if (a.domain != rs::ManagementDomain::Command) co_return fail(Kind::InvalidDomain);
  if (a.host_identity != host) co_return fail(Kind::WrongTarget);
  if (a.transport_identity != host || answer.signer_identity != host) co_return fail(Kind::UnauthorizedTransport);
  if (a.request_id != request.record.message.request_id ||
      a.request_sequence != request.record.message.request_sequence) {
    co_return fail(Kind::InvalidPayload);
  }
  auto peer = identity_text(request.sender);
  if (!peer) co_return std::unexpected(peer.error());
  auto sent = co_await context.send(std::move(*peer), answer.frame);
  if (!sent) co_return std::unexpected(rs::ManagementError::transport(sent.error().text()));
  co_return common::Result<void, rs::ManagementError>{};
}

asio::awaitable<void> send_logged(const Context& context, const rs::SignedManagementRecord& answer,
                                  const Request& request) {
  auto sent = co_await common::rt::with_deadline(send_response(context, answer, request), context.send_deadline);
  if (!sent) {
    common::log::warn(kTarget, "management response deadline elapsed", {{"error", "deadline has elapsed"}});
  } else if (!*sent) {
    common::log::warn(kTarget, "management response failed", {{"error", sent->error().text()}});
  }
}

void log_rejected(const rs::ManagementError& error) {
  common::log::warn(kTarget, "management request rejected", {{"error", error.text()}});
}
void log_rejected(const rs::Bytes32& sender, const rs::ManagementError& error) {
  auto text = identity_text(sender);
  common::log::warn(kTarget, "management request rejected",
                    {{"sender", text ? *text : std::string()}, {"error", error.text()}});
}

class Task {
 public:
  Task(Context context, ManagementLane lane, common::rt::CancellationToken token)
      : context_(std::move(context)), lane_(std::move(lane)), token_(std::move(token)), ledger_(context_.draw_nonce) {}

  asio::awaitable<common::Result<void, VpnError>> run() {
    if (auto started = co_await start(); !started) co_return started;
    for (;;) {
      auto event = co_await next_event();
      if (std::holds_alternative<Cancelled>(event)) co_return co_await end_on_cancel();
      if (std::holds_alternative<Closed>(event)) {
        if (token_.is_cancelled()) co_return co_await end_on_cancel();
        co_return std::unexpected(VpnError::state("management receiver closed"));
      }
      if (std::holds_alternative<DeadlinePassed>(event)) {
        if (auto ended = co_await end_on_deadline(); !ended) co_return ended;
        continue;
      }
      co_await serve(std::get<IncomingMessage>(event));
    }
  }

 private:
  struct Cancelled {};
  struct Closed {};
  struct DeadlinePassed {};
  using Event = std::variant<Cancelled, Closed, DeadlinePassed, IncomingMessage>;

  asio::awaitable<common::Result<void, ManagementRejection>> remove_staged() {
    auto removed = co_await on_pool(context_, [this] { return staging::remove_staged_files(context_.staging_directory); });
    if (!removed) co_return std::unexpected(ManagementRejection::StorageFailure);
    co_return *removed;
  }

  // Start-up: leftover staging files go, and a root updater waiting for this host's health
  // receipt gets it.
  asio::awaitable<common::Result<void, VpnError>> start() {
    if (auto removed = co_await remove_staged(); !removed) co_return std::unexpected(failure(removed.error()));
    auto status = co_await on_pool(context_, [this] {
      return context_.updater ? context_.updater->read_status() : updater_unavailable();
    });
    if (!status || !*status) co_return common::Result<void, VpnError>{};  // dropped: no updater to answer
    const auto* root = std::get_if<rs::RootStatus>(&**status);
    if (root == nullptr || root->state != 3 || !root->transfer_id || !root->health_nonce) {
      co_return common::Result<void, VpnError>{};
    }
    auto digest = co_await on_pool(context_, [this] {
      const auto& path = context_.executable;
      return path.empty() ? staging::hash_current_executable() : staging::hash_executable(path);
    });
    if (!digest) co_return std::unexpected(VpnError::state("background task failed"));
    if (!*digest) co_return std::unexpected(failure(digest->error()));
    auto version = rs::ReleaseVersion::parse(context_.release_version);
    if (!version) co_return std::unexpected(VpnError::state(version.error().text()));
    auto receipt = rs::SignedHostHealthReceipt::sign(*root->transfer_id, host_identity(context_), *root->health_nonce,
                                                     **digest, *version, *context_.host_key);
    if (!receipt) co_return std::unexpected(VpnError::state(receipt.error().text()));
    const auto inbox = context_.updater ? context_.updater->inbox : std::filesystem::path(std::string(updater_ipc::kInbox));
    const rs::UpdateLifecycleRecord record(std::move(*receipt));
    auto written = co_await on_pool(context_, [&inbox, &record] {
      return updater_ipc::write_record(inbox, updater_ipc::kHealthFile, record);
    });
    if (!written) co_return std::unexpected(VpnError::state("background task failed"));
    if (!*written) co_return std::unexpected(VpnError::io(written->error()));
    co_return common::Result<void, VpnError>{};
  }

  std::optional<std::chrono::system_clock::time_point> deadline() const {
    if (!state_.active) return std::nullopt;
    return std::min(state_.active->idle_deadline, state_.active->challenge_deadline);
  }

  // The first of cancellation, the transfer's deadline and a lane message. What is ready already
  // is looked at in an order whose start is drawn for every wait, so none starves the others.
  asio::awaitable<Event> next_event() {
    const auto until = deadline();
    std::uint8_t draw = 0;
    common::random::fill(std::span(&draw, 1));
    for (int i = 0; i < 3; ++i) {
      switch ((draw + i) % 3) {
        case 0:
          if (token_.is_cancelled()) co_return Cancelled{};
          break;
        case 1:
          if (until && context_.clock() >= *until) co_return DeadlinePassed{};
          break;
        default:
          if (auto message = lane_.try_receive()) co_return std::move(*message);
      }
    }
    if (!until) {
      auto received = co_await common::rt::until_cancelled(lane_.receive(), token_);
      if (!received) co_return Cancelled{};
      if (!*received) co_return Closed{};
      co_return std::move(**received);
    }
    auto left = std::max(std::chrono::system_clock::duration::zero(), *until - context_.clock());
    auto received = co_await common::rt::with_deadline(common::rt::until_cancelled(lane_.receive(), token_),
                                                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    if (!received) co_return DeadlinePassed{};
    if (!*received) co_return Cancelled{};
    if (!**received) co_return Closed{};
    co_return std::move(***received);
  }

  asio::awaitable<common::Result<void, VpnError>> end_on_cancel() {
    auto transfer = std::exchange(state_.active, std::nullopt);
    if (transfer && transfer->state != TransferState::Applying) {
      transfer->package.reset();
      if (auto removed = co_await remove_staged(); !removed) co_return std::unexpected(failure(removed.error()));
    }
    co_return common::Result<void, VpnError>{};
  }

  asio::awaitable<common::Result<void, VpnError>> end_on_deadline() {
    auto transfer = std::exchange(state_.active, std::nullopt);
    if (!transfer) co_return common::Result<void, VpnError>{};
    transfer->package.reset();
    if (auto removed = co_await remove_staged(); !removed) co_return std::unexpected(failure(removed.error()));
    state_.last_terminal = {.state = TransferState::Failed,
                            .transfer_id = transfer->manifest.transfer_id,
                            .rejection = ManagementRejection::TimedOut};
    co_return common::Result<void, VpnError>{};
  }

  asio::awaitable<void> answer(const Request& request, const rs::ManagementPayload& payload,
                               const std::optional<rs::Bytes32>& nonce) {
    auto built = build_response(context_, request.record, payload, nonce);
    if (!built) {
      log_rejected(request.sender, built.error());
      co_return;
    }
    co_await send_logged(context_, *built, request);
  }

  asio::awaitable<void> serve(const IncomingMessage& message) {
    auto checked = receiver::check_message(context_, message);
    if (!checked) {
      log_rejected(checked.error());
      co_return;
    }
    const Request& request = *checked;
    if (auto bound = check_command(context_, request.record, request.sender); !bound) {
      log_rejected(request.sender, bound.error());
      co_return;
    }
    if (!is_administrator_transport(context_, request.sender)) {
      log_rejected(request.sender, rs::ManagementError(Kind::UnauthorizedTransport));
      co_return;
    }
    auto verdict = ledger_.admit(request.record);
    if (!verdict) {
      // A session that knows its nonce is told why; anyone else gets nothing.
      if (auto nonce = ledger_.current_boot_nonce(request.sender)) {
        rs::ManagementPayload reject = rs::Reject{rs::management::rejection_for_error(verdict.error())};
        co_await answer(request, reject, nonce);
      } else {
        log_rejected(request.sender, verdict.error());
      }
      co_return;
    }
    if (auto* repeat = std::get_if<ManagementRequestLedger::Repeat>(&*verdict)) {
      auto cached = rs::vpn_management::decode_signed(repeat->response);
      if (!cached) {
        log_rejected(request.sender, cached.error());
        co_return;
      }
      co_await send_logged(context_, *cached, request);
      co_return;
    }
    const auto nonce = std::get<ManagementRequestLedger::Fresh>(*verdict).boot_nonce;
    auto handled = co_await host::handle_request(context_, state_, request, nonce);
    rs::ManagementPayload payload = handled ? std::move(*handled) : rs::ManagementPayload(rs::Reject{handled.error()});
    auto built = build_response(context_, request.record, std::move(payload), nonce);
    if (!built) {
      log_rejected(request.sender, built.error());
      co_return;
    }
    if (auto recorded = ledger_.record_response(request.record, built->frame); !recorded) {
      log_rejected(request.sender, recorded.error());
      co_return;
    }
    co_await send_logged(context_, *built, request);
  }

  Context context_;
  ManagementLane lane_;
  common::rt::CancellationToken token_;
  ManagementRequestLedger ledger_;
  UpdateState state_;
};

}  // namespace

namespace host {

asio::awaitable<common::Result<void, VpnError>> run(Context context, ManagementLane lane, common::rt::CancellationToken token) {
  Task task(std::move(context), std::move(lane), std::move(token));
  co_return co_await task.run();
}

}  // namespace host

}  // namespace mesh_vpn::management
