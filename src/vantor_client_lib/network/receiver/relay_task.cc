/*
 * Reads the unidirectional streams of one relay connection strictly one after another and passes
 * their envelopes to the session control handling. relay_task accepts and reads a stream,
 * handle_relay_stream splits it into envelopes, and handle_envelope verifies each before handing
 * it on. The manager is locked afresh for each stream, after the read, so a slow stream does not
 * keep it alive. When accepting fails, the task reports the disconnection and how it came about.
 */
#include "vantor_client_lib/network/receiver/relay_task.h"

#include <chrono>

#include "common/rt/deadline.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/recv_stream.h"
#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/network/receiver/session_control.h"

namespace vantor_client_lib::network::receiver {
namespace asio = boost::asio;
namespace envelope = relay_lib::schema::envelope;
namespace stream_batch = relay_lib::schema::stream_batch;

namespace {

// A stream that does not end within this long is given up (its frames dropped).
constexpr auto kStreamReadLimit = std::chrono::seconds(10);

bool ended_in_order(const quic::core::ConnectionError& error) {
  if (error.kind == quic::core::ConnectionError::Kind::LocallyClosed) return true;
  if (error.kind != quic::core::ConnectionError::Kind::ApplicationClosed) return false;
  const auto* close = std::get_if<quic::core::frame::ApplicationClose>(&error.payload);
  return close && close->error_code.value() == 0;
}

void handle_envelope(const std::shared_ptr<NetworkManager>& manager, const RelayTaskInputs& inputs,
                     std::span<const std::uint8_t> bytes, const SessionControlCalls& calls) {
  // The envelope's and its block's signatures and the command binding; the block's proof of work
  // is the handler's to check where it matters. What fails here reaches no handler.
  auto opened = envelope::verify_signed(bytes, {.before_proof = true});
  // Dropped without a diagnostic; the other envelopes of the same batch are still handled.
  if (!opened) return;
  // Until the data roads are served here, an envelope that is no control frame is dropped.
  (void)handle_session_control(manager, opened->envelope, bytes, {.client = &inputs.client, .views = inputs.views.get()},
                               calls);
}

}  // namespace

void handle_relay_stream(const std::shared_ptr<NetworkManager>& manager, const RelayTaskInputs& inputs,
                         std::span<const std::uint8_t> bytes, const SessionControlCalls& calls) {
  auto decoded = stream_batch::decode(bytes);
  if (!decoded) return;
  // Members are handled in batch order, each verified on its own. A stream that is no batch takes
  // the same path as a single envelope.
  if (auto* batch = std::get_if<stream_batch::Batch>(&*decoded)) {
    for (std::size_t i = 0; i < batch->size(); ++i) handle_envelope(manager, inputs, batch->message(i), calls);
  } else {
    handle_envelope(manager, inputs, std::get<stream_batch::NotBatch>(*decoded).bytes, calls);
  }
}

asio::awaitable<void> relay_task(RelayTaskInputs inputs) {
  std::optional<quic::runtime::Connection> connection;
  if (inputs.client.transport && inputs.client.transport->connection()) connection = *inputs.client.transport->connection();
  // Stays true if there was no connection to accept from, so that case is reported as an orderly
  // end.
  bool orderly = true;
  if (connection) {
    for (;;) {
      auto stream = co_await connection->accept_uni();
      if (!stream) {
        orderly = ended_in_order(stream.error());
        break;
      }
      // Two results are nested: the outer is empty when the 10 s ran out, the inner when the read
      // failed or passed kMaxFrame. Either way this stream is skipped and the next one accepted.
      auto bytes = co_await common::rt::with_deadline(stream->read_to_end(stream_batch::kMaxFrame), kStreamReadLimit);
      if (!bytes || !*bytes) continue;
      auto manager = inputs.manager.lock();
      if (!manager) co_return;
      handle_relay_stream(manager, inputs, **bytes);
    }
  }
  if (auto manager = inputs.manager.lock()) {
    std::vector<std::string> states;
    // The ids are collected without locking the weak states, so an identity is listed even if its
    // state has already gone.
    if (inputs.client.identity_states)
      inputs.client.identity_states->for_each(
          [&](const std::string& id, const std::weak_ptr<client::RelayIdentityState>&) { states.push_back(id); });
    manager->relay_disconnected({.key = inputs.key,
                                 .alias = inputs.alias,
                                 .relay_identity = inputs.relay_identity,
                                 .transport = inputs.client.transport,
                                 .budget_id = inputs.client.identity_state ? inputs.client.identity_state->budget_id : 0},
                                inputs.identities, states, orderly);
  }
  inputs.client.release_pacing();
}

}  // namespace vantor_client_lib::network::receiver
