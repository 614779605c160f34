/*
 * Serves one relay connection from set-up to disconnection. serve_connection builds a Receiver,
 * whose loop polls four sources (connection close, ended message tasks, ended readers, new
 * streams) and sleeps on one wake signal when none of them acts. A stream passes from start_read
 * through finish_read to handle_stream_batch, which classifies the payload and spawns a message
 * task for its data envelopes; its permit travels along. The loop holds the manager weakly while
 * it waits, and end has to run after it to stop the tasks and report the disconnection.
 */
#include "vantor_client_lib/network/receiver/receiver.h"

#include <fmt/format.h>

#include "common/random.h"
#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "quic/core/connection_error.h"
#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/receiver/envelopes.h"
#include "vantor_client_lib/network/receiver/live/dispatcher.h"
#include "vantor_client_lib/network/receiver/live/proof_lanes.h"
#include "vantor_client_lib/network/receiver/mailbox.h"
#include "vantor_client_lib/network/receiver/messages.h"

namespace vantor_client_lib::network::receiver {

namespace asio = boost::asio;
namespace rt = common::rt;
namespace stream_batch = relay_lib::schema::stream_batch;
namespace packet_path = relay_lib::telemetry::packet_path;
using diagnostics::AcceptedStream;
using diagnostics::StreamPermit;
using relay_lib::metrics::Outcome;
using relay_lib::metrics::ReceiveItem;
using Waker = quic::runtime::runtime::Waker;

std::string_view text(ReadError error) {
  return error == ReadError::TimedOut ? "stream read timed out" : "stream framing or size limit failed";
}

namespace {

using ReaderResult = common::Result<StreamRecord, ReadError>;
using WholeStream = common::Result<std::vector<std::uint8_t>, quic::runtime::ReadToEndError>;

// The start of a stream's read: its stages from here on.
diagnostics::StreamStages start_read(AcceptedStream& stream) {
  diagnostics::StreamStages stages = stream.stages;
  if (stages.accepted) stages.read_started = packet_path::now_us();
  stream.to_reader_start.finish(Outcome::Succeeded);
  return stages;
}

// The end of a stream's read (`read` none: it timed out), its measurements finished.
ReaderResult finish_read(AcceptedStream& stream, diagnostics::StreamStages stages, WholeStream* read) {
  if (stages.accepted) stages.read_completed = packet_path::now_us();
  std::optional<ReadError> error;
  // The null check comes before *read is looked at, and any error leaves length at 0, so value()
  // is not called on a failed result.
  if (read == nullptr) {
    error = ReadError::TimedOut;
  } else if (!*read) {
    error = ReadError::Framing;
  }
  const std::size_t length = error ? 0 : read->value().size();
  // The frame's completion ends one phase and starts the next: one reading for both.
  const auto completed_at = relay_lib::metrics::Clock::now();
  stream.to_frame_complete.add(ReceiveItem::EncodedBytes, length);
  stream.to_frame_complete.finish(error ? Outcome::Failed : Outcome::Succeeded, completed_at);
  if (error) return std::unexpected(*error);  // the slot, the send half and the stream go with the stream
  // The payload is moved out here, which is why length was taken earlier. A successful record
  // carries a started classification timer, and handle_stream_batch relies on that.
  return StreamRecord{.stages = stages,
                      .send = std::move(stream.send),
                      .permit = std::move(stream.permit),
                      .payload = std::move(read->value()),
                      .classification =
                          diagnostics::start_phase_at(completed_at, diagnostics::kFrameCompleteToClassified, 1, length)};
}

// The rest of a stream's read, from what `state` already holds, within the timeout.
asio::awaitable<ReaderResult> read_rest(AcceptedStream stream, diagnostics::StreamStages stages,
                                        quic::runtime::ReadToEnd state, std::chrono::steady_clock::duration read_timeout) {
  // One deadline covers the whole rest of the stream and is not pushed back by data that trickles
  // in: with 2 s, a wake after 1.5 s leaves 0.5 s, not another 2 s.
  const auto due = std::chrono::steady_clock::now() + read_timeout;
  quic::runtime::runtime::WakeSignal signal;
  const Waker waker = signal.waker();
  for (;;) {
    // Armed before the poll, so that a wake in between is kept. The wait and the timer are
    // callback arms: the read runs in this task, with no coroutine of its own.
    auto armed = signal.arm();
    if (auto read = stream.recv.poll_read_to_end(waker, state)) co_return finish_read(stream, stages, &*read);
    // The wake comes first in the biased order, so when data and deadline are ready together the
    // stream is polled once more before it can time out. Index 1 is the timer.
    auto woken_or_due = rt::select_biased(rt::arm::notified(armed), rt::arm::sleep_until(due));
    auto first = co_await std::move(woken_or_due);
    if (first.index() == 1) co_return finish_read(stream, stages, nullptr);
  }
}

}  // namespace

asio::awaitable<common::Result<StreamRecord, ReadError>> read_stream_task(AcceptedStream stream,
                                                                          std::chrono::steady_clock::duration read_timeout) {
  const auto stages = start_read(stream);
  // (Named first: g++ 12 destroys a temporary argument of a co_await twice.)
  auto reading = read_rest(std::move(stream), stages, quic::runtime::ReadToEnd(kStreamReadLimit), read_timeout);
  co_return co_await std::move(reading);
}

namespace {

using PermitHandle = std::shared_ptr<StreamPermit>;

// No error, a close by this side, or an application close with code 0 counts as orderly. An
// application close with code 7 does not, nor does any other kind of error.
bool ended_in_order(const std::optional<quic::core::ConnectionError>& error) {
  if (!error) return true;
  if (error->kind == quic::core::ConnectionError::Kind::LocallyClosed) return true;
  if (error->kind != quic::core::ConnectionError::Kind::ApplicationClosed) return false;
  const auto* close = std::get_if<quic::core::frame::ApplicationClose>(&error->payload);
  return close && close->error_code.value() == 0;
}

// The permit is the task's result, so this handle lasts until the receiver joins the task, not
// merely until the handling ends.
asio::awaitable<PermitHandle> message_stream_task(messages::MessageStreamInputs inputs, PermitHandle permit) {
  // A task that first runs once the manager is stopping drops its envelopes unhandled.
  if (tables_of(*inputs.manager).stopping->snapshot().first) co_return permit;
  auto handling = messages::handle_message_stream(std::move(inputs));
  (void)co_await std::move(handling);
  co_return permit;
}

// Turns a change of the watch into a wake of the receiver's signal. It carries no result; the loop
// compares the watch's version itself.
asio::awaitable<void> wake_on_change(std::shared_ptr<rt::Watch<bool>> watch, std::uint64_t seen, Waker waker) {
  co_await watch->changed(seen);
  waker.wake();
}

asio::awaitable<void> wake_on_close(quic::runtime::Connection connection, Waker waker) {
  co_await connection.closed();
  waker.wake();
}

// The receiver's state between its set-up and its end; touched by the receiver's task only.
struct Receiver {
  ServeInputs in;
  quic::runtime::Connection connection;
  bool batch_delivery = false;
  asio::any_io_executor executor;
  quic::runtime::runtime::WakeSignal signal{};
  std::shared_ptr<rt::Semaphore> slots = std::make_shared<rt::Semaphore>(kMaxStreamTasks);
  // Declaration order matters: stop must precede lanes, and executor the task sets, as their
  // initialisers read those members.
  std::shared_ptr<rt::Watch<bool>> stop = std::make_shared<rt::Watch<bool>>(false);
  std::shared_ptr<mailbox::Lanes> lanes = std::make_shared<mailbox::Lanes>(stop);
  // Empty until serve_connection fills them with the manager at hand, and empty again after end.
  // While empty, the parser gets null for frames and proofs.
  std::optional<live::LiveFrameSender> frames{};
  std::shared_ptr<live::ProofLanes> proofs{};
  rt::TaskSet<ReaderResult> readers{executor};
  rt::TaskSet<PermitHandle> message_tasks{executor};
  std::optional<diagnostics::ReceivePhaseTimer> saturation{};

