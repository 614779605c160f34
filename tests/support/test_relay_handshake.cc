#include "support/test_relay_handshake.h"

#include <argon2.h>

#include <algorithm>
#include <deque>
#include <map>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blake3.h"
#include "mailbox_generated.h"
#include "node_announcement_generated.h"
#include "common/random.h"
#include "common/rt/select.h"
#include "quic/runtime/recv_stream.h"
#include "quic/runtime/send_stream.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/pow/computation.h"
#include "relay_lib/pow/hashing.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/block_record.h"
#include "relay_lib/schema/channel_handshake.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/signed_timestamp.h"

namespace support {

namespace asio = boost::asio;
namespace asymmetric = relay_lib::crypto::asymmetric;
namespace ch = relay_lib::schema::channel_handshake;
namespace ba = relay_lib::schema::bandwidth_assignment;
namespace block = relay_lib::schema::block;
namespace envelope = relay_lib::schema::envelope;
namespace wire_envelope = relay_lib::schema::wire_envelope;
using quic::runtime::Connection;
using relay_lib::pow::difficulty::Difficulty;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kRequestLimit = 1'049'088;
// What the relay reads of a client's answer on a stream it opened.
constexpr std::size_t kAnswerLimit = 65'536;

Difficulty compiled_in_client_handshake() {
  return {.t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 16, .hash_len_chars = 32, .compression_level = 9};
}

Difficulty quick() { return {.express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32}; }

std::uint64_t unix_nanos(std::chrono::nanoseconds before_now) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>((now - before_now).count());
}

// The proof of a block, checked the relay's own way: libargon2 itself over the candidate the
// block's challenge and nonce give (normal mode), BLAKE3 in express mode.
bool proof_holds(const block::View& view) {
  auto reading = block::read_challenge(view);
  if (!reading) return false;
  const Difficulty& d = reading->difficulty;
  if (d.express) return relay_lib::pow::hashing::verify_work({reading->challenge, d}, reading->nonce);
  relay_lib::pow::computation::Scratch scratch;
  auto candidate = relay_lib::pow::computation::candidate(reading->challenge, reading->nonce, scratch);
  auto salt = common::Blake3::hash(candidate);
  std::array<std::uint8_t, 32> out{};
  if (argon2d_hash_raw(d.t_cost, d.m_cost, d.p_cost, candidate.data(), candidate.size(), salt.data(), 16, out.data(),
                       d.hash_len_chars) != ARGON2_OK) {
    return false;
  }
  return relay_lib::pow::hashing::zero_bits_from_last({out.data(), d.hash_len_chars}) >= d.n_bits;
}

// The exporter context of the binding: 00 01 and the wire version of the protocol negotiated.
std::array<std::uint8_t, 3> binding_context(const Connection& connection) {
  std::string alpn;
  if (auto data = connection.handshake_data(); data && data->protocol) alpn.assign(data->protocol->begin(), data->protocol->end());
  return {0x00, 0x01, static_cast<std::uint8_t>(alpn == "vantorlink-session-v2-0.1.168" ? 0xA8 : 0xA9)};
}

std::optional<std::array<std::uint8_t, 32>> relay_binding(const Connection& connection,
                                                          const std::array<std::uint8_t, 3>& context) {
  std::array<std::uint8_t, 32> binding{};
  const std::span<const std::uint8_t> label(reinterpret_cast<const std::uint8_t*>(ch::kExporterLabel.data()),
                                            ch::kExporterLabel.size());
  if (!connection.export_keying_material(binding, label, context)) return std::nullopt;
  return binding;
}

// An envelope around a block record, signed with `key` (and bound to `command` when given).
Bytes seal(const asymmetric::LocalSigningKey& key, const Bytes& serialized, std::optional<std::uint16_t> command,
           std::optional<std::string_view> target, bool flip_signature) {
  const std::string author = asymmetric::encode_identity(key.identity());
  auto digest = common::Blake3::hash(serialized);
  auto sig = asymmetric::sign(key, digest);
  if (flip_signature) sig[7] ^= 0x01;
  envelope::Fields fields{.pub_key = author, .sig = sig, .data = serialized, .target = target};
  Bytes csig;
  if (command) {
    auto bound = relay_lib::schema::envelope::command_signature(key, digest, *command);
    csig.assign(bound.begin(), bound.end());
    fields.cmd = *command;
    fields.csig = csig;
    fields.cpub = author;
  }
  return envelope::write_envelope(fields);
}

