/*
 * Works through the envelopes of one stream in order, as one arm of a race against the manager's
 * shutdown and the connection's close. The Run object lives in the frame of handle_message_stream
 * and carries what the envelopes share: the inputs, the relay identity read once at the start, and
 * whether the send half is spent. A mailbox delivery is queued on a lane without waiting, while a
 * direct block is awaited here and holds up the envelopes behind it.
 */
#include "vantor_client_lib/network/receiver/messages.h"

#include <fmt/format.h>

#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "relay_lib/schema/application_payload.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/signed_timestamp.h"
#include "vantor_client_lib/delivery/ack.h"
#include "vantor_client_lib/delivery/inbound.h"
#include "vantor_client_lib/network/application_messages.h"
#include "vantor_client_lib/network/membership.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/receiver/packet.h"
#include "vantor_client_lib/network/receiver/watch_arm.h"
#include "vantor_client_lib/vocabulary.h"

namespace vantor_client_lib::network::receiver::messages {

namespace asio = boost::asio;
namespace block = relay_lib::schema::block;
namespace application_payload = relay_lib::schema::application_payload;
namespace wire_envelope = relay_lib::schema::wire_envelope;

namespace {

// A command of 0 counts as no command, and a ttl of 0 as no ttl. direct_block refuses an envelope
// with neither, so cmd 0 with ttl 5 passes and cmd 0 without a ttl does not.
bool has_command(const wire_envelope::OwnedEnvelope& e) { return e.has_cmd && e.cmd != 0; }
bool has_ttl(const wire_envelope::OwnedEnvelope& e) { return e.has_ttl && e.ttl != 0; }

struct Run {
  MessageStreamInputs& in;
  std::optional<std::string> relay_identity;
  // Stays set once a mailbox delivery has taken the send half, even if that delivery is refused
  // later, so one stream yields at most one queued mailbox job.
  bool send_taken = false;

  DeliveryTables& m() { return tables_of(*in.manager); }

  void mailbox_hand_off(DataEnvelope& item) {
    auto& e = item.envelope;
    // Checked before the send half is touched, so an envelope signed by another key cannot use up
    // the stream's answer. With no relay identity, every mailbox delivery ends here.
    if (!relay_identity || *relay_identity != e.pub_key) return m().emit_diagnostic("MAILBOX DROP: delivery signer is not connected relay");
    if (send_taken || !in.send) return m().emit_diagnostic("MAILBOX DROP: delivery requires bidirectional stream");
    // From here the send half belongs to this delivery; a refusal drops it, which finishes the
    // stream without an answer.
    send_taken = true;
    quic::runtime::SendStream send = std::move(*in.send);
    in.send.reset();
    auto stored = block::from_bytes(e.data);
    if (!stored || stored->data.empty()) return m().emit_diagnostic("MAILBOX DROP: empty delivery wire message");
    if (!e.target) return m().emit_diagnostic("MAILBOX DROP: delivery missing recipient");
    auto entry = m().identities.get(*e.target);
    if (!entry || !entry->active) return m().emit_diagnostic("MAILBOX DROP: delivery targets unknown local identity");
    common::Result<common::rt::BoundedSender<mailbox::MailboxJob>, std::string> lane = std::unexpected(std::string());
    {
      std::lock_guard lock(in.lanes->mutex);
      // The handle read from the table a moment ago goes along, which lets the dispatch refuse a
      // target whose registration changed in between. The lock ends with this block, before the
      // job is built and sent.
      lane = mailbox::dispatch_lanes(*in.lanes, in.manager, *e.target, entry->active);
    }
    if (!lane) return m().emit_diagnostic("MAILBOX DROP: " + lane.error());
    // Copied out first because the initializers below run in order and the first one moves the
    // whole envelope, target included.
    std::string target = *e.target;
    mailbox::MailboxJob job{.envelope = std::move(e),
                            .target = std::move(target),
                            .entry = std::move(*entry),
                            .manager = in.manager,
                            .connection = in.connection,
                            .relay_identity = relay_identity,
                            .send = std::move(send),
                            .receipt_deadline = common::Instant::now().saturating_add(common::Duration::from_chrono(mailbox::kReceiptDeadline)),
                            .wire_message = std::move(stored->data)};
    if (auto sent = lane->try_send(std::move(job)); !sent)
      m().emit_diagnostic(sent.error().full() ? "MAILBOX DROP: delivery queue saturated" : "MAILBOX DROP: delivery worker stopped");
  }

