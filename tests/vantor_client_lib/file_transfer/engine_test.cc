// The file-transfer engine end to end: two engines on one runtime whose lanes' frames travel a
// road with seeded faults to each other's incoming queue (support/transfer_peer.h), and an
// engine against frames written by hand, on a clock the tests move.
#include "vantor_client_lib/file_transfer/engine.h"

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "relay_lib/schema/file_transfer.h"
#include "relay_lib/schema/table_builders.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/frame_sender_double.h"
#include "support/transfer_peer.h"
#include "vantor_client_lib/file_transfer/task.h"
#include "vantor_client_lib/network/manager_fixture.h"

namespace file_transfer_engine_test {

namespace ft = vantor_client_lib::file_transfer;
namespace schema = relay_lib::schema::file_transfer;
namespace tb = relay_lib::schema::table_builders;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using S = ft::TransferStatus;
using common::Duration;

std::unique_ptr<common::rt::Runtime> make_runtime() {
  return common::rt::Runtime::create({.name = "ft-engine-test", .worker_threads = 3, .blocking_threads = 4}).value();
}

// The same size and seed give the same bytes on each run, since the standard fixes the output of
// mt19937_64; a failing transfer can be repeated. Each character takes the low byte of a fresh
// 64-bit draw.
std::string content_of(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 random(seed);
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// Hashes with an outside tool, so the comparison does not lean on the BLAKE3 code that the
// transfer itself uses. Reading from standard input and cutting the first field leaves the bare
// digest, so equal files at different paths compare equal.
std::string sha256(const std::filesystem::path& path) {
  return support::run_command("sha256sum < '" + path.string() + "' | cut -d' ' -f1");
}

// Goes through the real encoder and takes its value unchecked, so the payload must be one the
// encoder accepts; raw_frame is for the others.
Bytes frame(const ft::TransferId& id, schema::Payload payload) {
  flatbuffers::FlatBufferBuilder fbb(schema::kMaxFrame);
  return schema::encode(fbb, {.transfer_id = id, .payload = std::move(payload)}).value();
}

// A frame built field by field, for what the encoder would refuse to write.
Bytes raw_frame(const ft::TransferId& id, tb::TransferPayload type,
                flatbuffers::Offset<void> (*payload)(flatbuffers::FlatBufferBuilder&)) {
  // FlatBuffers needs children finished before their parent: the payload and the identifier vector
  // are written first, and their offsets then go into the outer table.
  flatbuffers::FlatBufferBuilder fbb;
  auto p = payload(fbb);
  auto i = fbb.CreateVector(id.data(), id.size());
  fbb.Finish(flatbuffers::Offset<flatbuffers::Table>(
                 tb::file_transfer_message(fbb, {.version = 1, .transfer_id = i, .payload_type = type, .payload = p}).o),
             "VLFT");
  // The builder owns the finished buffer and frees it on return, so the bytes are copied out.
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Writes n into the first four bytes, lowest byte first, so different n give different
// identifiers: id_of(258) starts 2, 1, 0, 0. The fixed last byte keeps id_of(0) from being all
// zeros.
ft::TransferId id_of(std::uint32_t n) {
  ft::TransferId id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  id[15] = 0xAB;
  return id;
}

// The chunk count is the size divided by the chunk size, rounded up: 0 bytes give 0 chunks, 1 byte
// gives 1, and one byte more than a full chunk gives 2.
schema::Offer offer_of(std::uint64_t size, std::string name = "f.bin") {
  return {.name = std::move(name),
          .media_type = std::nullopt,
          .size = size,
          .chunk_count = static_cast<std::uint32_t>((size + schema::kChunkBytes - 1) / schema::kChunkBytes)};
}

// A file of `size` bytes that takes no room, open for reading.
common::UniqueFd sparse(const std::filesystem::path& path, std::uint64_t size) {
  // Growing an empty file leaves a hole that reads as zeros, which lets the tests offer sizes of
  // gigabytes without writing them.
  support::write_file(path, "");
  std::filesystem::resize_file(path, size);
  return common::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// ---- the start ----

TEST(FileTransferEngineStart, TimingsOutOfRangeStartNothing) {
  // Each case changes one duration of the sharing_link set, so the result can be put down to that
  // field. Both ways out are checked: a valid set starts an engine that must also stop, a bad one
  // gives an error and leaves nothing running.
  auto runtime = make_runtime();
  struct Case {
    const char* name;
    std::size_t field;
    Duration value;
    bool valid;
  };
  // The second member is the index into the durations array. A day is the inclusive upper bound:
  // 86'400 s starts, one nanosecond more does not. Zero is refused for the retransmit minimum but
  // allowed for the offer receipt timeout, so the lower bound differs by field.
  const Case cases[] = {
      {"retransmit_min 0", 5, Duration::zero(), false},
      {"retransmit_initial 500 ms under a minimum of 1 s", 4, Duration::from_millis(500), false},
      {"a day and a nanosecond", 8, Duration::from_secs(86'400) + Duration::from_nanos(1), false},
      {"a day exactly", 8, Duration::from_secs(86'400), true},
      {"offer_receipt_timeout 0", 0, Duration::zero(), true},
  };
  for (const auto& c : cases) {
    auto timings = ft::TransferTimings::sharing_link();
    timings.durations[c.field] = c.value;
    auto [tx, rx] = common::rt::bounded_channel<ft::InboundFrame>(4);
    support::TransferRoad road(*runtime);
    // The holder stays null because the test itself owns the runtime, which is declared before the
    // loop and so outlives what each case starts on it.
    ft::EngineRoad engine_road{.runtime = runtime.get(), .runtime_holder = nullptr,
                               .sender = road.sender_for("me"), .upload_rate = nullptr};
    auto started = ft::engine::start(std::move(engine_road), "me", std::move(rx),
                                     std::make_shared<support::RecordingEvents>(), ft::make_peer_set({}), timings);
    if (c.valid) {
      ASSERT_TRUE(started) << c.name;
      // The engine is ended and waited for before the next case, since the road it sends on is
      // local to this pass of the loop.
      auto done = boost::asio::co_spawn(runtime->executor(), std::move(*started).shutdown(ft::StopReason::None),
                                        boost::asio::use_future);
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
      continue;
    }
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text(), "file transfer timings are inconsistent or out of range") << c.name;
    EXPECT_EQ(started.error().code(), 52) << c.name;
    // Nothing runs: the frame receiver was released with the inputs.
    auto sent = tx.try_send(ft::InboundFrame{.sender = "x", .bytes = {}});
    ASSERT_FALSE(sent) << c.name;
    EXPECT_TRUE(sent.error().closed()) << c.name;
  }
}

TEST(FileTransferEngineStart, OnTheRelayClientItRunsOnItsRuntimeAndSendsThroughTheManagedSend) {
  manager_fixture::ManagerBench bench;
  const std::string local = bench.manager->register_identity(manager_fixture::new_identity(),
                                                             std::make_shared<manager_fixture::RecordingHandler>());
  auto [tx, rx] = common::rt::bounded_channel<ft::InboundFrame>(8);
  auto events = std::make_shared<support::RecordingEvents>();
  auto engine = ft::engine::start(bench.manager, local, std::move(rx), events, ft::make_peer_set({"peer"}),
                                  ft::TransferTimings::sharing_link());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(tx.try_send(ft::InboundFrame{.sender = "peer", .bytes = frame(id_of(1), offer_of(10))}));
  ASSERT_TRUE(support::TestRelay::wait([&] { return events->offers().size() == 1; }));
  // The status is read right after the offer event was seen, so the record has to be in place
  // before the event goes out.
  EXPECT_EQ(engine->transfers().at(0).status, S::OfferReceived);
  // The answers go to the managed send, which has no relay to take them; the stop still ends.
  auto done = boost::asio::co_spawn(bench.runtime->executor(), std::move(*engine).shutdown(ft::StopReason::None),
                                    boost::asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  // The shutdown was called on the handle as an rvalue, yet the handle still answers from its
  // records. Stopping with None shows up in the record as reason 8.
  EXPECT_EQ(engine->transfers().at(0).status, S::Stopped);
  EXPECT_EQ(engine->transfers().at(0).reason, 8);
}

// ---- two engines over the road ----

struct TwoPeers : ::testing::Test {
  // Declaration order matters here: members are destroyed in reverse, so both peers go before the
  // road they send on, and the road goes before the runtime.
  std::unique_ptr<common::rt::Runtime> runtime = make_runtime();
  support::TransferRoad road{*runtime};
  support::TransferPeer a{road};
  support::TransferPeer b{road};

  // Each side must have the other in its peer set. The last two calls stand in for b's
  // application: without an accept an offer waits for the decision timeout, and without a commit a
  // verified file waits for the commit timeout, as the ManualClock tests show.
  void SetUp() override {
    a.trust(b);
    b.trust(a);
    b.accept_all();
    b.commit_all();
  }
  // Sends `content` from a to b and waits until both records end; the file b received.
  std::filesystem::path transfer(const std::string& content, ft::TransferId* out = nullptr) {
    auto id = a.send_file(b, a.write("source", content));
    // The helper returns a value, so it cannot use the ASSERT macros, which return nothing. It
    // reports the failure and hands back an empty path, which the callers then assert on.
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    if (!id) return {};
    if (out) *out = *id;
    // The two records end separately: b completes on its own commit, and a only once b's Verdict
    // has crossed the road. Waiting for one would leave the other open to a race in the caller's
    // checks.
    EXPECT_TRUE(a.wait_status(*id, S::Completed, 120s)) << describe(*id);
    EXPECT_TRUE(b.wait_status(*id, S::Completed, 120s)) << describe(*id);
    return b.sink_path(*id);
  }
  // Builds the text for a failed check. Each carried frame becomes its sender and the index of its
  // payload type, or -1 when the frame could not be read. As it is streamed into an assertion, it
  // runs only when that assertion fails.
  std::string describe(const ft::TransferId& id) const {
    std::string frames;
    for (auto& c : road.carried())
      frames += (c.from == a.identity() ? "a" : "b") + std::to_string(c.message ? int(c.message->payload.index()) : -1) + " ";
    if (frames.size() > 400) frames = frames.substr(0, 400);
    auto show = [](const std::optional<ft::TransferSnapshot>& r) {
      return r ? "status " + std::to_string(int(r->status)) + " reason " + std::to_string(int(r->reason)) +
                     " done " + std::to_string(r->bytes_done)
               : std::string("no record");
    };
    // Finds out whether b's incoming queue is open, closed or full by trying to send into it. On
    // an open queue this really queues an empty frame, under a sender name that is not in b's peer
    // set.
    auto probe = const_cast<support::TransferPeer&>(b).inbound().try_send(ft::InboundFrame{.sender = "probe", .bytes = {}});
    frames += probe ? " b open" : probe.error().closed() ? " b closed" : " b full";
    return "a: " + show(a.record(id)) + ", b: " + show(b.record(id)) + "; frames " + frames;
  }
};

TEST_F(TwoPeers, FilesOfEverySizeArriveExactAndBothRecordsComplete) {
  // The sizes sit around the chunk edges of 49'152 bytes: no chunk at all, exactly one, one plus a
  // single byte, two full ones with a rest of 1'696 bytes, and 64 MiB, which makes 1'366 chunks.
  for (std::size_t size : {std::size_t{0}, std::size_t{49'152}, std::size_t{49'153}, std::size_t{100'000},
                           std::size_t{64} << 20}) {
    const std::string content = content_of(size, size);
    ft::TransferId id{};
    const auto received = transfer(content, &id);
    ASSERT_FALSE(received.empty()) << size;
    support::write_file(a.folder() / "expected", content);
    EXPECT_EQ(sha256(received), sha256(a.folder() / "expected")) << size;
    const auto sent = a.record(id), got = b.record(id);
    ASSERT_TRUE(sent && got) << size;
    EXPECT_EQ(sent->bytes_done, size);
    EXPECT_EQ(got->bytes_done, size);
    // Direction 0 is the sending side's record and 1 the receiving side's, both under the same
    // identifier.
    EXPECT_EQ(sent->direction, 0);
    EXPECT_EQ(got->direction, 1);
    // b committed: its Verdict went committed, and a ended on it.
    auto verdicts = road.carried_of<schema::Verdict>(b.identity());
    ASSERT_FALSE(verdicts.empty());
    EXPECT_EQ(std::get<schema::Verdict>(verdicts.back().message->payload).reason, std::nullopt);
    EXPECT_EQ(b.events->verified().back(), id);
  }
}

TEST_F(TwoPeers, LossReorderAndDuplicatesStillGiveTheExactFile) {
  // Each direction has its own faults and seed, so chunks are lost on the way out and the answers
  // to them on the way back. The content below makes 86 chunks, enough for a loss of one in ten to
  // hit several.
  road.faults(a, b, {.drop = 0.10, .duplicate = 0.05, .reorder = 0.10, .flip = std::nullopt, .seed = 11});
  road.faults(b, a, {.drop = 0.10, .duplicate = 0.05, .reorder = 0.10, .flip = std::nullopt, .seed = 12});
  const std::string content = content_of((std::size_t{4} << 20) + 12'345, 5);
  const auto received = transfer(content);
  ASSERT_FALSE(received.empty());
  support::write_file(a.folder() / "expected", content);
  EXPECT_EQ(sha256(received), sha256(a.folder() / "expected"));
  // The two checks bound the repeats from both sides: no chunk may travel more than eleven times,
  // and at least one must have travelled twice, or the road would have tested nothing.
  EXPECT_LE(road.most_sends_of_one_chunk(), 11u);
  EXPECT_GT(road.most_sends_of_one_chunk(), 1u) << "the loss made some chunk travel again";
}

// A chunk frame carries an index and data but no checksum, so the changed byte passes as an
// ordinary chunk. The mismatch shows against the BLAKE3 hash of the whole content in the Finish
// frame; b then stops and its Verdict takes a down with the same reason. At 300'000 bytes there
// are seven chunks, so chunk 3 exists.
TEST_F(TwoPeers, AFlippedByteOfChunkThreeEndsBothSidesWithReasonSeven) {
  road.faults(a, b, {.flip = support::TransferFaults::Flip{.chunk = 3, .byte = 100}, .seed = 3});
  auto id = a.send_file(b, a.write("source", content_of(300'000, 9)));
  ASSERT_TRUE(id);
  ASSERT_TRUE(a.wait_status(*id, S::Stopped)) << describe(*id);
  ASSERT_TRUE(b.wait_status(*id, S::Stopped)) << describe(*id);
  EXPECT_EQ(a.record(*id)->reason, 7);
  EXPECT_EQ(b.record(*id)->reason, 7);
  auto verdicts = road.carried_of<schema::Verdict>(b.identity());
  ASSERT_FALSE(verdicts.empty());
  EXPECT_EQ(std::get<schema::Verdict>(verdicts.front().message->payload).reason, std::optional<std::uint8_t>(7));
  EXPECT_TRUE(b.events->verified().empty());
}

// ---- size limits ----

TEST_F(TwoPeers, AnOfferAboveFourGibibytesIsRefusedOnceWithoutARecord) {
  // The size is 2^32 + 1 and the chunk count of 87'382 is the correct rounding up for it, so the
  // size is the one thing wrong with this frame.
  const ft::TransferId id = id_of(77);
  const Bytes offer = raw_frame(id, tb::TransferPayload::Offer, [](flatbuffers::FlatBufferBuilder& f) {
    return tb::offer(f, {.name = f.CreateString("huge.bin"), .size = 4'294'967'297ull, .chunk_bytes = 49'152,
                         .chunk_count = 87'382});
  });
  // Makes sure the hand-built frame fails for its size and not for a slip in building it;
  // otherwise the refusal below would prove nothing about the limit.
  ASSERT_EQ(schema::read(offer).error(), schema::FrameError::OfferTooLarge);
  road.inject(a.identity(), b.identity(), offer);
  ASSERT_TRUE(road.wait_for([&] { return !road.carried_of<schema::Refuse>(b.identity()).empty(); }));
  auto refusals = road.carried_of<schema::Refuse>(b.identity());
  EXPECT_EQ(std::get<schema::Refuse>(refusals[0].message->payload).reason, 2);
  EXPECT_EQ(refusals[0].message->transfer_id, id);
  // b accepts whatever its application is told of, so the absence of both a record and an offer
  // event shows that the refusal came before the application was asked.
  EXPECT_FALSE(b.record(id));
  EXPECT_TRUE(b.events->offers().empty());
}

TEST_F(TwoPeers, SendingASparseFileAboveFourGibibytesIsTooLarge) {
  auto fd = sparse(a.folder() / "sparse", 4'294'967'297ull);
  // The same limit holds on the sending side: one byte over 4 GiB is turned down by the call
  // itself, and no record is made for it.
  auto sent = a.send_file(b, std::move(fd));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), 46);
  EXPECT_EQ(sent.error().text(), "file exceeds the transfer size limit");
  EXPECT_TRUE(a.engine->transfers().empty());
}

TEST_F(TwoPeers, AnOfferLargerThanTheSinksFileSystemIsRefusedWithSixAndNoChunkMoves) {
  support::TempDir small;
  // Mounting a file system needs the privilege to do so; without it the test fails here. The 16
  // MiB limit is what makes the 64 MiB offer too large for the sink.
  ASSERT_EQ(::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
  // Declared after the directory, so it is destroyed first and the mount is gone before the
  // directory is removed. Detaching works even while a sink on the mount is still open.
  struct Unmount {
    const std::filesystem::path& path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small.path()};
  std::vector<std::uint8_t> codes;
  // Replaces the fixture's answer to offers. A failed accept leaves the offer undecided, which is
  // why the refusal that follows it still succeeds; the expected codes are therefore 46 and then
  // 255.
  b.events->on_offer = [&](const support::RecordingEvents::Offer& offer) {
    common::UniqueFd sink(::open((small.path() / "part").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    const auto code = b.engine->accept(offer.peer, offer.id, std::move(sink));
    codes.push_back(code);
    // The engine's task runs this callback, so the refusal is queued here and carried out after
    // the callback returns. That way the codes are complete before a can see its record refused.
    if (code == 46) codes.push_back(b.engine->refuse(offer.peer, offer.id, ft::StopReason::StorageFailed));
  };
  auto fd = sparse(a.folder() / "big", std::uint64_t{64} << 20);
  auto id = a.send_file(b, std::move(fd));
  ASSERT_TRUE(id);
  ASSERT_TRUE(a.wait_status(*id, S::Refused)) << describe(*id);
  EXPECT_EQ(a.record(*id)->reason, 6);
  EXPECT_EQ(b.record(*id)->status, S::Refused);
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{46, 255}));
  EXPECT_TRUE(road.carried_of<schema::Chunk>(a.identity()).empty());
  EXPECT_TRUE(road.carried_of<schema::Accept>(b.identity()).empty());
}

// ---- the deadlines, on a clock the test moves ----

struct ManualClock : ::testing::Test {
  std::unique_ptr<common::rt::Runtime> runtime = make_runtime();
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  // Taken before an engine exists; the expected times in these tests are measured from this
  // instant.
  const common::rt::Clock::Instant start = clock->now();
  support::TransferRoad road{*runtime, clock};

  // Moves the clock to `at` once a task sleeps until then.
  void move_to(std::chrono::milliseconds at) {
    // Waiting for the sleeper first is what makes the times exact. If the clock moved before the
    // engine had set its timer, the deadline would be counted from the later time and each step
    // after it would shift. A failed assertion leaves just this helper, hence the
    // ASSERT_NO_FATAL_FAILURE around its calls.
    ASSERT_TRUE(clock->wait_for_sleeper(start + at)) << "nobody sleeps until " << at.count() << " ms";
    // Advances by what is left to the target, not by the target itself: going from 2 s to 6 s
    // moves the clock by 4 s.
    clock->advance(start + at - clock->now());
  }
  template <typename P>
  std::vector<std::chrono::milliseconds> times_of(const std::string& from) const {
    std::vector<std::chrono::milliseconds> out;
    for (auto& c : road.carried_of<P>(from)) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(c.at - start));
    return out;
  }
  template <typename P>
  bool wait_count(const std::string& from, std::size_t n) {
    return road.wait_for([&] { return road.carried_of<P>(from).size() >= n; });
  }
  using ms = std::chrono::milliseconds;
};

// The peer is in the set but has no engine behind it, so nothing is ever answered and the whole
// course is set by a's own timers.
TEST_F(ManualClock, ASilentReceiverGetsBackedOffOffersThenThreeStopsAndTheRecordGoes) {
  support::TransferPeer a(road);
  a.set_peers({"silent"}, ft::StopReason::PeerLeft);
  auto id = a.engine->send("silent", "f.txt", std::nullopt, a.write("f.txt", "hello"));
  ASSERT_TRUE(id);
  // Each pair is the number of offers that must be out before the clock may move, and the next
  // deadline. The gaps double: 2, 4, 8 and 16 s, which puts the offers at 0, 2, 6 and 14 s. The
  // deadline at 30 s brings no fifth offer but ends the transfer.
  for (auto [n, at] : {std::pair{1u, 2s}, {2u, 6s}, {3u, 14s}, {4u, 30s}}) {
    ASSERT_TRUE(wait_count<schema::Offer>(a.identity(), n));
    ASSERT_NO_FATAL_FAILURE(move_to(at));
  }
  ASSERT_TRUE(a.wait_status(*id, S::Stopped));
  EXPECT_EQ(a.record(*id)->reason, 4);
  EXPECT_EQ(times_of<schema::Offer>(a.identity()), (std::vector<ms>{0s, 2s, 6s, 14s}));
  // The Stop goes out at 30 s and is repeated at a steady 16 s, so at 46 s and 62 s.
  for (auto [n, at] : {std::pair{1u, 46s}, {2u, 62s}}) {
    ASSERT_TRUE(wait_count<schema::Stop>(a.identity(), n));
    ASSERT_NO_FATAL_FAILURE(move_to(at));
  }
  ASSERT_TRUE(wait_count<schema::Stop>(a.identity(), 3));
  EXPECT_EQ(times_of<schema::Stop>(a.identity()), (std::vector<ms>{30s, 46s, 62s}));
  for (auto& stop : road.carried_of<schema::Stop>(a.identity()))
    EXPECT_EQ(std::get<schema::Stop>(stop.message->payload).reason, 4);
  EXPECT_TRUE(a.record(*id));
  // The record outlives the last Stop and goes at 150 s, which is 120 s after the transfer ended
  // at 30 s.
  ASSERT_NO_FATAL_FAILURE(move_to(150s));
  EXPECT_TRUE(a.wait_gone(*id));
  EXPECT_EQ(road.carried_of<schema::Offer>(a.identity()).size(), 4u);
}

TEST_F(ManualClock, NoDecisionIsRefusedWithSixAfterTheDecisionTimeout) {
  support::TransferPeer a(road), b(road);
  a.trust(b);
  b.trust(a);
  auto id = a.send_file(b, a.write("f", "undecided"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(b.wait_status(*id, S::OfferReceived));
  // a learns from b's receipt that the offer arrived, so it no longer repeats the offer; both
  // sides now just wait for a decision.
  ASSERT_TRUE(a.wait_status(*id, S::OfferReceived));
  // Both engines must be asleep, one of them until exactly 300 s, before the clock jumps. The
  // clock has not moved so far, so the deadline counts from the start and the Refuse below is
  // stamped with exactly 300 s.
  ASSERT_TRUE(road.wait_for([&] { return clock->sleepers() == 2 && clock->sleeps_until(start + 300s); }));
  clock->advance(300s);
  ASSERT_TRUE(b.wait_status(*id, S::Refused));
  EXPECT_EQ(b.record(*id)->reason, 6);
  ASSERT_TRUE(a.wait_status(*id, S::Refused));
  EXPECT_EQ(a.record(*id)->reason, 6);
  ASSERT_TRUE(wait_count<schema::Refuse>(b.identity(), 1));
  EXPECT_EQ(std::get<schema::Refuse>(road.carried_of<schema::Refuse>(b.identity())[0].message->payload).reason, 6);
  EXPECT_EQ(times_of<schema::Refuse>(b.identity())[0], ms(300s));
}

// b's application accepts but never commits. The file is complete and its hash matched, yet the
// sender is told of a failure, because completion depends on the commit and not on the bytes
// having arrived.
TEST_F(ManualClock, AVerifiedFileNeverCommittedGetsVerdictSixAtTheCommitTimeout) {
  support::TransferPeer a(road), b(road);
  a.trust(b);
  b.trust(a);
  b.accept_all();
  auto id = a.send_file(b, a.write("f", content_of(100'000, 4)));
  ASSERT_TRUE(id);
  ASSERT_TRUE(b.wait_status(*id, S::Verified));
  ASSERT_TRUE(a.wait_status(*id, S::Finishing));
  ASSERT_TRUE(road.wait_for([&] { return clock->sleepers() == 2; }));
  clock->advance(30s);
  ASSERT_TRUE(b.wait_status(*id, S::Stopped));
  EXPECT_EQ(b.record(*id)->reason, 6);
  ASSERT_TRUE(a.wait_status(*id, S::Stopped));
  EXPECT_EQ(a.record(*id)->reason, 6);
  ASSERT_TRUE(wait_count<schema::Verdict>(b.identity(), 1));
  EXPECT_EQ(std::get<schema::Verdict>(road.carried_of<schema::Verdict>(b.identity())[0].message->payload).reason,
            std::optional<std::uint8_t>(6));
  // The clock stood at the start while the file was verified, so the commit timeout of 30 s ends
  // at 30 s exactly.
  EXPECT_EQ(times_of<schema::Verdict>(b.identity())[0], ms(30s));
}

// ---- one engine against frames written by hand ----

// Engine b with peers x and y, whose frames the test writes; what b sends them is on the road.
struct HandPeers : ::testing::Test {
  std::unique_ptr<common::rt::Runtime> runtime = make_runtime();
  support::TransferRoad road{*runtime};
  // Optional so that start() can put a fresh engine in its place on the same road, with other
  // timings or peers and with no records left over.
  std::optional<support::TransferPeer> b;
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  void start(ft::TransferTimings timings = ft::TransferTimings::sharing_link(),
             std::initializer_list<std::string> peers = {"x", "y"}) {
    b.emplace(road, timings);
    b->set_peers(peers, ft::StopReason::PeerLeft);
  }
  void SetUp() override {
    // Turns on debug lines for the engine's task alone: a rejected frame is not answered, so its
    // log line is the one trace a test can wait for.
    common::log::install(*common::log::Filter::parse("off,vantor_client_lib::file_transfer::task=debug"), {capture});
    start();
  }
  void TearDown() override {
    // The engine ends before the log sink is taken away. The log setup is shared by the whole
    // process, so it is switched off again for the tests that follow.
    b.reset();
    common::log::install(*common::log::Filter::parse("off"), {});
  }

  // Puts a frame into b's incoming queue under the name of the peer. No engine stands behind that
  // name, so nothing reacts to b's answers unless the test does.
  void from(const std::string& peer, const ft::TransferId& id, schema::Payload payload) {
    road.inject(peer, b->identity(), frame(id, std::move(payload)));
  }
  void offer(const std::string& peer, const ft::TransferId& id, std::uint64_t size = 10) {
    from(peer, id, offer_of(size));
  }
  // What b sent `to` of kind P: (transfer, reason) for Refuse and Stop.
  template <typename P>
  std::vector<std::pair<ft::TransferId, std::uint8_t>> sent(const std::string& to) const {
    // Works for payloads whose reason is a plain number. The reason of a Verdict is optional, with
    // no value meaning committed, so tests read Verdicts from the road directly.
    std::vector<std::pair<ft::TransferId, std::uint8_t>> out;
    for (auto& c : road.carried_of<P>(b->identity()))
      if (c.to == to) out.emplace_back(c.message->transfer_id, std::get<P>(c.message->payload).reason);
    return out;
  }
  template <typename P>
  bool wait_sent(const std::string& to, std::size_t n) {
    return road.wait_for([&] { return sent<P>(to).size() >= n; });
  }
  std::size_t frames_to(const std::string& to) const {
    std::size_t n = 0;
    for (auto& c : road.carried())
      if (c.from == b->identity() && c.to == to) ++n;
    return n;
  }
  void accept(const std::string& peer, const ft::TransferId& id) {
    // 255 says that the command was taken into the queue, not that it was carried out; the status
    // change shows that.
    ASSERT_EQ(b->engine->accept(peer, id, b->open_sink(id)), 255);
    ASSERT_TRUE(b->wait_status(id, S::Sending));
  }
  // An incoming transfer of `data` from `peer` driven to verified.
  void verified(const std::string& peer, const ft::TransferId& id, const std::string& data) {
    // Sends the data as the single chunk 0, so it must fit in one chunk and must not be empty. The
    // acceptance has to be in effect before the chunk is sent, which is why accept() waits for the
    // status.
    offer(peer, id, data.size());
    ASSERT_TRUE(b->wait_status(id, S::OfferReceived));
    ASSERT_NO_FATAL_FAILURE(accept(peer, id));
    from(peer, id, schema::Chunk{.index = 0, .data = Bytes(data.begin(), data.end())});
    common::Blake3 hash;
    hash.update(data);
    from(peer, id, schema::Finish{.content_blake3 = hash.finalize()});
    ASSERT_TRUE(b->wait_status(id, S::Verified));
  }
};

TEST_F(HandPeers, Admission) {
  // A ninth undecided offer from anyone is refused busy.
  start(ft::TransferTimings::sharing_link(), {"p0", "p1", "p2", "p3", "p4"});
  // Dividing by two gives p0 to p3 two offers each, the most one peer may have. The ninth comes
  // from p4, which has none, so its refusal can come only from the limit of eight in all.
  for (std::uint32_t i = 0; i < 8; ++i) offer("p" + std::to_string(i / 2), id_of(i));
  ASSERT_TRUE(road.wait_for([&] { return b->engine->transfers().size() == 8; }));
  offer("p4", id_of(8));
  ASSERT_TRUE(wait_sent<schema::Refuse>("p4", 1));
  EXPECT_EQ(sent<schema::Refuse>("p4"), (std::vector{std::pair{id_of(8), std::uint8_t{1}}}));
  EXPECT_FALSE(b->record(id_of(8)));

  // A third from one peer is refused busy although its others are receiving.
  start(ft::TransferTimings::sharing_link(), {"x"});
  offer("x", id_of(1));
  offer("x", id_of(2));
  ASSERT_TRUE(b->wait_status(id_of(2), S::OfferReceived));
  // Accepted transfers no longer count as undecided, so the refusal of the third shows that the
  // limit of two per peer includes those being received.
  ASSERT_NO_FATAL_FAILURE(accept("x", id_of(1)));
  ASSERT_NO_FATAL_FAILURE(accept("x", id_of(2)));
  offer("x", id_of(3));
  ASSERT_TRUE(wait_sent<schema::Refuse>("x", 1));
  EXPECT_EQ(sent<schema::Refuse>("x"), (std::vector{std::pair{id_of(3), std::uint8_t{1}}}));

  // Not accepting: Refuse 4, and the repeated Offer gets it again from the finished table.
  start();
  b->engine->set_accepting(0);
  offer("y", id_of(5));
  ASSERT_TRUE(wait_sent<schema::Refuse>("y", 1));
  offer("y", id_of(5));
  ASSERT_TRUE(wait_sent<schema::Refuse>("y", 2));
  EXPECT_EQ(sent<schema::Refuse>("y"), (std::vector{std::pair{id_of(5), std::uint8_t{4}}, {id_of(5), std::uint8_t{4}}}));
  EXPECT_TRUE(b->events->offers().empty());
}

// What a cancel does depends on how far the transfer has come: an undecided offer is refused with
// reason 0, one being received is stopped with reason 1, and a verified one can no longer be
// cancelled.
TEST_F(HandPeers, CancelByState) {
  offer("x", id_of(1));
  ASSERT_TRUE(b->wait_status(id_of(1), S::OfferReceived));
  EXPECT_EQ(b->engine->cancel("x", id_of(1)), 255);
  ASSERT_TRUE(wait_sent<schema::Refuse>("x", 1));
  EXPECT_EQ(sent<schema::Refuse>("x")[0], (std::pair{id_of(1), std::uint8_t{0}}));
  EXPECT_TRUE(b->wait_status(id_of(1), S::Refused));  // the record is written after the frame is queued

  offer("x", id_of(2), 100'000);
  ASSERT_TRUE(b->wait_status(id_of(2), S::OfferReceived));
  ASSERT_NO_FATAL_FAILURE(accept("x", id_of(2)));
  EXPECT_EQ(b->engine->cancel("x", id_of(2)), 255);
  ASSERT_TRUE(wait_sent<schema::Stop>("x", 1));
  EXPECT_EQ(sent<schema::Stop>("x")[0], (std::pair{id_of(2), std::uint8_t{1}}));
  ASSERT_TRUE(b->wait_status(id_of(2), S::Stopped));
  EXPECT_EQ(b->record(id_of(2))->reason, 1);

  ASSERT_NO_FATAL_FAILURE(verified("y", id_of(3), "ten bytes!"));
  // The handle answers 50 and the record stays verified, so the application can still commit the
  // file afterwards.
  EXPECT_EQ(b->engine->cancel("y", id_of(3)), 50);
  EXPECT_EQ(b->record(id_of(3))->status, S::Verified);
  EXPECT_EQ(b->engine->commit("y", id_of(3), true), 255);
  ASSERT_TRUE(b->wait_status(id_of(3), S::Completed));
  // The cancel left no terminal frame of its own: the only one is the committed Verdict.
  ASSERT_TRUE(road.wait_for([&] { return !road.carried_of<schema::Verdict>(b->identity()).empty(); }));
  EXPECT_TRUE(sent<schema::Stop>("y").empty());
  EXPECT_TRUE(sent<schema::Refuse>("y").empty());
}

TEST_F(HandPeers, APeerLeavingTheSetStopsItsTransfersWithTheSetsReason) {
  offer("x", id_of(1));
  offer("y", id_of(2));
  ASSERT_TRUE(b->wait_status(id_of(2), S::OfferReceived));
  ASSERT_TRUE(b->wait_status(id_of(1), S::OfferReceived));
  b->set_peers({"y"}, ft::StopReason::Unused);
  ASSERT_TRUE(b->wait_status(id_of(1), S::Stopped));
  EXPECT_EQ(b->record(id_of(1))->reason, 3);
  ASSERT_TRUE(wait_sent<schema::Stop>("x", 1));
  EXPECT_EQ(sent<schema::Stop>("x")[0], (std::pair{id_of(1), std::uint8_t{3}}));
  EXPECT_EQ(b->record(id_of(2))->status, S::OfferReceived);
  // x is outside the set now: its frames are not even read.
  offer("x", id_of(9));
  from("x", id_of(10), schema::Stop{.reason = 1});
  road.inject("x", b->identity(), Bytes{1, 2, 3});
  // This offer goes into the queue after x's three frames, so once it has a record those frames
  // have been dealt with. Without it, the checks that nothing happened could pass merely by
  // running too early.
  offer("y", id_of(11));
  ASSERT_TRUE(b->wait_status(id_of(11), S::OfferReceived));
  EXPECT_FALSE(b->record(id_of(9)));
  // The three bytes are no valid frame and would have left this line had they been read; its
  // absence shows that the sender is checked before the content.
  EXPECT_FALSE(capture->contains("file transfer frame rejected"));
}

TEST_F(HandPeers, StoppingSendsOneStopEightPerPeerWhetherShutDownOrDropped) {
  for (bool drop : {false, true}) {
    start();
    offer("x", id_of(1));
    offer("y", id_of(2));
    ASSERT_TRUE(b->wait_status(id_of(1), S::OfferReceived));
    ASSERT_TRUE(b->wait_status(id_of(2), S::OfferReceived));
    // Counted before the stop, so that the checks below look at what the stop itself adds.
    const std::size_t before_x = sent<schema::Stop>("x").size(), before_y = sent<schema::Stop>("y").size();
    // Destroying the handle without a shutdown must tell the peers just the same.
    if (drop) b->engine.reset();
    else b->stop(ft::StopReason::None);
    ASSERT_TRUE(road.wait_for([&] {
      return sent<schema::Stop>("x").size() == before_x + 1 && sent<schema::Stop>("y").size() == before_y + 1;
    })) << drop;
    EXPECT_EQ(sent<schema::Stop>("x").back(), (std::pair{id_of(1), std::uint8_t{8}}));
    EXPECT_EQ(sent<schema::Stop>("y").back(), (std::pair{id_of(2), std::uint8_t{8}}));
    if (!drop) {
      // The records stay readable, stopped; the handle answers from them.
      EXPECT_EQ(b->record(id_of(1))->status, S::Stopped);
      EXPECT_EQ(b->record(id_of(1))->reason, 8);
      EXPECT_EQ(b->engine->cancel("x", id_of(1)), 50);
    }
  }
}

TEST_F(HandPeers, AtTheStopACommitStillQueuedIsCarriedOutAndACancelIsDropped) {
  offer("y", id_of(2));
  ASSERT_TRUE(b->wait_status(id_of(2), S::OfferReceived));
  // The task is held in its verified event while the commands and the stop are queued.
  std::mutex gate;
  // Must be locked before x's transfer can be verified; otherwise the event would pass the gate
  // and the task would take the commands one by one instead of finding them queued with the stop.
  std::unique_lock hold(gate);
  b->events->on_verified = [&](const ft::TransferId&) { std::lock_guard wait(gate); };
  from("x", id_of(1), offer_of(4));
  ASSERT_TRUE(b->wait_status(id_of(1), S::OfferReceived));
  ASSERT_EQ(b->engine->accept("x", id_of(1), b->open_sink(id_of(1))), 255);
  ASSERT_TRUE(b->wait_status(id_of(1), S::Sending));
  from("x", id_of(1), schema::Chunk{.index = 0, .data = Bytes{'d', 'a', 't', 'a'}});
  from("x", id_of(1), schema::Finish{.content_blake3 = common::Blake3().update(std::string_view("data")).finalize()});
  // The status can be seen although the task is stuck in the event, because the record is written
  // before the event is raised.
  ASSERT_TRUE(b->wait_status(id_of(1), S::Verified));
  // Both answers mean queued. When the task gets to them the stop is queued too: the commit is
  // still carried out, since the file is there and verified, while the cancel gives way to the
  // stop.
  EXPECT_EQ(b->engine->commit("x", id_of(1), true), 255);
  EXPECT_EQ(b->engine->cancel("y", id_of(2)), 255);
  // The shutdown starts on this thread, so its stop is queued before the task is let go (on the
  // runtime it could start only after the task had taken the cancel).
  boost::asio::io_context here;
  // Keeps the context from counting as out of work while the shutdown waits for the engine on the
  // other runtime; a stopped context would run nothing more.
  auto work = boost::asio::make_work_guard(here);
  auto stopped = boost::asio::co_spawn(here, std::move(*b->engine).shutdown(ft::StopReason::None),
                                       boost::asio::use_future);
  // Runs the shutdown up to its first wait, which queues the stop while the gate is still closed.
  here.poll();
  hold.unlock();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The shutdown resumes on this context, so this thread has to keep running it; blocking on the
  // future alone would wait for ever. The slices of 10 ms let the 30 s limit be checked.
  while (stopped.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
    here.run_one_for(10ms);
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(b->record(id_of(1))->status, S::Completed);
  EXPECT_EQ(b->record(id_of(2))->status, S::Stopped);
  EXPECT_EQ(b->record(id_of(2))->reason, 8);
  EXPECT_TRUE(sent<schema::Refuse>("y").empty());
  // One Stop with reason 8 and no Refuse with reason 0: y was told of the stop, not of the cancel.
  EXPECT_EQ(sent<schema::Stop>("y"), (std::vector{std::pair{id_of(2), std::uint8_t{8}}}));
  auto verdicts = road.carried_of<schema::Verdict>(b->identity());
  ASSERT_EQ(verdicts.size(), 1u) << "no repeats after the stop";
  EXPECT_EQ(std::get<schema::Verdict>(verdicts[0].message->payload).reason, std::nullopt);
}

TEST_F(HandPeers, AStopWithAnUnwrittenReasonIsRejectedUnansweredAndTheTransferRunsToItsDeadline) {
  auto timings = ft::TransferTimings::sharing_link();
  // A short decision timeout on the real clock lets the transfer end by itself within the test.
  // That it then ends with reason 6 shows that the rejected Stop did not touch it.
  timings.durations[1] = Duration::from_millis(500);  // decision_timeout
  start(timings);
  offer("x", id_of(1));
  ASSERT_TRUE(b->wait_status(id_of(1), S::OfferReceived));
  // b's receipt for the offer must be out before the frames are counted, or it would look like an
  // answer to the bad Stop.
  ASSERT_TRUE(road.wait_for([&] { return !road.carried_of<schema::OfferReceived>(b->identity()).empty(); }));
  const std::size_t before = frames_to("x");
  road.inject("x", b->identity(), raw_frame(id_of(1), tb::TransferPayload::Stop, [](flatbuffers::FlatBufferBuilder& f) {
    return tb::refuse_or_stop(f, 10);
  }));
  ASSERT_TRUE(road.wait_for([&] { return capture->contains("file transfer frame rejected"); }));
  for (auto& r : capture->records())
    if (r.message == "file transfer frame rejected") {
      EXPECT_EQ(r.level, common::log::Level::Debug);
      EXPECT_EQ(r.target, "vantor_client_lib::file_transfer::task");
    }
  EXPECT_EQ(frames_to("x"), before);
  ASSERT_TRUE(b->wait_status(id_of(1), S::Refused));
  EXPECT_EQ(b->record(id_of(1))->reason, 6);
  ASSERT_TRUE(wait_sent<schema::Refuse>("x", 1));
  EXPECT_EQ(sent<schema::Refuse>("x"), (std::vector{std::pair{id_of(1), std::uint8_t{6}}}));
}

TEST_F(HandPeers, HandleAnswers) {
  // Seventeen cancels while the task is held: the seventeenth finds the queue full.
  std::mutex gate;
  std::unique_lock hold(gate);
  // Holds the task inside the offer event, so no command is taken from the queue while the cancels
  // come in.
  b->events->on_offer = [&](const support::RecordingEvents::Offer&) { std::lock_guard wait(gate); };
  offer("x", id_of(1));
  ASSERT_TRUE(road.wait_for([&] { return b->record(id_of(1)).has_value(); }));
  std::vector<std::uint8_t> codes;
  for (int i = 0; i < 17; ++i) codes.push_back(b->engine->cancel("x", id_of(1)));
  hold.unlock();
  // The queue has room for sixteen commands, so the seventeenth gets 45 at once instead of
  // waiting. The first cancel refuses the offer, and the others find it already ended.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 255), 16);
  EXPECT_EQ(codes.back(), 45);
  ASSERT_TRUE(b->wait_status(id_of(1), S::Refused));

  // An outgoing transfer in status 6: commit is not for it.
  auto sent_id = b->engine->send("x", "empty", std::nullopt, b->write("empty", ""));
  ASSERT_TRUE(sent_id);
  // An empty file has no chunks to send, so the acceptance takes the transfer straight to
  // Finishing, where it waits for the Verdict.
  from("x", *sent_id, schema::Accept{.window = 64});
  ASSERT_TRUE(b->wait_status(*sent_id, S::Finishing));
  // The codes tell two cases apart: 50 for a transfer that exists but is in the wrong state, 49
  // when there is none under that peer and identifier. The same identifier asked for under y is
  // therefore 49.
  EXPECT_EQ(b->engine->commit("x", *sent_id, true), 50);
  EXPECT_EQ(b->engine->commit("y", *sent_id, true), 49);
  EXPECT_EQ(b->engine->commit("x", id_of(999), true), 49);
  EXPECT_EQ(b->engine->cancel("x", id_of(999)), 49);
  // The committed Verdict ends it completed.
  from("x", *sent_id, schema::Verdict{.reason = std::nullopt});
  ASSERT_TRUE(b->wait_status(*sent_id, S::Completed));

  // The application's send: the peer set, the per-peer and total limits, the file.
  EXPECT_EQ(b->engine->send("z", "f", std::nullopt, b->write("f", "x")).error().code(), 43);
  // The two earlier transfers with x have ended and no longer count, so two more fit and the third
  // meets the limit per peer.
  ASSERT_TRUE(b->engine->send("x", "f", std::nullopt, b->write("f", "x")));
  ASSERT_TRUE(b->engine->send("x", "f", std::nullopt, b->write("f", "x")));
  EXPECT_EQ(b->engine->send("x", "f", std::nullopt, b->write("f", "x")).error().code(), 44);
  auto code_of = [](const common::Result<ft::TransferId, ft::FileTransferError>& r) { return r ? 255 : r.error().code(); };
  // y has no transfers of its own here, so these refusals come from the arguments: a line break in
  // the name, a media type without a slash, and a directory in place of a file.
  EXPECT_EQ(code_of(b->engine->send("y", "bad\nname", std::nullopt, b->write("f", "x"))), 47);
  EXPECT_EQ(code_of(b->engine->send("y", "f", "no-slash", b->write("f", "x"))), 47);
  common::UniqueFd dir(::open(b->folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(code_of(b->engine->send("y", "d", std::nullopt, std::move(dir))), 48);

  // Eight outgoing in all is the most.
  start(ft::TransferTimings::sharing_link(), {"p0", "p1", "p2", "p3", "p4"});
  // Two to each of p0 to p3 stay within the limit per peer, so the ninth, to the unused p4, fails
  // with the code for the total (45) and not the one for the peer (44).
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(code_of(b->engine->send("p" + std::to_string(i / 2), "f", std::nullopt, b->write("f", "x"))), 255) << i;
  EXPECT_EQ(code_of(b->engine->send("p4", "f", std::nullopt, b->write("f", "x"))), 45);
}

// ---- refusal records under a flood ----

// The engine's task state driven by hand, its one lane held so that nothing leaves it.
TEST(FileTransferRefusals, AFloodOfFreshOffersKeepsTheRefusalRecordsBounded) {
  auto runtime = make_runtime();
  auto sender = std::make_shared<support::FrameSenderDouble>();
  sender->hold();
  auto [reports_tx, reports_rx] = common::rt::bounded_channel<ft::lanes::ChunkReport>(128);
  auto [io_tx, io_rx] = ft::io::io_event_channel();
  auto clock = common::rt::Clock::steady();
  std::vector<std::string> peer_names;
  for (int i = 0; i < 20; ++i) peer_names.push_back("p" + std::to_string(i));
  auto peers = std::make_shared<const std::set<std::string, std::less<>>>(peer_names.begin(), peer_names.end());
  auto timings = ft::TransferTimings::sharing_link();
  // No engine task runs here: the test owns the state and calls the dispatch itself on its own
  // thread, so the tables can be read between frames without waiting.
  ft::task::EngineState state(
      ft::FileTransferEngineState::create(*runtime, nullptr, std::make_shared<const std::string>("me"), timings,
                                          io_tx, nullptr),
      clock, nullptr, std::make_unique<ft::lanes::TransferLanes>(runtime->executor(), sender, reports_tx),
      std::make_shared<ft::TransferRegistry>(peers), std::make_shared<support::RecordingEvents>(), peers);
  // Not accepting makes the engine refuse each fresh offer, and each refusal leaves a record for
  // answering repeats; those records are what the flood tries to pile up.
  state.accepting = 0;
  auto offer_from = [&](const std::string& peer, std::uint32_t n) {
    // Dispatch goes by the time held in the state, so it is set anew before each frame.
    state.now = common::Instant::now();
    ft::task::dispatch_frame(state, {.sender = peer, .bytes = frame(id_of(n), offer_of(10))});
  };

  constexpr std::uint32_t kFlood = 100'000;
  for (std::uint32_t n = 0; n < kFlood; ++n) offer_from("p0", n);
  EXPECT_EQ(state.finished.size(), ft::task::kRefusalsPerPeer);
  EXPECT_EQ(state.core.timers.size(), ft::task::kRefusalsPerPeer);  // one retention timer each
  // The newest refusal is kept and the oldest has made way, so a repeat of a recent offer still
  // finds its answer.
  EXPECT_TRUE(state.finished.contains(id_of(kFlood - 1)));
  EXPECT_FALSE(state.finished.contains(id_of(0)));
  // One refusal is in the held send and at most 32 wait (the lane refused the rest, or they left
  // it with their evicted records).
  ASSERT_TRUE(sender->wait_for_held(1));
  EXPECT_GE(state.lanes->dropped(), kFlood / 2);
  {
    std::lock_guard lock(state.registry->mutex);
    // The registry is what the application reads; refused offers never reach it, however many
    // arrive.
    EXPECT_TRUE(state.registry->records.empty());
  }

  // Many peers at once: the oldest records in all give way.
  for (std::uint32_t n = 0; n < 2'000; ++n) offer_from(peer_names[n % 20], kFlood + n);
  EXPECT_EQ(state.finished.size(), ft::task::kRefusalsInAll);
  EXPECT_EQ(state.refusals.size(), ft::task::kRefusalsInAll);
  EXPECT_TRUE(state.finished.contains(id_of(kFlood + 1'999)));
  EXPECT_FALSE(state.finished.contains(id_of(kFlood)));
  // A repeat of a kept refusal is answered from the table and adds nothing.
  offer_from(peer_names[1'999 % 20], kFlood + 1'999);
  EXPECT_EQ(state.finished.size(), ft::task::kRefusalsInAll);
  EXPECT_TRUE(state.finished.contains(id_of(kFlood + 1'999)));

  // The lane is stopped while its send is still held, so it is already ending when that send is
  // let go; the join comes last because a held send would keep the lane from finishing.
  state.lanes->stop();
  sender->release();
  auto joined = boost::asio::co_spawn(runtime->executor(), state.lanes->join_all(), boost::asio::use_future);
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  // What waited left at the stop: per peer the held one and at most 32 refusals more (and the
  // repeat's answer, a frame of its retained transfer).
  std::map<std::string, std::size_t> per_peer;
  for (auto& sent : sender->delivered()) ++per_peer[sent.peer];
  // With a limit of 32 waiting refusals, that allows 33 frames per peer, and 34 for p19, whose
  // repeated offer was answered once more.
  for (auto& [peer, n] : per_peer)
    EXPECT_LE(n, 1 + ft::lanes::kUnsolicitedLimit + (peer == peer_names[1'999 % 20] ? 1 : 0)) << peer;
}

}  // namespace file_transfer_engine_test