  std::size_t tasks() const { return readers.size() + message_tasks.size(); }
  // Called when a task is joined, as that takes the count below the limit. If a joined reader
  // leads to a message task, 16 falls to 15 and returns to 16, and the loop's next pass starts a
  // new phase.
  void finish_saturation() {
    if (saturation) saturation->finish(Outcome::Succeeded);
    saturation.reset();
  }

  // Each way out finishes the classification timer first: Failed for a refused batch, Succeeded
  // even when no data envelope remains.
  void handle_stream_batch(StreamRecord record, const std::shared_ptr<NetworkManager>& manager) {
    auto& timer = *record.classification;
    // The pointers borrow from record and this receiver, which outlast the parse calls below. The
    // permit is copied, not moved, because the message task still needs it.
    ParseInputs parse{.manager = manager,
                      .connection = &in.connection,
                      .stream_key = in.stream_key,
                      .stages = &record.stages,
                      .timer = &timer,
                      .frames = frames ? &*frames : nullptr,
                      .proofs = proofs.get(),
                      .permit = record.permit};
    std::vector<DataEnvelope> data;
    const std::span<const std::uint8_t> payload = record.payload;
    if (!batch_delivery) {
      data = parse_endpoint_envelope(payload, parse);
    } else {
      // Three outcomes: an error refuses the stream, a Batch is split into its members, and
      // anything else is one envelope parsed from the same payload.
      auto decoded = stream_batch::decode(payload);
      if (!decoded) {
        tables_of(*manager).emit_diagnostic("Incoming stream batch rejected: " + decoded.error().text());
        timer.finish(Outcome::Failed);
        return;
      }
      if (const auto* batch = std::get_if<stream_batch::Batch>(&*decoded)) {
        // A batch that came with a send half is refused whole, before any member is parsed.
        if (record.send) {
          tables_of(*manager).emit_diagnostic("Incoming stream batch requires unidirectional delivery");
          timer.finish(Outcome::Failed);
          return;
        }
        data = parse_batch_members(*batch, parse);
      } else {
        data = parse_endpoint_envelope(payload, parse);
      }
    }
    timer.finish(Outcome::Succeeded);
    if (data.empty()) return;
    messages::MessageStreamInputs task{.envelopes = std::move(data),
                                       .send = std::move(record.send),
                                       .connection = in.connection,
                                       .manager = manager,
                                       .quic = connection,
                                       .lanes = lanes};
    // The permit moves straight from the record into the message task, so the slot passes from
    // reading to handling with no gap in which a further stream could take it.
    message_tasks.spawn(message_stream_task(std::move(task), std::move(record.permit)));
  }

