// The file-transfer engine end to end: two engines on one runtime whose lanes' frames travel a
// road with seeded faults to each other's incoming queue (support/transfer_peer.h), and an
// engine against frames written by hand, on a clock the tests move.
#include "vantor_client_lib/file_transfer/engine.h"

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "relay_lib/schema/file_transfer.h"
#include "relay_lib/schema/table_builders.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/transfer_peer.h"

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

std::string content_of(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 random(seed);
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

std::string sha256(const std::filesystem::path& path) {
  return support::run_command("sha256sum < '" + path.string() + "' | cut -d' ' -f1");
}

Bytes frame(const ft::TransferId& id, schema::Payload payload) {
  flatbuffers::FlatBufferBuilder fbb(schema::kMaxFrame);
  return schema::encode(fbb, {.transfer_id = id, .payload = std::move(payload)}).value();
}

// A frame built field by field, for what the encoder would refuse to write.
Bytes raw_frame(const ft::TransferId& id, tb::TransferPayload type,
                flatbuffers::Offset<void> (*payload)(flatbuffers::FlatBufferBuilder&)) {
  flatbuffers::FlatBufferBuilder fbb;
  auto p = payload(fbb);
  auto i = fbb.CreateVector(id.data(), id.size());
  fbb.Finish(flatbuffers::Offset<flatbuffers::Table>(
                 tb::file_transfer_message(fbb, {.version = 1, .transfer_id = i, .payload_type = type, .payload = p}).o),
             "VLFT");
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

ft::TransferId id_of(std::uint32_t n) {
  ft::TransferId id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  id[15] = 0xAB;
  return id;
}

schema::Offer offer_of(std::uint64_t size, std::string name = "f.bin") {
  return {.name = std::move(name),
          .media_type = std::nullopt,
          .size = size,
          .chunk_count = static_cast<std::uint32_t>((size + schema::kChunkBytes - 1) / schema::kChunkBytes)};
}

// A file of `size` bytes that takes no room, open for reading.
common::UniqueFd sparse(const std::filesystem::path& path, std::uint64_t size) {
  support::write_file(path, "");
  std::filesystem::resize_file(path, size);
  return common::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// ---- the start ----

TEST(FileTransferEngineStart, TimingsOutOfRangeStartNothing) {
  auto runtime = make_runtime();
  struct Case {
    const char* name;
    std::size_t field;
    Duration value;
    bool valid;
  };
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
    ft::EngineRoad engine_road{.runtime = runtime.get(), .runtime_holder = nullptr,
                               .sender = road.sender_for("me"), .upload_rate = nullptr};
    auto started = ft::engine::start(std::move(engine_road), "me", std::move(rx),
                                     std::make_shared<support::RecordingEvents>(), ft::make_peer_set({}), timings);
    if (c.valid) {
      ASSERT_TRUE(started) << c.name;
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

// ---- two engines over the road ----

struct TwoPeers : ::testing::Test {
  std::unique_ptr<common::rt::Runtime> runtime = make_runtime();
  support::TransferRoad road{*runtime};
  support::TransferPeer a{road};
  support::TransferPeer b{road};

  void SetUp() override {
    a.trust(b);
    b.trust(a);
    b.accept_all();
    b.commit_all();
  }
  // Sends `content` from a to b and waits until both records end; the file b received.
  std::filesystem::path transfer(const std::string& content, ft::TransferId* out = nullptr) {
    auto id = a.send_file(b, a.write("source", content));
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    if (!id) return {};
    if (out) *out = *id;
    EXPECT_TRUE(a.wait_status(*id, S::Completed, 120s)) << describe(*id);
    EXPECT_TRUE(b.wait_status(*id, S::Completed, 120s)) << describe(*id);
    return b.sink_path(*id);
  }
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
    auto probe = const_cast<support::TransferPeer&>(b).inbound().try_send(ft::InboundFrame{.sender = "probe", .bytes = {}});
    frames += probe ? " b open" : probe.error().closed() ? " b closed" : " b full";
    return "a: " + show(a.record(id)) + ", b: " + show(b.record(id)) + "; frames " + frames;
  }
};

TEST_F(TwoPeers, FilesOfEverySizeArriveExactAndBothRecordsComplete) {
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
  road.faults(a, b, {.drop = 0.10, .duplicate = 0.05, .reorder = 0.10, .flip = std::nullopt, .seed = 11});
  road.faults(b, a, {.drop = 0.10, .duplicate = 0.05, .reorder = 0.10, .flip = std::nullopt, .seed = 12});
  const std::string content = content_of((std::size_t{4} << 20) + 12'345, 5);
  const auto received = transfer(content);
  ASSERT_FALSE(received.empty());
  support::write_file(a.folder() / "expected", content);
  EXPECT_EQ(sha256(received), sha256(a.folder() / "expected"));
  EXPECT_LE(road.most_sends_of_one_chunk(), 11u);
  EXPECT_GT(road.most_sends_of_one_chunk(), 1u) << "the loss made some chunk travel again";
}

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
  const ft::TransferId id = id_of(77);
  const Bytes offer = raw_frame(id, tb::TransferPayload::Offer, [](flatbuffers::FlatBufferBuilder& f) {
    return tb::offer(f, {.name = f.CreateString("huge.bin"), .size = 4'294'967'297ull, .chunk_bytes = 49'152,
                         .chunk_count = 87'382});
  });
  ASSERT_EQ(schema::read(offer).error(), schema::FrameError::OfferTooLarge);
  road.inject(a.identity(), b.identity(), offer);
  ASSERT_TRUE(road.wait_for([&] { return !road.carried_of<schema::Refuse>(b.identity()).empty(); }));
  auto refusals = road.carried_of<schema::Refuse>(b.identity());
  EXPECT_EQ(std::get<schema::Refuse>(refusals[0].message->payload).reason, 2);
  EXPECT_EQ(refusals[0].message->transfer_id, id);
  EXPECT_FALSE(b.record(id));
  EXPECT_TRUE(b.events->offers().empty());
}

TEST_F(TwoPeers, SendingASparseFileAboveFourGibibytesIsTooLarge) {
  auto fd = sparse(a.folder() / "sparse", 4'294'967'297ull);
  auto sent = a.send_file(b, std::move(fd));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), 46);
  EXPECT_EQ(sent.error().text(), "file exceeds the transfer size limit");
  EXPECT_TRUE(a.engine->transfers().empty());
}

TEST_F(TwoPeers, AnOfferLargerThanTheSinksFileSystemIsRefusedWithSixAndNoChunkMoves) {
  support::TempDir small;
  ASSERT_EQ(::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
  struct Unmount {
    const std::filesystem::path& path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small.path()};
  std::vector<std::uint8_t> codes;
  b.events->on_offer = [&](const support::RecordingEvents::Offer& offer) {
    common::UniqueFd sink(::open((small.path() / "part").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    const auto code = b.engine->accept(offer.peer, offer.id, std::move(sink));
    codes.push_back(code);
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

}  // namespace file_transfer_engine_test
