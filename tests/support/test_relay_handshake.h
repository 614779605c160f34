// The relay's side of the channel handshake, for the test relay: it answers every bidirectional
// stream a client opens. It checks the client's hello as a relay would (the envelope and its
// command binding, the block's proof re-checked with libargon2 itself, ±9 s, the hello's shape,
// and the exporter binding it recomputes on its own side of the TLS session), records what it
// found, and answers with a signed, mined reply naming the relay, echoing the client's challenge
// and carrying the announcement and, when set, a bandwidth assignment. Switches make it answer
// with one fault; it can push command-20 updates and membership notices to its clients, and tear
// down one identity's peer sessions at them.
//
//   auto side = std::make_shared<support::RelayHandshake>();
//   support::TestRelay relay({.protocol = "vantorlink-session-v2", .handshake = side});
//   side->set_fault(support::ReplyFault::ReplyCommand1);
//   side->records()[0].context;   // {0x00, 0x01, 0xA9}
//   side->push(side->update_frame(client_identity, assignment));
//
// Shared by the test and the test relay's runtime; every member is safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/rt/watch.h"
#include "quic/runtime/connection/connection.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/difficulty.h"
#include "relay_lib/schema/bandwidth_assignment.h"

namespace support {

using RelayHandshakeClock = std::chrono::steady_clock;

// What the relay made of one hello.
struct HandshakeRecord {
  std::optional<std::string> error;  // none: the hello passed every check
  std::string identity;              // the hello's author
  std::array<std::uint8_t, 3> context{};  // the exporter context the relay recomputed the binding with
  bool binding_matched = false;
  bool proof_rechecked = false;  // the nonce meets the block's difficulty, checked by libargon2 (or BLAKE3)
  relay_lib::pow::difficulty::Difficulty difficulty{};  // what the hello's block declares
  std::optional<std::uint64_t> client_max_bytes_per_second;
  RelayHandshakeClock::time_point received{};
};

enum class ReplyFault : std::uint8_t {
  None,
  ForeignBinding,      // the binding of another TLS session the relay served (random before a second)
  ForeignIdentity,     // the reply names another relay than the key that signs it
  ReplyCommand1,       // the reply bound to command 1 instead of 2
  BadSignature,        // one bit of the envelope signature flipped
  NotHandshake,        // the block's data is no channel handshake
  OtherExpectedPeer,   // the reply names another identity as the expected peer
  WrongPeerChallenge,  // another challenge echoed
  Targeted,            // the envelope carries a target
  Silent,              // the stream is accepted but never answered
  Empty,               // the answer has no bytes
  Padding,             // the answer is `padding` bytes of filler
  Truncated,           // the reply cut to half its length
};

struct UpdateOptions {
  std::optional<std::uint16_t> command = 20;  // none: no command binding
  std::optional<std::string> target{};        // none: the update's target as given
  std::chrono::nanoseconds age{0};            // the block's timestamp this long before now
  // The block declares this difficulty without being mined at it (none: mined at express 1).
  std::optional<relay_lib::pow::difficulty::Difficulty> declared{};
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> signer{};  // none: the relay's key
  bool flip_signature = false;  // one bit of the envelope signature flipped
};

inline constexpr std::uint16_t kReconnectedNotice = 27;

// A node that a membership notice tells of.
struct NoticeNode {
  std::string pub_key;
  bool relay = false;
  std::optional<std::string> address{};
  std::optional<std::string> home_relay{};
  std::optional<std::string> event_id{};
};
struct NoticeOptions {
  std::optional<std::string> target{};  // the notice travels as if routed to this identity
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> signer{};  // none: the relay's key
  std::chrono::nanoseconds age{0};  // the block's timestamp this long before now (negative: ahead)
};

// What the relay writes on a stream it opens to every connection it serves.
struct StreamPush {
  std::vector<std::uint8_t> bytes = {};
  bool bidirectional = false;  // then the client's answer is read and recorded
  std::chrono::milliseconds hold{0};  // the stream is finished only this long after the bytes
};
// The client's answer on a bidirectional stream the relay opened.
struct StreamAnswer {
  std::size_t push = 0;              // the push's index, from 0
  std::vector<std::uint8_t> bytes = {};              // what the client wrote before it finished
  std::optional<std::string> error = std::nullopt;  // the stream was reset, or the read failed
};

// The cheapest proof of work the relay network's rules allow a client's hello: one Argon2 bit in
// place of the compiled-in sixteen, whose mining time grows with the machine's load. A test relay
// that asks only this lets a client started with cheapest_relay_configuration() join within its
// readiness wait on a busy machine; the product's compiled-in configuration stays as it is.
relay_lib::pow::difficulty::Difficulty cheapest_client_handshake();
// The compiled-in relay configuration (TOML) with every difficulty preset and fixed command rule
// at one bit; valid as long as the process.
std::string_view cheapest_relay_configuration();

// The envelope a first sender leaves at a relay for `target`: signed by `key`, no command, a block
// of `data` by `key`.
std::vector<std::uint8_t> stored_message(const relay_lib::crypto::asymmetric::LocalSigningKey& key,
                                         std::vector<std::uint8_t> data, const std::string& target);
// The relay's check of a delivery receipt: none when it is `target`'s signed receipt of
// `message_id` (command 35 bound, no target or time to live, the block's author the signer, its
// express one-bit proof re-checked, the acknowledgement table read with the generated reader);
// otherwise what is wrong with it.
std::optional<std::string> check_receipt(const std::vector<std::uint8_t>& receipt, const std::string& target,
                                         const std::array<std::uint8_t, 32>& message_id);

class RelayHandshake {
 public:
  // The relay's identity key (none: a fresh one) and the difficulty it demands of a hello.
  explicit RelayHandshake(std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> key = nullptr,
                          std::optional<relay_lib::pow::difficulty::Difficulty> required = std::nullopt);
  ~RelayHandshake();
  RelayHandshake(const RelayHandshake&) = delete;
  RelayHandshake& operator=(const RelayHandshake&) = delete;