  // Two layers of failure are told apart: joined holds an error when the task itself failed,
  // *joined when the read timed out or failed. Either costs one diagnostic and the receiver
  // carries on.
  void on_reader(rt::TaskSet<ReaderResult>::Joined joined, const std::shared_ptr<NetworkManager>& manager) {
    finish_saturation();
    if (!joined) return tables_of(*manager).emit_diagnostic("Incoming stream reader failed: " + joined.error().text());
    if (!*joined) return tables_of(*manager).emit_diagnostic(fmt::format("Incoming stream rejected: {}", text(joined->error())));
    handle_stream_batch(std::move(joined->value()), manager);
  }

  // A stream whose whole content has arrived (a small one mostly comes in one packet) is read
  // and handled here, with no task; else a task reads the rest within the read timeout.
  void read(AcceptedStream stream, const Waker& waker, const std::shared_ptr<NetworkManager>& manager) {
    const auto stages = start_read(stream);
    quic::runtime::ReadToEnd state(kStreamReadLimit);
    if (auto whole = stream.recv.poll_read_to_end(waker, state)) {
      auto record = finish_read(stream, stages, &*whole);
      if (!record) return tables_of(*manager).emit_diagnostic(fmt::format("Incoming stream rejected: {}", text(record.error())));
      return handle_stream_batch(std::move(*record), manager);
    }
    // The state moves along with the stream, so the task continues from this first poll. Its 2 s
    // start when the task runs, and the stream now counts in tasks().
    readers.spawn(read_rest(std::move(stream), stages, std::move(state), std::chrono::seconds(2)));
  }