// A block of the relay's: mined at `difficulty`, or declaring `declared` unmined.
Bytes relay_block(const std::string& author, Bytes data, std::chrono::nanoseconds age,
                  const std::optional<Difficulty>& declared) {
  relay_lib::schema::block_record::BlockRecord record;
  record.pub_key = author;
  record.prev_hash.assign(32, 0);
  record.data = std::move(data);
  record.timestamp = unix_nanos(age);
  if (declared) {
    record.difficulty = *declared;
    record.nonce = 0;
  } else {
    record.difficulty = quick();
    std::atomic<bool> abandon{false};
    if (!relay_lib::pow::mine_block(record, abandon)) throw std::runtime_error("test relay: the reply block could not be mined");
  }
  return record.serialize().value();
}

}  // namespace

Bytes stored_message(const asymmetric::LocalSigningKey& key, Bytes data, const std::string& target) {
  const std::string author = asymmetric::encode_identity(key.identity());
  return seal(key, relay_block(author, std::move(data), {}, std::nullopt), std::nullopt, target, false);
}

Difficulty cheapest_client_handshake() {
  Difficulty d = compiled_in_client_handshake();
  d.n_bits = 1;
  return d;
}

std::string_view cheapest_relay_configuration() {
  static const std::string text = [] {
    std::string t(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
    constexpr std::string_view key = "n_bits = ";
    for (auto at = t.find(key); at != std::string::npos; at = t.find(key, at)) {
      at += key.size();
      auto end = at;
      while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
      t.replace(at, end - at, "1");
    }
    return t;
  }();
  return text;
}

std::optional<std::string> check_receipt(const Bytes& receipt, const std::string& target,
                                         const std::array<std::uint8_t, 32>& message_id) {
  auto verified = envelope::verify_signed(receipt);
  if (!verified) return verified.error();
  const auto& e = verified->envelope;
  if (verified->kind != envelope::Kind::Command || !e.has_cmd || e.cmd != 35) return "not bound to command 35";
  if (e.pub_key != target) return "not signed by the target";
  if (e.target || (e.has_ttl && e.ttl != 0)) return "carries a target or a time to live";
  auto difficulty = verified->block.diff();
  if (!difficulty || !difficulty->express || difficulty->n_bits != 1) return "not an express one-bit proof";
  if (!relay_lib::schema::block::decode_express(verified->block)) return "proof of work re-check failed";
  auto data = verified->block.data();
  if (!data) return "no receipt table";
  flatbuffers::Verifier verifier(data->data(), data->size());
  if (!verifier.VerifyBuffer<relay_lib::schema::generated::MailboxAck>(nullptr)) return "receipt table does not verify";
  const auto* ack = flatbuffers::GetRoot<relay_lib::schema::generated::MailboxAck>(data->data());
  if (!ack->message_id() || ack->message_id()->size() != 32 ||
      !std::equal(message_id.begin(), message_id.end(), ack->message_id()->begin()))
    return "receipt names another message";
  return std::nullopt;
}

struct RelayHandshake::State {
  mutable std::mutex mutex;  // guards what follows
  std::shared_ptr<const asymmetric::LocalSigningKey> key;
  Difficulty required;
  ReplyFault fault = ReplyFault::None;
  std::size_t padding = 0;
  std::chrono::nanoseconds age{0};
  std::optional<Difficulty> declared;
  std::optional<ba::Assignment> assignment;
  std::vector<HandshakeRecord> records;
  std::size_t streams = 0;
  // The pushes not yet written to every connection served: the oldest is push `first_push`. A
  // connection served later gets only what is pushed from then on, so a push every serving
  // connection has passed is dropped (a long bulk run keeps only what is in flight).
  std::deque<StreamPush> pushes;
  std::size_t first_push = 0;
  // How far each serving connection's push loop has come, by the loop's number.
  std::map<std::uint64_t, std::size_t> cursors;
  std::uint64_t next_cursor = 0;
  std::vector<StreamAnswer> answers;
  // The binding of each TLS session served, in arrival order.
  std::vector<std::array<std::uint8_t, 32>> session_bindings;
  // The identity whose hello passed on each connection, by the connection's state.
  std::map<const void*, std::string> clients;

  common::rt::Watch<std::size_t> pushed{0};

  struct Settings {
    std::shared_ptr<const asymmetric::LocalSigningKey> key;
    Difficulty required;
    ReplyFault fault;
    std::size_t padding;
    std::chrono::nanoseconds age;
    std::optional<Difficulty> declared;
    std::optional<ba::Assignment> assignment;
  };
  Settings settings() {
    std::lock_guard lock(mutex);
    ++streams;
    return {key, required, fault, padding, age, declared, assignment};
  }
  void record(HandshakeRecord r) {
    std::lock_guard lock(mutex);
    records.push_back(std::move(r));
  }
  void add_session(const Connection& connection) {
    auto binding = relay_binding(connection, binding_context(connection));
    if (!binding) return;
    std::lock_guard lock(mutex);
    session_bindings.push_back(*binding);
  }
  // The binding of a session other than the one with `own`; none before a second session.
  std::optional<std::array<std::uint8_t, 32>> other_binding(const std::array<std::uint8_t, 32>& own) {
    std::lock_guard lock(mutex);
    for (const auto& b : session_bindings)
      if (b != own) return b;
    return std::nullopt;
  }
  // Push `index` for the loop `cursor`, which has written every push before it; none when it was
  // not pushed yet.
  std::optional<StreamPush> push_at(std::uint64_t cursor, std::size_t index) {
    std::lock_guard lock(mutex);
    cursors[cursor] = index;
    drop_passed();
    if (index < first_push || index - first_push >= pushes.size()) return std::nullopt;
    return pushes[index - first_push];
  }
  // A new push loop's number and the first push it gets: the next one pushed.
  std::pair<std::uint64_t, std::size_t> open_cursor() {
    std::lock_guard lock(mutex);
    const std::uint64_t cursor = next_cursor++;
    const std::size_t from = first_push + pushes.size();
    cursors[cursor] = from;
    return {cursor, from};
  }
  void close_cursor(std::uint64_t cursor) {
    std::lock_guard lock(mutex);
    cursors.erase(cursor);
    drop_passed();
  }
  // Under the mutex: drops the pushes every open loop has passed (none while no loop is open: a
  // connection served later starts after them anyway, but the pushes count stays).
  void drop_passed() {
    if (cursors.empty()) return;
    std::size_t lowest = cursors.begin()->second;
    for (const auto& [_, at] : cursors) lowest = std::min(lowest, at);
    while (first_push < lowest && !pushes.empty()) {
      pushes.pop_front();
      ++first_push;
    }
  }

  // The relay's check of a hello; the record, and the hello when it passed.
  static std::pair<HandshakeRecord, std::optional<ch::ChannelHandshake>> check_hello(const Bytes& request,
                                                                                     const Connection& connection,
                                                                                     const Difficulty& required) {
    HandshakeRecord r;
    r.received = RelayHandshakeClock::now();
    auto refuse = [&](std::string why) {
      r.error = std::move(why);
      return std::pair{r, std::optional<ch::ChannelHandshake>()};
    };
    auto env = wire_envelope::decode_block(request);
    if (!env) return refuse(env.error());
    auto signed_by = envelope::verify_signature(*env);
    if (!signed_by) return refuse(signed_by.error());
    auto bound = envelope::check_command_binding(*signed_by);
    if (!env->has_cmd || env->cmd != 1 || !bound || !*bound) return refuse("hello is not bound to command 1");
    auto view = block::verify(env->data);
    if (!view) return refuse(view.error());
    auto claimed = view->diff();
    if (!claimed) return refuse(claimed.error());
    r.difficulty = *claimed;
    r.proof_rechecked = proof_holds(*view);
    if (!r.proof_rechecked) return refuse("hello proof of work does not hold");
    if (claimed->express != required.express || claimed->work() < required.work()) {
      return refuse("hello proof of work is below the relay's demand");
    }
    if (!relay_lib::signed_timestamp::within_skew(view->timestamp())) return refuse("hello timestamp is outside 9 s");
    auto decoded = ch::decode(view->data().value_or(std::span<const std::uint8_t>()));
    if (!decoded || !*decoded) return refuse("hello is no channel handshake");
    ch::ChannelHandshake& hello = **decoded;
    r.identity = hello.identity;
    r.client_max_bytes_per_second = hello.client_max_bytes_per_second;
    if (hello.phase != ch::Phase::Hello || hello.role != ch::Role::Client || hello.identity != env->pub_key || view->pub_key() != env->pub_key) {
      return refuse("hello phase, role or author is wrong");
    }
    // The binding on the relay's own side: the version from the protocol it chose.
    r.context = binding_context(connection);
    auto binding = relay_binding(connection, r.context);
    if (!binding) return refuse("relay exporter failed");
    r.binding_matched = *binding == hello.exporter_binding;
    if (!r.binding_matched) return refuse("hello exporter binding mismatch");
    return {r, std::move(hello)};
  }

  Bytes reply_to(const ch::ChannelHandshake& hello, const Connection& connection, const Settings& s) {
    const std::string relay = asymmetric::encode_identity(s.key->identity());
    auto binding = relay_binding(connection, binding_context(connection)).value_or(std::array<std::uint8_t, 32>{});
    // What a relay in the middle would send: a reply made for the client's hello, but bound to
    // the session it holds with another peer.
    if (s.fault == ReplyFault::ForeignBinding) binding = other_binding(binding).value_or(common::random::bytes<32>());
    ch::ChannelHandshake reply{.identity = s.fault == ReplyFault::ForeignIdentity
                                               ? asymmetric::generate_signing_key().second.text()
                                               : relay,
                               .expected_peer = hello.identity,
                               .initial_bandwidth_assignment = s.assignment,
                               .exporter_binding = binding,
                               .challenge = common::random::bytes<32>(),
                               .relay_announcement = {.state = ba::Announcement::State::WithPort, .port = 4433},
                               .phase = ch::Phase::Reply,
                               .role = ch::Role::Relay,
                               .peer_challenge = hello.challenge};
    if (s.fault == ReplyFault::OtherExpectedPeer) reply.expected_peer = asymmetric::generate_signing_key().second.text();
    if (s.fault == ReplyFault::WrongPeerChallenge) reply.peer_challenge = common::random::bytes<32>();
    Bytes data = ch::encode(reply).value();
    if (s.fault == ReplyFault::NotHandshake) data = {8, 0, 0, 0, 'V', 'L', 'P', 'S', 4, 0, 4, 0};
    auto serialized = relay_block(relay, std::move(data), s.age, s.declared);
    const std::optional<std::string_view> target =
        s.fault == ReplyFault::Targeted ? std::optional<std::string_view>(hello.identity) : std::nullopt;
    const std::uint16_t command = s.fault == ReplyFault::ReplyCommand1 ? std::uint16_t{1} : ch::kReplyCommand;
    return seal(*s.key, serialized, command, target, s.fault == ReplyFault::BadSignature);
  }

  static asio::awaitable<void> answer(std::shared_ptr<State> state, Connection connection, quic::runtime::BiStreams streams) {
    auto& [send, recv] = streams;
    const Settings s = state->settings();
    auto request = co_await recv.read_to_end(kRequestLimit);
    if (!request) co_return;
    if (s.fault == ReplyFault::Silent) {
      (void)co_await connection.closed();  // the stream stays open and unanswered
      co_return;
    }
    Bytes answer;
    if (s.fault == ReplyFault::Padding) {
      answer.assign(s.padding, 0x5A);
    } else {
      auto [record, hello] = check_hello(*request, connection, s.required);
      if (hello) {
        std::lock_guard lock(state->mutex);
        state->clients[&connection.state()] = hello->identity;
      }
      state->record(std::move(record));
      if (hello && s.fault != ReplyFault::Empty) answer = state->reply_to(*hello, connection, s);
      if (s.fault == ReplyFault::Truncated) answer.resize(answer.size() / 2);
    }
    if (auto written = co_await send.write_all(answer); !written) co_return;
    (void)send.finish();
  }

  static asio::awaitable<void> hold_for(std::chrono::milliseconds hold) {
    if (hold.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, hold);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }

  // One pushed stream: written, held, finished, and on a bidirectional stream the answer read.
  static asio::awaitable<void> push_one(std::shared_ptr<State> state, Connection connection, std::size_t index,
                                        StreamPush item) {
    if (!item.bidirectional) {
      auto opening = connection.open_uni();
      auto stream = co_await std::move(opening);
      if (!stream) co_return;
      auto writing = stream->write_all(item.bytes);
      if (auto written = co_await std::move(writing); !written) co_return;
      auto holding = hold_for(item.hold);
      co_await std::move(holding);
      (void)stream->finish();
      co_return;
    }
    auto opening = connection.open_bi();
    auto streams = co_await std::move(opening);
    if (!streams) co_return;
    auto& [send, recv] = *streams;
    auto writing = send.write_all(item.bytes);
    if (auto written = co_await std::move(writing); !written) co_return;
    auto holding = hold_for(item.hold);
    co_await std::move(holding);
    (void)send.finish();
    auto reading = recv.read_to_end(kAnswerLimit);
    auto answer = co_await std::move(reading);
    StreamAnswer recorded{.push = index};
    if (answer) {
      recorded.bytes = std::move(*answer);
    } else {
      recorded.error = "answer not read to its end";
    }
    std::lock_guard lock(state->mutex);
    state->answers.push_back(std::move(recorded));
  }

  // `from`: the pushes made before the connection counted as served, which it does not get.
  static asio::awaitable<void> push_loop(std::shared_ptr<State> state, Connection connection, std::uint64_t cursor,
                                        std::size_t from) {
    struct Closed {
      State& state;
      std::uint64_t cursor;
      ~Closed() { state.close_cursor(cursor); }
    } closed{*state, cursor};
    auto version = state->pushed.snapshot().second;
    std::size_t next = from;  // only what is pushed from now on
    for (;;) {
      while (auto item = state->push_at(cursor, next)) {
        const std::size_t index = next++;
        if (item->bidirectional || item->hold.count() > 0) {
          auto executor = co_await asio::this_coro::executor;
          asio::co_spawn(executor, push_one(state, connection, index, std::move(*item)), asio::detached);
          continue;
        }
        auto stream = co_await connection.open_uni();
        if (!stream) co_return;
        // Taken whole, the bytes and the stream's end reach the socket together in finish(), as
        // a relay forwards a small message; only a stream short of room waits for it.
        std::span<const std::uint8_t> remaining = item->bytes;
        auto taken = stream->try_write_before_finish(remaining);
        if (!taken) {
          auto rest = stream->write_all(remaining);
          taken.emplace(co_await std::move(rest));
        }
        if (!*taken) co_return;
        (void)stream->finish();
      }
      // Callback arms: the wait for the next push costs no coroutine of its own a push.
      namespace arm = common::rt::arm;
      auto raced = common::rt::first_of(
          common::rt::Race::Fixed,
          arm::when([&] { return connection.closed_waiter(); }, [&] { return connection.close_reason().has_value(); }),
          arm::when([&] { return state->pushed.change_waiter(); },
                    [&] { return state->pushed.snapshot().second != version; }));
      const std::size_t chosen = (co_await std::move(raced)).index();
      if (chosen == 0) co_return;
      version = state->pushed.snapshot().second;
    }
  }
};

RelayHandshake::RelayHandshake(std::shared_ptr<const asymmetric::LocalSigningKey> key, std::optional<Difficulty> required)
    : state_(std::make_shared<State>()) {
  state_->key = key ? std::move(key) : asymmetric::generate_signing_key().first;
  state_->required = required.value_or(compiled_in_client_handshake());
}

RelayHandshake::~RelayHandshake() = default;

std::string RelayHandshake::identity() const {
  std::lock_guard lock(state_->mutex);
  return asymmetric::encode_identity(state_->key->identity());
}

void RelayHandshake::set_fault(ReplyFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->fault = fault;
}
void RelayHandshake::set_padding(std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->padding = bytes;
}
void RelayHandshake::set_block_age(std::chrono::nanoseconds age) {
  std::lock_guard lock(state_->mutex);
  state_->age = age;
}
void RelayHandshake::set_declared(std::optional<Difficulty> difficulty) {
  std::lock_guard lock(state_->mutex);
  state_->declared = difficulty;
}
void RelayHandshake::set_assignment(std::optional<ba::Assignment> assignment) {
  std::lock_guard lock(state_->mutex);
  state_->assignment = std::move(assignment);
}
void RelayHandshake::set_signer(std::shared_ptr<const asymmetric::LocalSigningKey> key) {
  std::lock_guard lock(state_->mutex);
  state_->key = std::move(key);
}

std::vector<HandshakeRecord> RelayHandshake::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t RelayHandshake::streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams;
}

