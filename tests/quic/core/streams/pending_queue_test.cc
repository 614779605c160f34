/*
 * Checks which stream is served next when packets are built, and which control frames are written.
 * Some tests go through connected peers and read the choice from the metadata of the packets sent.
 * Others drive the pending queue directly, once by a fixed script and once against a plain list
 * that follows the same rule. The frame writer tests start from a queue of requests and compare
 * the bytes written, the record of what was sent and what is left in the queue.
 */
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "quic/core/streams/harness.h"

namespace streams_pending_queue_test {

using namespace stream_harness;

std::vector<std::uint8_t> bytes_of(std::size_t n) { return std::vector<std::uint8_t>(n, 0x44); }

// A client with ample credit and a few unidirectional streams.
struct Writer {
  Writer() : c(Side::Client, {}), s(Side::Server, {}) { connect(c, s); }
  // The priority is set before the write, so the stream already has it when it first has data to
  // send. With data 0 nothing is written and the stream is merely open.
  StreamId open(std::size_t data, std::int32_t priority = 0) {
    const StreamId id = *c.table.open(Dir::Uni, false);
    EXPECT_TRUE(c.send(id).set_priority(priority));
    if (data) {
      EXPECT_EQ(c.send(id).write(bytes_of(data)), data);
    }
    return id;
  }
  // The stream of each STREAM frame of the next packets of `size` bytes.
  std::vector<StreamId> order(int packets, std::size_t size = 60) {
    // Stops early once there is nothing to build, so the result may cover fewer packets than asked
    // for. At the default 60 bytes a long stream fills a packet alone, which makes each entry one
    // scheduling decision.
    std::vector<StreamId> out;
    for (int i = 0; i < packets; ++i) {
      auto p = c.build(size);
      if (!p) break;
      const SentRecord& r = c.in_flight[p->pn];
      for (std::size_t k = 0; k < r.metas.size(); ++k) out.push_back(r.metas[k].id);
    }
    return out;
  }
  Peer c, s;
};

TEST(PendingQueue, FairnessTakesTurnsBetweenEquals) {
  Writer w;
  // Four packets of 60 bytes carry less than 240 bytes, so neither stream runs out of data and
  // drops out of the rotation.
  const StreamId a = w.open(1000), b = w.open(1000);
  EXPECT_EQ(w.order(4), (std::vector<StreamId>{a, b, a, b}));
}

TEST(PendingQueue, WithoutFairnessAStreamIsContinuedUntilOvertakenByRecovery) {
  {
    Writer w;
    w.c.fairness = false;
    const StreamId a = w.open(1000);
    EXPECT_EQ(w.order(1), std::vector<StreamId>{a});
    w.open(1000, 5);                                      // fresh, of higher priority
    EXPECT_EQ(w.order(2), (std::vector<StreamId>{a, a}));  // waits behind the continued stream
  }
  {
    Writer w;
    w.c.fairness = false;
    // All 10 bytes of b leave in the first packet, so b has nothing pending while a becomes the
    // continued stream, until the loss brings it back.
    const StreamId b = w.open(10);
    auto sent_b = w.c.build();
    ASSERT_TRUE(sent_b);
    const StreamId a = w.open(1000);
    EXPECT_EQ(w.order(1), std::vector<StreamId>{a});
    w.c.lose(sent_b->pn);                                     // recovery of equal priority
    EXPECT_EQ(w.order(2), (std::vector<StreamId>{b, a, a}));  // overtakes once, then a goes on
  }
}

TEST(PendingQueue, RecoveryBeforeFreshOfEqualPriorityButNotOfLower) {
  // With priority 0 the lost data of a ties with b and goes first; with priority 1 the fresh data
  // of b wins. A packet of 1200 bytes has room for both streams, so the frame order inside one
  // packet shows the choice.
  for (std::int32_t fresh_priority : {0, 1}) {
    Writer w;
    const StreamId a = w.open(100);
    auto p = w.c.build();
    ASSERT_TRUE(p);
    const StreamId b = w.open(100, fresh_priority);
    w.c.lose(p->pn);
    const auto expect = fresh_priority == 0 ? std::vector<StreamId>{a, b} : std::vector<StreamId>{b, a};
    EXPECT_EQ(w.order(1, 1200), expect) << fresh_priority;
  }
}

TEST(PendingQueue, RecoveryKeepsThePlaceAmongEquals) {
  PendingQueue q;
  const StreamId a{0}, b{4}, c{8}, d{12};
  // All three start as fresh. After the recovery calls the recovery class holds a, c and d in the
  // order of their first push, and b alone stays fresh. As all priorities are 0, b comes last
  // although it was pushed before c.
  q.push(a, 0, PendingClass::Fresh);
  q.push(b, 0, PendingClass::Fresh);
  q.push(c, 0, PendingClass::Fresh);
  q.push_recovery(c, 9);  // keeps its recency and priority 0
  q.push_recovery(a, 0);
  q.push_recovery(d, 0);  // new: the newest recency
  EXPECT_EQ(q.pop_next()->id, a);
  const auto next = q.pop_next();
  EXPECT_EQ(next->id, c);
  EXPECT_EQ(next->priority, 0);
  EXPECT_EQ(next->cls, PendingClass::Recovery);
  EXPECT_EQ(q.pop_next()->id, d);
  EXPECT_EQ(q.pop_next()->id, b);
  EXPECT_EQ(q.pop_next(), std::nullopt);
}

// The heaps and their position index against a plain list that applies the choosing rule.
TEST(PendingQueue, MatchesAReferenceModel) {
  std::mt19937_64 rng(5);
  PendingQueue q;
  std::vector<PendingEntry> model;
  std::optional<PendingEntry> cont;
  // The counter starts at the largest value and goes down with each new entry, so an earlier entry
  // holds a larger number. The queue must use the same numbers, since whole entries are compared
  // below.
  std::uint64_t counter = ~std::uint64_t{0};
  // Removes and returns the entry of an id, from the continuation slot or the list. Every change
  // below takes the id out before adding it again, which keeps an id in at most one place.
  auto take = [&](StreamId id) -> std::optional<PendingEntry> {
    if (cont && cont->id == id) return std::exchange(cont, std::nullopt);
    auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.id == id; });
    if (it == model.end()) return std::nullopt;
    PendingEntry e = *it;
    model.erase(it);
    return e;
  };
  // A linear scan for the first entry of one class. The continuation is not in the list, so it has
  // to be weighed separately. The pointer is valid only until the list changes.
  auto top = [&](PendingClass cls) -> const PendingEntry* {
    const PendingEntry* best = nullptr;
    for (const auto& e : model) {
      if (e.cls == cls && (!best || ranks_before(e, *best))) best = &e;
    }
    return best;
  };
  for (int step = 0; step < 20000; ++step) {
    const StreamId id{4 * std::uniform_int_distribution<std::uint64_t>(0, 30)(rng)};
    const std::int32_t prio = std::uniform_int_distribution<std::int32_t>(-2, 2)(rng);
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0: {
        const auto cls = static_cast<PendingClass>(rng() % 2);
        q.push(id, prio, cls);
        // A push replaces whatever entry the id had, the continuation included, and gives it a new
        // recency even if it was already queued.
        take(id);
        model.push_back({prio, --counter, id, cls});
        break;
      }
      case 1:
        q.push_recovery(id, prio);
        // An id already queued changes its class but keeps its priority and recency, and no number
        // is used up. A continuation loses its slot this way and joins the list.
        if (auto old = take(id)) {
          old->cls = PendingClass::Recovery;
          model.push_back(*old);
        } else {
          model.push_back({prio, --counter, id, PendingClass::Recovery});
        }
        break;
      case 2:
        ASSERT_EQ(q.remove(id), take(id));
        break;
      case 3: {
        const auto cls = static_cast<PendingClass>(rng() % 2);
        // A continuation takes the counter as it stands, without lowering it, so it can share its
        // recency with another entry; ranks_before then settles the tie. If another stream holds
        // the slot, the entry goes to the list. If the id itself held it, take has just emptied
        // the slot and it is filled again.
        q.requeue_continuation(id, prio, cls);
        take(id);
        if (!cont) {
          cont = PendingEntry{prio, counter, id, cls};
        } else {
          model.push_back({prio, counter, id, cls});
        }
        break;
      }
      default: {
        std::optional<PendingEntry> expect;
        const PendingEntry* r = top(PendingClass::Recovery);
        const PendingEntry* f = top(PendingClass::Fresh);
        if (cont) {
          // A fresh continuation of priority 0 yields to recovery of priority 0 or more, but not
          // to fresh data of any priority. A recovery continuation of priority 0 yields to either
          // class from priority 1 on.
          const bool overtaken = cont->cls == PendingClass::Fresh
                                     ? r && r->priority >= cont->priority
                                     : (r && r->priority > cont->priority) || (f && f->priority > cont->priority);
          if (!overtaken) expect = std::exchange(cont, std::nullopt);
        }
        // Recovery wins a tie, so fresh data goes first only with a strictly higher priority or
        // when no recovery waits. An overtaken continuation keeps its slot and is considered again
        // at the next pop.
        if (!expect && (r || f)) expect = take((!r || (f && f->priority > r->priority)) ? f->id : r->id);
        ASSERT_EQ(q.pop_next(), expect) << "step " << step;
      }
    }
    // Comparing the counter after each step shows that requeueing a continuation, or recovering a
    // queued id, uses no number.
    ASSERT_EQ(q.recency_counter(), counter);
  }
}