  asio::awaitable<void> direct_block(DataEnvelope& item) {
    const auto& e = item.envelope;
    auto record = block::from_bytes(e.data);
    if (!record) {
      m().emit_diagnostic(fmt::format("RX DROP: Block::from_bytes failed from {} (len={}): {}", short_shown(e.pub_key),
                                      e.data.size(), record.error()));
      co_return;
    }
    if (!has_command(e) && !has_ttl(e)) {
      m().emit_diagnostic("SECURITY: unsigned-session live envelope is required");
      co_return;
    }
    const auto signed_at = static_cast<std::int64_t>(record->timestamp);
    // The deadline comes from the signed time, not from arrival, so time spent waiting behind
    // earlier envelopes is already used up. The saturating subtraction below turns a passed
    // deadline into zero time left.
    auto deadline = relay_lib::signed_timestamp::expiry_after(signed_at);
    if (!deadline) {
      m().emit_diagnostic("RX DROP: " + deadline.error());
      co_return;
    }
    m().emit_diagnostic(fmt::format("RX: from={} target={} cmd={} data_len={} route_entries={}", short_shown(e.pub_key),
                                    e.target ? short_shown(*e.target) : std::string(),
                                    has_command(e) ? fmt::format("Some({})", e.cmd) : std::string("None"),
                                    record->data.size(), record->route.size()));
    // Placed after the decoding and time checks, so a block refused by them teaches no route. The
    // kind of data inside does not matter for this step.
    learn_gossip_route(m(), in.connection.client, e.pub_key);

    // An absent target becomes empty text. deliver_sealed_packet can open nothing for it, so of
    // the packets only call signals can still reach their consumer.
    const std::string target = e.target.value_or(std::string());
    const auto value = static_cast<std::uint64_t>(record->timestamp);
    const auto left = deadline->saturating_duration_since(common::Instant::now()).to_chrono();
    // A failed decode is no error: it marks the data as a chat message, and the same bytes are
    // then moved into the chat input.
    auto packet = application_payload::decode_data_packet(record->data);
    bool in_time = true;
    if (packet) {
      packet::PacketContext context{.manager = tables_of(in.manager), .target = target, .sender = e.pub_key, .value = value};
      auto delivering = packet::deliver_sealed_packet(std::move(*packet), std::move(context));
      auto bounded = common::rt::with_deadline(std::move(delivering), left);
      auto delivered = co_await std::move(bounded);
      in_time = delivered.has_value();
    } else {
      delivery::inbound::ChatInput chat{.ciphertext = std::move(record->data), .sender = e.pub_key, .target = target,
                                        .mailbox = false, .value = value};
      auto handling = delivery::inbound::handle_chat_message(in.manager, deferred_acks(), std::move(chat));
      auto bounded = common::rt::with_deadline(std::move(handling), left);
      auto handled = co_await std::move(bounded);
      in_time = handled.has_value();
    }
    if (!in_time) m().emit_diagnostic("RX DROP: signed application deadline expired");
  }

  asio::awaitable<void> envelopes() {
    for (auto& item : in.envelopes) {
      // For a mailbox delivery to be queued this key must also be the relay's, since
      // mailbox_hand_off compares the signer with the connected relay.
      if (!m().access_control->admits_pub_key(item.envelope.pub_key)) {
        m().emit_diagnostic("SECURITY: sender denied by access policy");
        continue;
      }
      if (has_command(item.envelope) && item.envelope.cmd == kMailboxDeliveryCommand) {
        mailbox_hand_off(item);
        continue;
      }
      co_await direct_block(item);
    }
  }
};

asio::awaitable<Outcome> all_handled(Run& run) {
  co_await run.envelopes();
  co_return Outcome::Handled;
}

}  // namespace

std::shared_ptr<AckQueue> deferred_acks() { return delivery::ack::manager_acks(); }

asio::awaitable<Outcome> handle_message_stream(MessageStreamInputs inputs) {
  auto relay_identity = inputs.connection.client.relay_identity ? inputs.connection.client.relay_identity->read() : std::nullopt;
  // An empty identity is treated as none, otherwise an envelope with an empty key would match it
  // in mailbox_hand_off.
  if (relay_identity && relay_identity->empty()) relay_identity.reset();
  Run run{.in = inputs, .relay_identity = std::move(relay_identity)};
  const auto stopping = tables_of(*inputs.manager).stopping;
  // The version is taken before the waiter exists, so a change that falls between the two still
  // ends the run.
  const std::uint64_t seen = stopping->snapshot().second;
  const quic::runtime::Connection& quic = inputs.quic;
  // The shutdown and the close are looked at before the envelopes start, and waited on with no
  // coroutine of their own; the handling is the one task of the race.
  namespace arm = common::rt::arm;
  auto shutdown = changed_since(*stopping, seen);
  auto closed = arm::when([&quic] { return quic.closed_waiter(); }, [&quic] { return quic.close_reason().has_value(); });
  auto first = common::rt::first_of(common::rt::Race::Fixed, std::move(shutdown), std::move(closed), all_handled(run));
  auto outcome = co_await std::move(first);
  // The index follows the argument order of first_of, so reordering the arms means reordering
  // these cases.
  switch (outcome.index()) {
    case 0:
      co_return Outcome::Shutdown;
    case 1:
      co_return Outcome::ConnectionClosed;
    default:
      co_return Outcome::Handled;
  }
}

}  // namespace vantor_client_lib::network::receiver::messages