  void on_message_task(rt::TaskSet<PermitHandle>::Joined joined, const std::shared_ptr<NetworkManager>& manager) {
    finish_saturation();
    if (!joined) tables_of(*manager).emit_diagnostic("Incoming legacy delivery failed: " + joined.error().text());
    // An ended task's permit handle goes here.
  }

  // Waits for a wake of the signal or an ended stream task; the signal's wait is a callback arm,
  // with no coroutine of its own.
  asio::awaitable<void> wait(rt::Notify::Waiter& armed) {
    // Only sets that hold tasks join the race, and the signal is part of each form of the wait, so
    // a stop or a close can end it in every case. The winner is not inspected, since the loop
    // polls its sources again.
    const bool reading = !readers.empty(), handling = !message_tasks.empty();
    if (reading && handling) {
      // One fair race of three (a nested pair would favour the outer arm and cost a second race).
      auto any = rt::first_of(rt::Race::Fair, rt::arm::notified(armed), readers.wait_ended(), message_tasks.wait_ended());
      co_await std::move(any);
    } else if (reading || handling) {
      auto ends = reading ? readers.wait_ended() : message_tasks.wait_ended();
      auto either = rt::select_random(rt::arm::notified(armed), std::move(ends));
      co_await std::move(either);
    } else {
      co_await armed.wait();
    }
  }

  asio::awaitable<void> loop() {
    const Waker waker = signal.waker();
    diagnostics::StreamAcceptance acceptance(slots, connection, waker);
    std::uint64_t seen = 0;
    {
      // The version is read before the follower starts, and the strong reference ends with this
      // block. A stop between here and the first pass shows as a version other than seen.
      auto manager = in.manager.lock();
      if (!manager) co_return;
      seen = tables_of(*manager).stopping->snapshot().second;
    }
    rt::TaskSet<void> followers(executor);
    if (auto manager = in.manager.lock()) followers.spawn(wake_on_change(tables_of(*manager).stopping, seen, waker));
    followers.spawn(wake_on_close(connection, waker));

    for (;;) {
      // Armed before the sources are polled, so a stream that arrives just after its source was
      // tried still ends the wait below.
      auto armed = signal.arm();
      auto manager = in.manager.lock();
      if (!manager) co_return;
      // The version is compared, not the flag, so a change ends the loop whatever value it left.
      if (tables_of(*manager).stopping->snapshot().second != seen) co_return;
      // One count serves the whole pass: the pass stops at the first source that acts, so no join
      // or spawn can make it stale before the accept check.
      const std::size_t running = tasks();
      if (running >= kMaxStreamTasks && !saturation) {
        saturation = diagnostics::start_phase(diagnostics::kReaderDispatchCapacitySaturated);
      } else if (running < kMaxStreamTasks && saturation) {
        saturation->finish(Outcome::Succeeded);
        saturation.reset();
      }
      // At the limit the acceptance is reset and its poll below is skipped, until a joined task
      // brings the count under 16.
      if (running >= kMaxStreamTasks) acceptance.reset();

      // The sources in a cyclic order from a random start, so that none starves another.
      bool acted = false, end = false;
      // A start of 3 gives the order 3, 0, 1, 2, so accepting is tried first; a start of 1 gives
      // 1, 2, 3, 0.
      const auto start = static_cast<unsigned>(common::random::u64() % 4);
      for (unsigned k = 0; k < 4 && !acted; ++k) {
        switch ((start + k) % 4) {
          case 0:
            if (connection.close_reason()) acted = end = true;
            break;
          case 1:
            if (auto joined = message_tasks.try_join_next()) {
              on_message_task(std::move(*joined), manager);
              acted = true;
            }
            break;
          case 2:
            if (auto joined = readers.try_join_next()) {
              on_reader(std::move(*joined), manager);
              acted = true;
            }
            break;
          default:
            if (running < kMaxStreamTasks) {
              if (auto accepted = acceptance.poll(waker)) {
                acted = true;
                if (!*accepted) {
                  end = true;
                } else {
                  read(std::move(**accepted), waker, manager);
                }
              }
            }
            break;
        }
      }
      if (end) co_return;
      // Work found means another full pass, stop check included. The receiver sleeps only after a
      // pass in which no source acted.
      if (acted) continue;
      manager.reset();  // never kept alive across a wait
      co_await wait(armed);
    }
  }