TEST(StreamFrameWriter, SizeBounds) {
  Writer w;
  const StreamId a = w.open(100);
  w.c.queue.max_data = true;
  std::vector<std::uint8_t> buf(1180);  // 20 bytes left of 1200
  std::optional<ControlFrameQueue> rec;
  FrameStats stats;
  w.c.table.fill_control_frames(buf, w.c.queue, rec, stats, 1200);
  EXPECT_EQ(stats.max_data, 1u);
  // The MAX_DATA frame has used part of the 20 bytes. What is left is too little for a STREAM
  // frame, so none is written and the stream must stay pending rather than lose its turn.
  const auto metas = w.c.table.fill_stream_frames(buf, 1200, true);
  EXPECT_TRUE(metas.empty());
  EXPECT_TRUE(w.c.table.pending.contains(a));
  EXPECT_LE(buf.size(), 1200u);
  // Several frames share a packet when the data is short; each carries a length.
  const StreamId b = w.open(30);
  auto p = w.c.build();
  ASSERT_TRUE(p);
  ASSERT_EQ(w.c.in_flight[p->pn].metas.size(), 2u);
  frame::Iter it(p->bytes);
  std::vector<StreamId> seen;
  // The outer optional ends the iteration and the inner result reports a parse failure. The
  // MAX_DATA request was consumed above, so the packet holds STREAM frames alone and std::get
  // cannot meet another kind.
  while (auto f = it.next()) {
    ASSERT_TRUE(*f);
    seen.push_back(std::get<frame::Stream>(**f).id);
  }
  EXPECT_EQ(seen, (std::vector<StreamId>{a, b}));
}