std::size_t RelayHandshake::sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->session_bindings.size();
}

Bytes RelayHandshake::update_frame(const std::string& target, const ba::Assignment& assignment,
                                   const UpdateOptions& options) const {
  std::shared_ptr<const asymmetric::LocalSigningKey> key = options.signer;
  if (!key) {
    std::lock_guard lock(state_->mutex);
    key = state_->key;
  }
  auto serialized = relay_block(asymmetric::encode_identity(key->identity()), ba::encode(assignment), options.age,
                                options.declared);
  return seal(*key, serialized, options.command, options.target.value_or(target), options.flip_signature);
}

Bytes RelayHandshake::command_frame(std::uint16_t kind, Bytes data, const NoticeOptions& options) const {
  std::shared_ptr<const asymmetric::LocalSigningKey> key = options.signer;
  if (!key) {
    std::lock_guard lock(state_->mutex);
    key = state_->key;
  }
  auto serialized = relay_block(asymmetric::encode_identity(key->identity()), std::move(data), options.age, std::nullopt);
  std::optional<std::string_view> target;
  if (options.target) target = *options.target;
  return seal(*key, serialized, kind, target, false);
}

Bytes RelayHandshake::notice_frame(std::uint16_t kind, const NoticeNode& node, const NoticeOptions& options) const {
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<std::uint8_t> event_id;
  if (node.event_id) event_id.assign(node.event_id->begin(), node.event_id->end());
  fbb.Finish(relay_lib::schema::generated::CreateNodeAnnouncementDirect(
      fbb, node.pub_key.c_str(), node.relay ? 1 : 0, node.address ? node.address->c_str() : nullptr,
      node.home_relay ? node.home_relay->c_str() : nullptr, node.event_id ? &event_id : nullptr));
  return command_frame(kind, Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()), options);
}

