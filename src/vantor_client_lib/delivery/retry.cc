/*
 * Walks the pending messages once and pushes each due one through sealing, routing and sending.
 * `run` picks and claims an entry, `attempt` turns it into an outcome code, and
 * `prepare_message_block` builds the sealed block that `attempt` sends. The pass works on copies,
 * so no table lock is held while a send is awaited, and the table may change under it. That is why
 * an entry is claimed afresh just before its attempt and its result is reported with the claimed
 * copy.
 */
#include "vantor_client_lib/delivery/retry.h"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/uuid.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/application_payload.h"
#include "vantor_client_lib/chat.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"
#include "vantor_client_lib/vocabulary.h"

namespace vantor_client_lib::delivery::retry {

namespace asio = boost::asio;
namespace routing = network::routing;

common::Result<routing::RoutedBlock, std::string> prepare_message_block(
    network::DeliveryTables& manager, const std::string& key, const pending::PendingDelivery& record,
    const std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>& signing) {
  auto recipient = relay_lib::crypto::asymmetric::parse_verifying_key(record.target);
  if (!recipient) return std::unexpected(std::string("Failed to parse target public key for encryption"));
  // The table key is the message id, so each retry carries the same id, while the timestamp is
  // taken anew for each attempt.
  const chat::ChatMessage message{.id = key, .sender = record.local_identity, .body = record.payload, .timestamp = chat::now()};
  const std::vector<std::uint8_t> encoded = chat::chat_message_to_bytes(message);
  std::optional<std::string> token;
  // The token travels as UUID text. The string is held in a local because the encoder is given
  // only a view of it.
  if (record.receipt_token) token = common::uuid::to_string(*record.receipt_token);
  const auto table = relay_lib::schema::application_payload::encode_payload_messages(
      std::span<const std::uint8_t>(encoded), record.acknowledged, token ? std::optional<std::string_view>(*token) : std::nullopt);
  auto sealed = relay_lib::crypto::asymmetric::encrypt_to_recipient(*recipient, table);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The route is built after sealing because it needs the size of the sealed bytes, not of the
  // plain payload.
  auto circuit = network::peer_sessions::build_identity_route(manager, record.local_identity, record.target, sealed->size());
  if (!circuit) return std::unexpected(std::move(circuit.error()));
  return routing::prepare_routed(manager, record.local_identity, record.target, *sealed, signing, *circuit);
}

asio::awaitable<std::uint8_t> attempt(std::shared_ptr<network::NetworkManager> manager, std::string key,
                                      pending::PendingDelivery record) {
  auto& m = network::tables_of(*manager);
  // The checks up to the prepared delivery all end in kNotAttempted: nothing has been handed to
  // the send yet, so the entry only backs off and can be brought forward by `make_due_if_waiting`.
  if (record.acknowledged && !record.receipt_token) {
    m.emit_diagnostic("[SEND] acknowledged message lacks a receipt token");
    co_return pending::kNotAttempted;
  }
  auto signing = m.identity_signing_key(record.local_identity);
  if (!signing) co_return pending::kNotAttempted;
  if (!m.any_connected_relay()) co_return pending::kNotAttempted;

  auto block = prepare_message_block(m, key, record, signing);
  if (!block) {
    m.emit_diagnostic(fmt::format("[SEND] [{}] route build deferred: {}", short_id(key), block.error()));
    co_return pending::kNotAttempted;
  }
  // Copied out now because the block is moved into the send below, while the id is needed for the
  // tracking record too.
  const std::string circuit_id = block->prepared.circuit_id;
  auto preparing = routing::prepare_managed_delivery(manager, record.local_identity, signing, *block);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    m.emit_diagnostic(fmt::format("managed delivery preparation failed: {}", prepared.error()));
    co_return pending::kNotAttempted;
  }

  // One instant serves both the tracking record and the withdrawal after a failed send, so both
  // name the same attempt.
  const common::Instant sent_at = m.now();
  // Tracking comes before the send because an acknowledgement can arrive while the send is still
  // being awaited; recorded afterwards, it could come too late to be matched. `claim` has already
  // raised the count, so the first try arrives with attempts 1 and is marked as a first attempt,
  // the second with 2 is not.
  if (record.receipt_token) {
    relay_lib::circuit::attempt_ledger::AttemptRecord tracked{.circuit_key = circuit_id,
                                                               .local_identity = record.local_identity,
                                                               .target = record.target,
                                                               .message_key = key,
                                                               .first_queued = record.first_queued,
                                                               .sent_at = sent_at,
                                                               .first_attempt = record.attempts < 2};
    // A refused tracking does not hold the message back: its acknowledgement or its expiry
    // settles it then.
    if (auto refused = m.attempt_ledger.track(*record.receipt_token, std::move(tracked)); !refused)
      m.emit_diagnostic(fmt::format("[{}] ACK tracking refused: {}", m.instance_id, refused.error().text()));
  }
  auto sending = routing::send_managed_delivery(manager, circuit_id, std::move(*block), std::move(*prepared),
                                                record.local_identity);
  const bool sent = co_await std::move(sending);
  if (sent) co_return pending::kSent;
  // Without this, the ledger would go on tracking an attempt whose send failed. The withdrawal's
  // own result does not change the outcome.
  if (record.receipt_token) (void)m.attempt_ledger.withdraw(*record.receipt_token, sent_at);
  co_return pending::kSendFailed;
}

asio::awaitable<void> run(std::shared_ptr<network::NetworkManager> manager) {
  auto& m = network::tables_of(*manager);
  // Read once for the whole pass. A message due 3 s after the start is left for a later pass, even
  // if the sends before it take 5 s.
  const common::Instant now = m.now();
  for (auto& [key, record] : m.pending_deliveries.snapshot()) {
    // Tested before `in_progress`, so a message past its lifetime is expired even when the
    // snapshot shows an attempt under way.
    if (now.saturating_duration_since(record.first_queued) >= pending::kPendingLifetime) {
      network::expire_pending(m, key, record);
      continue;
    }
    // A cheap test on the copy, which may be stale by now. `claim` repeats it under the lock, and
    // an entry removed, taken or postponed since the snapshot comes back empty and is skipped.
    if (record.in_progress || (record.next_attempt && *record.next_attempt > now)) continue;
    auto claimed = m.pending_deliveries.claim(key, now);
    if (!claimed) continue;
    // `attempt` consumes the claimed record, so a copy is kept for reporting the outcome. It is
    // taken from the claim rather than from the snapshot because the entry may have been replaced
    // in between, with another stamp.
    const pending::PendingDelivery started = *claimed;
    auto attempting = attempt(manager, key, std::move(*claimed));
    const std::uint8_t outcome = co_await std::move(attempting);
    (void)network::finish_retry_attempt(m, key, started, outcome);
  }
}

}  // namespace vantor_client_lib::delivery::retry