  // The identity that signs the replies now.
  std::string identity() const;

  // From the next hello on.
  void set_fault(ReplyFault fault);
  void set_padding(std::size_t bytes);
  // The reply block's timestamp this long before now (negative: ahead of now).
  void set_block_age(std::chrono::nanoseconds age);
  // The reply block declares this difficulty without being mined at it.
  void set_declared(std::optional<relay_lib::pow::difficulty::Difficulty> difficulty);
  void set_assignment(std::optional<relay_lib::schema::bandwidth_assignment::Assignment> assignment);
  // Another relay identity answers from now on.
  void set_signer(std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> key);

  std::vector<HandshakeRecord> records() const;
  // The streams that were answered (or held), in arrival order.
  std::size_t streams() const;
  // The TLS sessions (connections) served so far.
  std::size_t sessions() const;
  // The identity whose hello passed on `connection`; none before one did.
  std::optional<std::string> client_of(const quic::runtime::Connection& connection) const;
  // Whether a connection served now or before had its hello pass as `identity`'s.
  bool serves(std::string_view identity) const;

  // A relay bandwidth update for `target`, signed by the relay.
  std::vector<std::uint8_t> update_frame(const std::string& target,
                                         const relay_lib::schema::bandwidth_assignment::Assignment& assignment,
                                         const UpdateOptions& options = {}) const;
  // A relay notice of command `kind` whose block (signed by the relay, or the options' signer)
  // carries `data`; membership notices (25 to 27) carry a node announcement.
  std::vector<std::uint8_t> command_frame(std::uint16_t kind, std::vector<std::uint8_t> data,
                                          const NoticeOptions& options = {}) const;
  std::vector<std::uint8_t> notice_frame(std::uint16_t kind, const NoticeNode& node,
                                         const NoticeOptions& options = {}) const;
  // Sends `frame` on a new unidirectional stream of every connection served now.
  void push(std::vector<std::uint8_t> frame);
  // Tears down `identity`'s peer sessions at every client served now, as a relay does when that
  // identity comes back on a new connection: a RECONNECTED notice of it, signed by the relay.
  void tear_down_sessions(const std::string& identity);
  // The same for a stream of either kind, held open or answered (see StreamPush).
  void push_stream(StreamPush push);
  // The clients' answers on the bidirectional streams pushed so far, in the order they ended.
  std::vector<StreamAnswer> answers() const;
  // A mailbox delivery (command 34, signed by the relay, for `target`) of the stored envelope
  // `stored`, kept under `message_id`.
  std::vector<std::uint8_t> mailbox_frame(const std::string& target, const std::vector<std::uint8_t>& stored,
                                          const std::array<std::uint8_t, 32>& message_id,
                                          const NoticeOptions& options = {}) const;

  // The test relay's part: serves one connection's bidirectional streams until it ends.
  boost::asio::awaitable<void> serve(quic::runtime::Connection connection, boost::asio::any_io_executor executor);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace support
