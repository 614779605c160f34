#include "vantor_client_lib/delivery/inbound.h"

#include <optional>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "common/uuid.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/application_payload.h"
#include "vantor_client_lib/chat.h"
#include "vantor_client_lib/network/application_messages.h"
#include "vantor_client_lib/network/dedup_ledger.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/notify.h"
#include "vantor_client_lib/vocabulary.h"

namespace vantor_client_lib::delivery::inbound {
namespace {

namespace application_payload = relay_lib::schema::application_payload;

// How one chat message ended, in the order of the report table.
enum class Outcome : std::uint8_t { Delivered, AlreadySeen, Reused, InFlight, NotPersisted, Saturated };

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string report(Outcome outcome, std::string_view id, std::string_view sender) {
  switch (outcome) {
    case Outcome::Delivered: return fmt::format("RX: ACK requested for msg {} from {}", id, sender);
    case Outcome::AlreadySeen: return fmt::format("RX DEDUP: already seen msg {} from {}", id, sender);
    case Outcome::Reused: return fmt::format("CHAT DROP: message ID {} reused with different content by {}", id, sender);
    case Outcome::InFlight:
      return fmt::format("RX DEDUP: msg {} from {} is still being delivered; not acknowledged", id, sender);
    case Outcome::NotPersisted:
      return fmt::format("RX HOLD: application did not persist msg {} from {}; awaiting redelivery", id, sender);
    case Outcome::Saturated:
      return fmt::format("RX HOLD: dedup ledger saturated; msg {} from {} left for redelivery", id, sender);
  }
  return {};
}

}  // namespace

boost::asio::awaitable<Persistence> handle_chat_message(std::shared_ptr<network::NetworkManager> manager,
                                                        std::shared_ptr<network::AckQueue> acks, ChatInput input) {
  auto& m = network::tables_of(*manager);
  const std::string from = short_shown(input.sender);
  if (m.config.profile == EngineProfile::LiveOnly) {
    m.emit_diagnostic(live_only_chat_drop(input.sender));
    co_return Persistence::NotPersisted;
  }
  auto key = input.target.empty() ? nullptr : m.identity_signing_key(input.target);
  if (!key) {
    m.emit_diagnostic(fmt::format("CHAT DROP: no decrypt key for target={} from={}", short_shown(input.target), from));
    co_return Persistence::NotPersisted;
  }
  auto plaintext = relay_lib::crypto::asymmetric::decrypt_from_sender(*key, input.ciphertext);
  if (!plaintext) {
    m.emit_diagnostic(fmt::format("CHAT DROP: E2E decrypt failed for target={} from={} len={}: {}",
                                  short_shown(input.target), from, input.ciphertext.size(), plaintext.error()));
    co_return Persistence::Persisted;
  }
  auto payload = application_payload::verify_ack_table(*plaintext);
  if (!payload) {
    m.emit_diagnostic(fmt::format("CHAT DROP: MessagePayload parse failed from={}: {}", from, payload.error().text()));
    co_return Persistence::Persisted;
  }
  if (!payload->msg) {
    network::handle_received_ack(m, payload->ack, input.sender, input.target);
    co_return Persistence::Persisted;
  }

  std::optional<common::uuid::Uuid> token;
  if (payload->rack) {
    if (payload->ack) {
      if (auto parsed = common::uuid::parse(*payload->ack)) token = *parsed;
    }
    if (!token) {
      m.emit_diagnostic("CHAT DROP: acknowledgement token is missing or invalid");
      co_return Persistence::NotPersisted;
    }
  } else if (payload->ack) {
    m.emit_diagnostic("CHAT DROP: unrequested acknowledgement token");
    co_return Persistence::NotPersisted;
  }

  auto message = chat::decode_chat_message(*payload->msg);
  if (!message) {
    m.emit_diagnostic(fmt::format("CHAT DROP: malformed chat message from={}: {}", from, message.error()));
    co_return Persistence::Persisted;
  }
  const std::string id = short_shown(message->id);

  // The ledger remembers the content by its digest, told apart by its form (text 0, bytes 1).
  std::optional<network::DedupReservation> reservation;
  std::optional<Outcome> settled;
  if (payload->rack || input.mailbox) {
    const bool is_text = std::holds_alternative<std::string>(message->body);
    const std::span<const std::uint8_t> content =
        is_text ? bytes_of(std::get<std::string>(message->body)) : std::span<const std::uint8_t>(std::get<1>(message->body));
    auto outcome = m.dedup_ledger->reserve(bytes_of(input.sender), bytes_of(message->id), is_text ? 0 : 1, content);
    std::visit(
        [&]<typename T>(T& o) {
          if constexpr (std::is_same_v<T, network::DedupReservation>) {
            reservation.emplace(std::move(o));
          } else if constexpr (std::is_same_v<T, network::DedupAlreadyCompleted>) {
            settled = Outcome::AlreadySeen;
          } else if constexpr (std::is_same_v<T, network::DedupConflict>) {
            settled = Outcome::Reused;
          } else if constexpr (std::is_same_v<T, network::DedupInFlight>) {
            settled = Outcome::InFlight;
          } else {
            settled = Outcome::Saturated;
          }
        },
        outcome);
  }

  Outcome outcome = settled.value_or(Outcome::Delivered);
  if (!settled) {
    const std::vector<std::uint8_t> data(message->id.begin(), message->id.end());
    const bool kept = co_await network::notify::deliver(m, std::move(message->body), input.target, data, input.sender,
                                                         input.value);
    if (kept) {
      if (reservation) reservation->complete();
    } else {
      reservation.reset();  // released: a redelivery is offered again
      outcome = Outcome::NotPersisted;
    }
  }

  if (outcome != Outcome::Delivered || token) m.emit_diagnostic(report(outcome, id, from));
  const bool acknowledged = outcome == Outcome::Delivered || outcome == Outcome::AlreadySeen;
  if (acknowledged && token) network::queue_ack(manager, *acks, input.sender, message->id, input.target, *token);
  co_return acknowledged ? Persistence::Persisted : Persistence::NotPersisted;
}

}  // namespace vantor_client_lib::delivery::inbound