void RelayHandshake::push(Bytes frame) { push_stream({.bytes = std::move(frame)}); }

void RelayHandshake::tear_down_sessions(const std::string& identity) {
  push(notice_frame(kReconnectedNotice, {.pub_key = identity}));
}

Bytes RelayHandshake::mailbox_frame(const std::string& target, const Bytes& stored, const std::array<std::uint8_t, 32>& message_id,
                                    const NoticeOptions& options) const {
  flatbuffers::FlatBufferBuilder fbb;
  auto id = fbb.CreateVector(message_id.data(), message_id.size());
  auto payload = fbb.CreateVector(stored);
  fbb.Finish(relay_lib::schema::generated::CreateMailboxMessage(fbb, id, payload));
  NoticeOptions addressed = options;
  if (!addressed.target) addressed.target = target;
  return command_frame(34, Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()), addressed);
}

void RelayHandshake::push_stream(StreamPush push) {
  std::size_t count = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->pushes.push_back(std::move(push));
    count = state_->first_push + state_->pushes.size();
  }
  state_->pushed.store(count);
}

std::optional<std::string> RelayHandshake::client_of(const Connection& connection) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->clients.find(&connection.state());
  if (found == state_->clients.end()) return std::nullopt;
  return found->second;
}

bool RelayHandshake::serves(std::string_view identity) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& [_, client] : state_->clients)
    if (client == identity) return true;
  return false;
}

std::vector<StreamAnswer> RelayHandshake::answers() const {
  std::lock_guard lock(state_->mutex);
  return state_->answers;
}

asio::awaitable<void> RelayHandshake::serve(Connection connection, asio::any_io_executor executor) {
  auto state = state_;
  // Read before the session counts: a push made once sessions() shows it reaches it.
  const auto [cursor, from] = state->open_cursor();
  state->add_session(connection);
  asio::co_spawn(executor, State::push_loop(state, connection, cursor, from), asio::detached);
  for (;;) {
    auto streams = co_await connection.accept_bi();
    if (!streams) co_return;
    asio::co_spawn(executor, State::answer(state, connection, std::move(*streams)), asio::detached);
  }
}

}  // namespace support