  // The end: the watchers of the stop watch see it, every stream task is aborted, the transport
  // is closed (its statistics logged while it was still open) and the manager learns of the
  // relay's loss, with how the connection ended before this side closed it.
  void end() {
    // Set before the handles below are dropped, so that whoever shares this watch can already see
    // the stop when its handle goes.
    stop->store(true);
    lanes.reset();
    proofs.reset();  // its lanes end on the stop watch
    frames.reset();
    saturation.reset();
    message_tasks.abort_all();
    readers.abort_all();
    // Taken before the disconnection is reported, because LocallyClosed counts as orderly and a
    // reason set by our own close would hide how the relay ended the connection. Without a
    // transport there is no reason, which also counts as orderly.
    const auto reason = in.connection.client.transport ? in.connection.client.transport->close_reason() : std::nullopt;
    if (in.connection.client.transport) relay_lib::transport::quic_client::log_transport_closing(*in.connection.client.transport);
    if (auto manager = in.manager.lock()) {
      std::vector<std::string> states;
      if (in.connection.client.identity_states)
        in.connection.client.identity_states->for_each(
            [&](const std::string& id, const std::weak_ptr<client::RelayIdentityState>&) { states.push_back(id); });
      tables_of(*manager).relay_disconnected({.key = in.connection.key,
                                              .alias = in.connection.alias,
                                              .relay_identity = in.relay_identity,
                                              .transport = in.connection.client.transport,
                                              .budget_id = in.connection.client.identity_state ? in.connection.client.identity_state->budget_id : 0},
                                             in.identities, states, ended_in_order(reason));
    }
    in.connection.client.release_pacing();
  }
};

// What ends the receiver when the relay client has no connection or the manager is gone at set-up.
void end_without_receiving(ServeInputs& in) {
  // The counterpart of Receiver::end for a connection that never received: no identity states are
  // listed, and the end is reported as not in order.
  if (auto manager = in.manager.lock()) {
    tables_of(*manager).relay_disconnected({.key = in.connection.key,
                                            .alias = in.connection.alias,
                                            .relay_identity = in.relay_identity,
                                            .transport = in.connection.client.transport,
                                            .budget_id = in.connection.client.identity_state ? in.connection.client.identity_state->budget_id : 0},
                                           in.identities, {}, false);
  }
  in.connection.client.release_pacing();
}

}  // namespace

asio::awaitable<void> serve_connection(ServeInputs inputs) {
  // A reference into inputs, so it must not be used once inputs has moved into the Receiver; the
  // connection is copied out before that.
  const auto& transport = inputs.connection.client.transport;
  if (!transport || !transport->connection()) {
    end_without_receiving(inputs);
    co_return;
  }
  quic::runtime::Connection connection = *transport->connection();
  const auto handshake = connection.handshake_data();
  const bool batch_delivery = handshake && handshake->protocol &&
                              std::string_view(reinterpret_cast<const char*>(handshake->protocol->data()),
                                               handshake->protocol->size()) == relay_lib::transport::quic_client::kBatchProtocol;
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<Receiver> receiver(new Receiver{.in = std::move(inputs),
                                                 .connection = std::move(connection),
                                                 .batch_delivery = batch_delivery,
                                                 .executor = executor});
  {
    // The strong reference is confined to this block. Held across the loop, it would keep the
    // manager alive for as long as the connection, and the loop could not notice that its other
    // owners are gone.
    auto manager = receiver->in.manager.lock();
    if (!manager) {
      receiver->end();
      co_return;
    }
    // The dispatcher comes first, as the proof lanes are created with its sender. They also get
    // the receiver's semaphore, waker and stop watch.
    receiver->frames.emplace(live::staging::spawn_dispatcher(tables_of(manager), receiver->stop));
    receiver->proofs = live::ProofLanes::create({.frames = *receiver->frames,
                                                 .slots = receiver->slots,
                                                 .receiver = receiver->signal.waker(),
                                                 .stop = receiver->stop,
                                                 .manager = tables_of(manager)});
  }
  co_await receiver->loop();
  receiver->end();
}

}  // namespace vantor_client_lib::network::receiver