TEST(ControlFrameWriter, AllKindsInOrderWithTheirValues) {
  Peer c(Side::Client, {2, 2, 1'000'000, 1000, 1000}), s(Side::Server, {});
  connect(c, s);
  const StreamId mine = *c.table.open(Dir::Bi, false);
  // Nothing is sent before the reset, yet the RESET_STREAM below carries 77: the final offset
  // counts bytes written, not bytes that left.
  ASSERT_TRUE(c.send(mine).write(bytes_of(77)));
  ASSERT_TRUE(c.send(mine).reset(VarInt::from_u32(3)));
  const StreamId peer_stream = StreamId::make(Side::Server, Dir::Uni, 0);
  // The frame opens the peer's stream, without which the MAX_STREAM_DATA request would be skipped.
  // Its 10 bytes stay unread, so the credit announced below is 0 bytes read plus the window of
  // 1000.
  ASSERT_TRUE(c.table.on_stream_frame({peer_stream, 0, false, Bytes::adopt(bytes_of(10))}, 10));
  c.queue.stop_sending.emplace_back(peer_stream, VarInt::from_u32(6));
  c.queue.max_data = true;
  c.queue.max_stream_data.insert(peer_stream);
  c.queue.max_streams = {true, true};
  c.table.local_max_data = std::uint64_t{1} << 63;  // grown past the VarInt range
  std::vector<std::uint8_t> buf;
  std::optional<ControlFrameQueue> rec;
  FrameStats stats;
  c.table.fill_control_frames(buf, c.queue, rec, stats, 1200);
  // Each request moves from the queue to the record, so the queue compares equal to an empty one.
  EXPECT_EQ(c.queue, ControlFrameQueue{});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->reset_stream.size(), 1u);
  EXPECT_EQ(rec->stop_sending.size(), 1u);
  EXPECT_TRUE(rec->max_data);
  EXPECT_TRUE(rec->max_stream_data.contains(peer_stream));
  EXPECT_EQ(rec->max_streams, (std::array<bool, 2>{true, true}));
  EXPECT_EQ(stats.reset_stream + stats.stop_sending + stats.max_data + stats.max_stream_data + stats.max_streams_bidi +
                stats.max_streams_uni,
            6u);

  frame::Iter it(Bytes::adopt(buf));
  auto next = [&]() {
    auto f = it.next();
    EXPECT_TRUE(f && *f);
    return **f;
  };
  const auto reset = std::get<frame::ResetStream>(next());
  EXPECT_EQ(reset.id, mine);
  EXPECT_EQ(reset.final_offset, 77u);
  EXPECT_EQ(std::get<frame::StopSending>(next()).error_code, VarInt::from_u32(6));
  // The limit of 2^63 does not fit a QUIC variable-length integer, so the frame carries the
  // largest one, 2^62 - 1. The table remembers this capped value as announced, not its own limit.
  EXPECT_EQ(std::get<frame::MaxData>(next()).value.value(), VarInt::kMax);
  EXPECT_EQ(c.table.announced_max_data.value(), VarInt::kMax);
  const auto msd = std::get<frame::MaxStreamData>(next());
  EXPECT_EQ(msd.id, peer_stream);
  EXPECT_EQ(msd.offset, 1000u);
  EXPECT_EQ(std::get<frame::MaxStreams>(next()).dir, Dir::Bi);
  EXPECT_EQ(std::get<frame::MaxStreams>(next()).dir, Dir::Uni);
  EXPECT_FALSE(it.next());
}

