// Two stream tables exchange real frames over a seeded lossy link (loss, reordering,
// duplication, spurious loss declarations). Writers and readers act only on the wake-ups the
// tables give them (notices, the blocked-writer index), so a lost wake-up shows as a stall.
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quic/core/streams/harness.h"

namespace streams_exchange_test {

using namespace stream_harness;

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;
// Drives a client and a server application against each other, one numbered step at a time, until
// every planned stream has run its course. In a step, both tables build packets, the simulated
// link drops, delays or copies them, due acknowledgements and losses reach the senders, and then
// both applications act on their notices. One seeded generator feeds the link and both
// applications, so the order of draws is part of each scenario. At the end, SHA-256 digests
// compare the bytes read with those written, and the credit counters must balance.
Digest sha256(const std::vector<std::uint8_t>& data) {
  Digest d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

// The opener picks the fate. A reset is carried out by the writer itself, while a stop is carried
// out by the other side, which looks the fate up when it accepts the stream.
enum class Fate { Complete, ResetBySender, StoppedByReceiver };

struct Outgoing {
  std::vector<std::uint8_t> data;
  std::size_t written = 0;
  Fate fate = Fate::Complete;
  bool ready = true;      // the writer may try; cleared on Blocked until a wake-up
  bool finished = false;  // finish() called
  bool reset = false;
  bool acked = false;  // Finished notice, or the reset half released
};

// `received` counts bytes read, while `data` reaches to the highest offset seen, so during
// unordered reads `data` can be longer and hold zero-filled gaps.
struct Incoming {
  std::vector<std::uint8_t> data;
  std::uint64_t received = 0;
  bool ordered = true;
  bool stop_planned = false;
  bool stopped = false;
  bool ended = false;
  bool reset_seen = false;
  bool done() const { return ended || reset_seen || stopped; }
};

// The three rates are probabilities rolled per packet. `spurious` and `duplicate` are rolled only
// for packets that escaped `loss`.
struct Scenario {
  const char* name;
  std::uint64_t seed;
  bool admission;
  bool fairness;
  double loss;
  double duplicate;
  double spurious;
};

class App {
 public:
  App(Peer& peer, std::mt19937_64& rng) : peer_(peer), rng_(rng) {}

  // Client: a stream to open, with its data and fate.
  void plan(Dir dir, std::vector<std::uint8_t> data, Fate fate, std::int32_t priority) {
    plans_[dir_index(dir)].push_back({std::move(data), fate, priority});
  }

  // Notices come before reading and writing, so a stream woken in this step is served in this
  // step. Opening comes first, so a new stream also gets its first write at once.
  void step() {
    open_planned();
    for (const StreamNotice& n : peer_.notices()) handle(n);
    read_all();
    write_all();
    // With admission on, writers waiting in the index are woken one at a time, and each writes
    // before the next is offered.
    while (auto id = peer_.table.next_indexed_writable()) {
      auto it = out.find(*id);
      if (it == out.end()) continue;
      it->second.ready = true;
      write(*id, it->second);
    }
    // Disturbed streams are judged by their send half leaving the table, because a reset one
    // cannot be expected to give a Finished notice.
    for (auto& [id, o] : out) {
      if ((o.reset || o.fate != Fate::Complete) && !o.acked && !peer_.table.send_halves.contains(id)) o.acked = true;
    }
  }

  bool done() const {
    if (!plans_[0].empty() || !plans_[1].empty()) return false;
    for (const auto& [id, o] : out) {
      if (!o.acked) return false;
    }
    for (const auto& [id, i] : in) {
      if (!i.done()) return false;
    }
    return true;
  }

  std::map<StreamId, Outgoing> out;
  std::map<StreamId, Incoming> in;
  // Receiver side: the fates the sender chose for the streams it opened.
  const std::map<StreamId, Fate>* peer_fates = nullptr;
  std::uint64_t available_notices = 0;

 private:
  struct Plan {
    std::vector<std::uint8_t> data;
    Fate fate;
    std::int32_t priority;
  };

  void open_planned() {
    for (Dir d : {Dir::Bi, Dir::Uni}) {
      auto& plans = plans_[dir_index(d)];
      // Each direction waits on its own flag, so running out of bidirectional streams does not
      // hold up unidirectional ones. A refused plan stays at the front.
      while (!plans.empty() && !waiting_[dir_index(d)]) {
        auto id = peer_.table.open(d, false);
        if (!id) {
          waiting_[dir_index(d)] = true;  // until an Available notice
          break;
        }
        Plan p = std::move(plans.front());
        plans.erase(plans.begin());
        ASSERT_TRUE(peer_.send(*id).set_priority(p.priority));
        out[*id] = Outgoing{std::move(p.data), 0, p.fate};
        if (d == Dir::Bi) in[*id] = Incoming{};
        // Recorded before any packet can carry the stream, so the peer's accept() finds the fate.
        opened_fates[*id] = p.fate;
      }
    }
  }

  void handle(const StreamNotice& n) {
    switch (n.kind) {
      case StreamNotice::Kind::Opened:
        while (auto id = peer_.table.accept(n.dir)) accept(*id);
        break;
      case StreamNotice::Kind::Readable:
        readable_.insert(n.id);
        break;
      case StreamNotice::Kind::Writable:
        if (auto it = out.find(n.id); it != out.end()) it->second.ready = true;
        break;
      case StreamNotice::Kind::Finished:
        if (auto it = out.find(n.id); it != out.end()) it->second.acked = true;
        break;
      case StreamNotice::Kind::Stopped:
        // What a stream handle does when the peer stops it: reset with the peer's code.
        if (auto it = out.find(n.id); it != out.end() && !it->second.reset) {
          it->second.reset = true;
          (void)peer_.send(n.id).reset(n.error_code);
        }
        break;
      case StreamNotice::Kind::Available:
        ++available_notices;
        // open_planned() has already run in this step, so the retry happens in the next one.
        waiting_[dir_index(n.dir)] = false;
        break;
    }
  }

  void accept(StreamId id) {
    Incoming i;
    // One draw in ten, the value 0, selects unordered reading for the stream's whole life.
    i.ordered = std::uniform_int_distribution<int>(0, 9)(rng_) != 0;
    if (peer_fates) {
      auto f = peer_fates->find(id);
      i.stop_planned = f != peer_fates->end() && f->second == Fate::StoppedByReceiver;
    }
    in[id] = i;
    // Data may have arrived before the stream was accepted, so the first read does not wait for a
    // Readable notice.
    readable_.insert(id);
    if (id.dir() == Dir::Bi) {
      std::vector<std::uint8_t> response(std::uniform_int_distribution<std::size_t>(0, 9000)(rng_));
      for (auto& b : response) b = static_cast<std::uint8_t>(rng_());
      out[id] = Outgoing{std::move(response)};
    }
  }

  void read_all() {
    std::set<StreamId> now;
    // Takes the wake-ups and leaves the set empty. A stream is read again only after another
    // notice, which is how a lost one becomes a stall.
    now.swap(readable_);
    for (StreamId id : now) {
      auto it = in.find(id);
      if (it == in.end() || it->second.done()) continue;
      read(id, it->second);
    }
  }

  void read(StreamId id, Incoming& i) {
    auto pass = peer_.recv(id).read(i.ordered);
    if (!pass) return;  // closed already
    for (;;) {
      auto c = pass->next(std::uniform_int_distribution<std::size_t>(1, 3000)(rng_));
      // Errors other than Reset just end the pass with the flags unchanged, and the stream waits
      // for its next notice.
      if (!c) {
        if (c.error().kind == StreamReadError::Kind::Reset) i.reset_seen = true;
        break;
      }
      // A successful result without a chunk marks the end of the stream.
      if (!*c) {
        i.ended = true;
        break;
      }
      const ReceivedChunk& chunk = **c;
      const std::uint64_t end = chunk.offset + chunk.bytes.size();
      // Unordered chunks can land past the current end: 1000 bytes at offset 5000 grow the buffer
      // to 6000, and the gap is filled by later chunks.
      if (i.data.size() < end) i.data.resize(end);
      std::copy(chunk.bytes.span().begin(), chunk.bytes.span().end(), i.data.begin() + chunk.offset);
      i.received += chunk.bytes.size();
      if (i.stop_planned && i.received >= 1000) break;
    }
    // The pass is closed on each way out of the loop, before stop() acts on the same stream.
    pass->finalize();
    if (i.stop_planned && i.received >= 1000 && !i.done()) {
      ASSERT_TRUE(peer_.recv(id).stop(VarInt::from_u32(7)));
      i.stopped = true;
    }
  }

  void write_all() {
    for (auto& [id, o] : out) write(id, o);
  }

  void write(StreamId id, Outgoing& o) {
    while (o.ready && !o.finished && !o.reset) {
      // Tested before the finish branch, so the stream is reset even if one write took everything.
      // With 4000 bytes the reset comes once 2000 or more are written.
      if (o.fate == Fate::ResetBySender && o.written >= o.data.size() / 2) {
        o.reset = true;
        ASSERT_TRUE(peer_.send(id).reset(VarInt::from_u32(9)));
        return;
      }
      // An empty stream gets here on the first round and is finished without a write.
      if (o.written == o.data.size()) {
        auto f = peer_.send(id).finish();
        // The stop can surface here before its notice is handled. Setting `reset` keeps handle()
        // from resetting a second time.
        if (!f && f.error().kind == StreamFinishError::Kind::Stopped) {
          o.reset = true;
          (void)peer_.send(id).reset(f.error().error_code);
          return;
        }
        ASSERT_TRUE(f);
        o.finished = true;
        return;
      }
      // A write may take only part of the data, so the loop offers the rest until the table
      // reports Blocked.
      auto n = peer_.send(id).write(std::span(o.data).subspan(o.written));
      if (!n) {
        if (n.error().kind == StreamWriteError::Kind::Stopped) {
          o.reset = true;
          (void)peer_.send(id).reset(n.error().error_code);
          return;
        }
        ASSERT_EQ(n.error().kind, StreamWriteError::Kind::Blocked);
        o.ready = false;
        return;
      }
      o.written += *n;
    }
  }

 public:
  std::map<StreamId, Fate> opened_fates;

 private:
  Peer& peer_;
  std::mt19937_64& rng_;
  std::array<std::vector<Plan>, 2> plans_;
  std::array<bool, 2> waiting_{};
  std::set<StreamId> readable_;
};

// `to_server` also names the sender: a packet bound for the server was sent by the client, so its
// acknowledgement goes to the client.
struct InFlight {
  std::uint64_t at;  // step of delivery
  bool to_server;
  Packet packet;
};

// Per-step invariants of the flow-control credit on one direction.
void check_credit(const Peer& sender, const Peer& receiver, const char* name) {
  const StreamTable& s = sender.table;
  // The sender's view of the limit may lag behind the receiver's, since MAX_DATA can be lost or
  // delayed, but it must not run ahead of it.
  ASSERT_LE(s.data_sent, s.peer_max_data) << name;
  ASSERT_LE(s.peer_max_data, receiver.table.local_max_data) << name;
  ASSERT_LE(receiver.table.data_received, receiver.table.local_max_data) << name;
  s.send_halves.for_each([&](StreamId, const std::unique_ptr<SendHalf>& h) {
    if (h) {
      ASSERT_LE(h->buffer.offset, h->max_data) << name;
    }
  });
}

TEST(StreamExchange, HundredStreamsOverALossyLink) {
  const Scenario scenarios[] = {
      {"loss, duplicates, fair, admission", 11, true, true, 0.10, 0.05, 0.03},
      {"loss, duplicates, unfair", 12, false, false, 0.10, 0.05, 0.03},
      {"heavy loss, unfair, admission", 13, true, false, 0.25, 0.10, 0.05},
      {"heavy loss, fair", 14, false, true, 0.25, 0.10, 0.05},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    std::mt19937_64 rng(sc.seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    // Small windows and concurrency so that MAX_DATA, MAX_STREAM_DATA and MAX_STREAMS all matter.
    Peer client(Side::Client, {6, 6, 64'000, 40'000, 12'000});
    // The client may have only 8 bidirectional and 5 unidirectional streams open at first, so most
    // of its 108 plans wait for MAX_STREAMS.
    Peer server(Side::Server, {8, 5, 64'000, 48'000, 12'000});
    client.fairness = server.fairness = sc.fairness;
    connect(client, server);
    if (sc.admission) {
      ASSERT_TRUE(client.table.activate_admission(false, 16'000));
      ASSERT_TRUE(server.table.activate_admission(false, 9'000));
    }

    App capp(client, rng), sapp(server, rng);
    // Points at the live map, so fates of streams opened later are seen too.
    sapp.peer_fates = &capp.opened_fates;
    std::size_t bidi = 0;
    // 100 complete streams (60 bidirectional, 40 unidirectional), and 8 disturbed ones.
    for (int k = 0; k < 108; ++k) {
      std::vector<std::uint8_t> data(std::uniform_int_distribution<std::size_t>(0, 30'000)(rng));
      // Leaves streams 0, 17, 34, 51, 68 and 85 empty. Stream 102 is cleared as well, but is
      // disturbed and gets 4000 bytes below.
      if (k % 17 == 0) data.clear();
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      const Fate fate = k < 100 ? Fate::Complete : (k % 2 ? Fate::ResetBySender : Fate::StoppedByReceiver);
      // Guarantees enough data to reach the 1000-byte stop threshold and to reset halfway.
      if (fate != Fate::Complete && data.size() < 4000) data.resize(4000, 0x5a);
      // Counts disturbed streams too: 60 of the first 100 plus 6 of the last 8 give 66.
      bidi += k % 5 < 3;
      capp.plan(k % 5 < 3 ? Dir::Bi : Dir::Uni, std::move(data), fate,
                std::uniform_int_distribution<std::int32_t>(-1, 1)(rng));
    }

    std::vector<InFlight> link;
    std::multimap<std::uint64_t, std::pair<bool, std::uint64_t>> acks;      // step -> (client's?, pn)
    std::multimap<std::uint64_t, std::pair<bool, std::uint64_t>> declares;  // step -> (client's?, pn)
    std::uint64_t step = 0;
    for (;; ++step) {
      // Turns a stall into a failure instead of an endless loop.
      ASSERT_LT(step, 60'000u) << "no progress";
      // Senders: a few packets each per step.
      bool sent = false;
      for (bool from_client : {true, false}) {
        Peer& p = from_client ? client : server;
        for (int k = 0; k < 3; ++k) {
          auto packet = p.build();
          if (!packet) break;
          sent = true;
          // A dropped packet never enters the link; its sender learns of the loss ten steps later.
          if (chance(sc.loss)) {
            declares.emplace(step + 10, std::pair(from_client, packet->pn));
            continue;
          }
          // The packet is still delivered. The loss is applied at step + 1 and the earliest
          // acknowledgement at step + 2, so that acknowledgement finds the record gone and is
          // ignored.
          if (chance(sc.spurious)) declares.emplace(step + 1, std::pair(from_client, packet->pn));
          const std::uint64_t delay = std::uniform_int_distribution<std::uint64_t>(1, 6)(rng);
          if (chance(sc.duplicate)) {
            // The copy must be queued before the original is moved from below.
            link.push_back({step + std::uniform_int_distribution<std::uint64_t>(1, 12)(rng), from_client, *packet});
          }
          link.push_back({step + delay, from_client, std::move(*packet)});
        }
      }
      // Deliveries, then their acknowledgements after a delay.
      std::vector<InFlight> later;
      for (InFlight& f : link) {
        if (f.at > step) {
          later.push_back(std::move(f));
          continue;
        }
        Peer& to = f.to_server ? server : client;
        auto r = to.receive(f.packet);
        ASSERT_TRUE(r) << r.error().text();
        acks.emplace(step + std::uniform_int_distribution<std::uint64_t>(1, 3)(rng),
                     std::pair(f.to_server, f.packet.pn));
      }
      link = std::move(later);
      for (auto it = acks.begin(); it != acks.end() && it->first <= step; it = acks.erase(it)) {
        (it->second.first ? client : server).ack(it->second.second);
      }
      for (auto it = declares.begin(); it != declares.end() && it->first <= step; it = declares.erase(it)) {
        (it->second.first ? client : server).lose(it->second.second);
      }
      capp.step();
      sapp.step();
      check_credit(client, server, "client to server");
      check_credit(server, client, "server to client");
      // A failed ASSERT inside a helper leaves only that helper, so the test has to stop itself
      // here.
      if (HasFatalFailure()) return;
      // Pending loss declarations need not be waited for: with nothing in flight they have no
      // record to act on.
      if (!sent && link.empty() && acks.empty() && client.in_flight.empty() && server.in_flight.empty() &&
          capp.done() && sapp.done()) {
        break;
      }
    }

    // Every complete stream arrived intact, in both directions.
    std::size_t complete = 0;
    for (const auto& [id, o] : capp.out) {
      if (o.fate != Fate::Complete) continue;
      ++complete;
      ASSERT_TRUE(sapp.in.count(id));
      EXPECT_TRUE(sapp.in[id].ended);
      EXPECT_EQ(sha256(sapp.in[id].data), sha256(o.data)) << to_string(id);
    }
    EXPECT_EQ(complete, 100u);
    std::size_t responses = 0;
    for (const auto& [id, o] : sapp.out) {
      ++responses;
      EXPECT_TRUE(capp.in[id].ended);
      EXPECT_EQ(sha256(capp.in[id].data), sha256(o.data)) << to_string(id);
    }
    EXPECT_EQ(responses, bidi);  // every bidirectional stream got a response
    // Every half is released and every received byte went back as credit exactly once.
    for (Peer* p : {&client, &server}) {
      EXPECT_TRUE(p->all_released());
      EXPECT_EQ(p->table.unacked_data, 0u);
      // The limit must have grown by exactly the bytes received: for the server's 48,000 window,
      // 500,000 bytes received means a limit of 548,000.
      EXPECT_EQ(p->table.local_max_data - p->table.receive_window, p->table.data_received);
      if (sc.admission) {
        ASSERT_TRUE(p->table.admission);
        EXPECT_EQ(p->table.admission->never_first_packetized_stream_bytes, std::optional<std::uint64_t>(0));
        EXPECT_FALSE(p->table.admission->accounting_fault);
      }
    }
    // These counters prove that losses, stream limits, credit updates, stops and resets really
    // occurred, so a run that missed them cannot pass.
    EXPECT_GT(client.lost + server.lost, 0u);
    EXPECT_GT(capp.available_notices, 0u);
    EXPECT_GT(client.tx.stream, 0u);
    EXPECT_GT(server.tx.max_streams_bidi + server.tx.max_streams_uni, 0u);
    EXPECT_GT(server.tx.max_data, 0u);
    EXPECT_GT(server.tx.max_stream_data, 0u);
    EXPECT_GT(server.tx.stop_sending, 0u);
    EXPECT_GT(client.tx.reset_stream, 0u);
  }
}

}  // namespace streams_exchange_test
