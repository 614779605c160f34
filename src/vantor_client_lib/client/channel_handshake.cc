#include "vantor_client_lib/client/channel_handshake.h"

#include <chrono>
#include <exception>
#include <variant>

#include "common/random.h"
#include "common/result.h"
#include "common/rt/deadline.h"
#include "common/rt/runtime.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/pow/producer.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/transport/quic_client/connection_session.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/request.h"

namespace vantor_client_lib::client {

namespace asio = boost::asio;
namespace wire_handshake = relay_lib::schema::channel_handshake;
namespace block = relay_lib::schema::block;
namespace envelope = relay_lib::schema::envelope;
namespace wire_envelope = relay_lib::schema::wire_envelope;
namespace policy = relay_lib::pow::policy;
namespace producer = relay_lib::pow::producer;
namespace quic_client = relay_lib::transport::quic_client;
using relay_lib::pow::producer::PowProducerError;

namespace {

constexpr auto kResponseWait = std::chrono::seconds(5);

using relay_client::fail;

std::uint64_t unix_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
}

}  // namespace

namespace channel_handshake {

common::Result<RelayEnvelope, std::string> verify_relay_envelope(std::vector<std::uint8_t> received,
                                                                const ReplyChecks& checks) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(received));
  auto decoded = wire_envelope::envelope_expiry(*bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto verified = envelope::verify_signature(decoded->envelope);
  if (!verified) return fail(kBadSignature);
  auto view = block::verify(decoded->envelope.data);
  if (!view) return std::unexpected(std::move(view.error()));
  // The timestamp first: a stale block costs nothing to refuse. The gate refuses a declared cost
  // above the ceiling before the proof is hashed.
  if (!relay_lib::signed_timestamp::within_skew(view->timestamp(), checks.wall)) return fail(kBadBlock);
  auto proof = block::check_proof(*view, std::nullopt, checks.limits);
  if (!proof || !*proof) return fail(kBadBlock);
  return RelayEnvelope{.bytes = std::move(bytes), .envelope = std::move(*verified), .block = std::move(*view)};
}

common::Result<RelayHandshakeReply, std::string> check_relay_reply(
    std::vector<std::uint8_t> bytes, std::shared_ptr<relay_lib::crypto::tls_session::TlsSession> session,
    std::string_view own_identity, const Key32& own_challenge, common::rt::Semaphore::Permit permit,
    const ReplyChecks& checks) {
  struct GiveBack {
    common::rt::Semaphore::Permit& permit;
    ~GiveBack() { permit.release(); }
  } give_back{permit};
  auto received = verify_relay_envelope(std::move(bytes), checks);
  if (!received) return std::unexpected(std::move(received.error()));
  auto verified = wire_handshake::verify_reply({received->envelope, received->block}, std::move(session), own_identity,
                                               std::nullopt, wire_handshake::Role::Relay, own_challenge);
  if (!verified) return std::unexpected(verified.error().text());
  if (!*verified) return fail(kNotHandshake);
  RelayHandshakeReply reply{.relay_identity = (*verified)->handshake.identity,
                            .handshake = std::move((*verified)->handshake),
                            .block = std::nullopt};
  if (reply.handshake.initial_bandwidth_assignment) {
    auto full = block::from_bytes(received->block.bytes());
    if (!full) return std::unexpected(std::move(full.error()));
    reply.block = std::move(*full);
  }
  return reply;
}

}  // namespace channel_handshake

asio::awaitable<common::Result<RelayHandshakeReply, std::string>> RelayClient::channel_handshake(RelayClient client) {
  if (!client.transport || !client.transport->connection()) co_return fail(channel_handshake::kDisappeared);
  const ::quic::runtime::Connection connection = *client.transport->connection();  // held to the end
  auto session = quic_client::tls_session(connection);
  auto binding = wire_handshake::exporter_binding(*session);
  if (!binding) co_return fail(binding.error().text());
  const Key32 challenge = common::random::bytes<32>();
  auto hello = wire_handshake::encode({.client_max_bytes_per_second = client.client_max_bytes_per_second,
                                       .identity = client.identity,
                                       .exporter_binding = *binding,
                                       .challenge = challenge,
                                       .phase = wire_handshake::Phase::Hello,
                                       .role = wire_handshake::Role::Client});
  if (!hello) co_return fail(hello.error().text());

  const auto* rules = std::get_if<std::shared_ptr<const policy::PowPolicy>>(&client.circuits->command_difficulty);
  if (!rules) co_return fail(std::get<std::string>(client.circuits->command_difficulty));
  auto difficulty = (*rules)->sending_difficulty(policy::kHandshakeCommand, policy::Role::Client, std::nullopt,
                                                 relay_client::floor_difficulty());
  if (!difficulty) co_return fail(difficulty.error().text());

  BlockRecord record;
  record.index = 0;
  record.prev_hash.assign(32, 0);
  record.data = std::move(*hello);
  record.pub_key = client.identity;
  record.timestamp = unix_nanos_now();
  record.difficulty = *difficulty;
  auto request = producer::produce_proof(
      {.packet = std::move(record), .signer = client.signing, .command = policy::kHandshakeCommand},
      {.runtime = client.runtime, .clock = client.clock});
  auto mined = co_await std::move(request);
  if (!mined) co_return fail(mined.error().text());

  // The answer is awaited from here: the mining time before does not count.
  const auto deadline = client.clock->now() + kResponseWait;
  auto exchange = request_on_connection(connection, std::move(*mined));
  auto answered = co_await common::rt::with_timer(std::move(exchange), client.clock->sleep_until(deadline));
  if (!answered) co_return fail(channel_handshake::kTimedOut);
  if (!*answered) co_return std::unexpected(std::move(answered->error()));
  if ((*answered)->empty()) co_return fail(channel_handshake::kEmpty);

  auto permit = co_await producer::mining_permits().acquire();
  if (!permit) co_return fail(PowProducerError{PowProducerError::Kind::BudgetClosed}.text());
  struct Check {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<relay_lib::crypto::tls_session::TlsSession> session;
    std::string identity;
    Key32 challenge;
    std::optional<common::rt::Semaphore::Permit> permit;
    common::Result<RelayHandshakeReply, std::string> run() {
      try {
        return channel_handshake::check_relay_reply(std::move(bytes), std::move(session), identity, challenge,
                                                    std::move(*permit));
      } catch (const std::exception& e) {
        permit.reset();
        return std::unexpected(PowProducerError{PowProducerError::Kind::Worker, e.what()}.text());
      }
    }
  };
  auto check = std::make_shared<Check>(Check{.bytes = std::move(**answered),
                                             .session = std::move(session),
                                             .identity = client.identity,
                                             .challenge = challenge,
                                             .permit = std::move(*permit)});
  // Made outside the co_await: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto job = client.runtime->spawn_blocking([check] { return check->run(); });
  auto checked = co_await std::move(job);
  if (!checked) {
    co_return fail(PowProducerError{PowProducerError::Kind::Worker, std::string(common::rt::oneshot::Dropped::text)}.text());
  }
  co_return std::move(*checked);
}

}  // namespace vantor_client_lib::client