TEST(ControlFrameWriter, StaleEntriesAreSkippedOneByOne) {
  Writer w;
  const StreamId live = w.open(10), done = w.open(0);
  const StreamId never_created = StreamId::make(Side::Server, Dir::Bi, 0);
  ASSERT_TRUE(w.c.send(live).reset(VarInt::from_u32(1)));
  // Resets of streams without a send half, queued after the live one.
  w.c.queue.reset_stream.emplace_back(StreamId::make(Side::Client, Dir::Uni, 50), VarInt::from_u32(2));
  w.c.queue.reset_stream.emplace_back(never_created, VarInt::from_u32(3));
  (void)done;
  // A MAX_STREAM_DATA request for a stream whose FIN has arrived since.
  const StreamId peer_stream = StreamId::make(Side::Server, Dir::Uni, 0);
  // The 5 bytes are unread, so the receive half still exists; it is the known final size that
  // makes more credit pointless.
  ASSERT_TRUE(w.c.table.on_stream_frame({peer_stream, 0, true, Bytes::adopt(bytes_of(5))}, 5));
  w.c.queue.max_stream_data.insert(peer_stream);
  std::vector<std::uint8_t> buf;
  std::optional<ControlFrameQueue> rec;
  FrameStats stats;
  w.c.table.fill_control_frames(buf, w.c.queue, rec, stats, 1200);
  EXPECT_EQ(stats.reset_stream, 1u);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->reset_stream.size(), 1u);
  EXPECT_EQ(rec->reset_stream[0], std::pair(live, VarInt::from_u32(1)));
  EXPECT_EQ(stats.max_stream_data, 0u);
  EXPECT_TRUE(w.c.queue.reset_stream.empty());
  EXPECT_TRUE(w.c.queue.max_stream_data.empty());
}

}  // namespace streams_pending_queue_test
