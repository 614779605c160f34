// Whole files between two relay clients' engines through the test relay, its payload faults on:
// lost, repeated and reordered packets, and a byte of the relayed ciphertext flipped.
#include <random>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vantor_client_lib/file_transfer/relay_peers.h"

namespace relay_transfer_test {

namespace ft = vantor_client_lib::file_transfer;
namespace schema = relay_lib::schema::file_transfer;
using namespace std::chrono_literals;
using S = ft::TransferStatus;

std::string content_of(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 random(seed);
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

std::string sha256(const std::filesystem::path& path) {
  return support::run_command("sha256sum < '" + path.string() + "' | cut -d' ' -f1");
}

struct OverTheRelay : ::testing::Test {
  relay_peers::RelayPeers p;
  support::TransferPeer& a = *p.a;
  support::TransferPeer& b = *p.b;

  // Sends `content` from a to b, waits until both records complete and checks the file b got.
  void transfer_exact(const std::string& content) {
    auto id = a.send_file(b, a.write("source", content));
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_TRUE(a.wait_status(*id, S::Completed, 180s)) << content.size() << describe(*id);
    ASSERT_TRUE(b.wait_status(*id, S::Completed, 180s)) << content.size() << describe(*id);
    support::write_file(a.folder() / "expected", content);
    EXPECT_EQ(sha256(b.sink_path(*id)), sha256(a.folder() / "expected")) << content.size();
    EXPECT_EQ(a.record(*id)->reason, b.record(*id)->reason);
    auto verdicts = p.arrived_at<schema::Verdict>(a.identity());
    ASSERT_FALSE(verdicts.empty());
    EXPECT_EQ(std::get<schema::Verdict>(verdicts.back().payload).reason, std::nullopt) << "a committed Verdict";
  }
  // Where a transfer stands that did not complete: both records and the refused packets.
  std::string describe(const ft::TransferId& id) const {
    std::string out;
    for (auto* side : {&a, &b}) {
      auto r = side->record(id);
      out += r ? " status " + std::to_string(int(r->status)) + " reason " + std::to_string(r->reason) + " done " +
                     std::to_string(r->bytes_done)
               : std::string(" no record");
    }
    for (auto& refusal : p.refusals()) out += "; refused: " + refusal;
    return out;
  }
  void faults_both_ways(double drop, double duplicate, double reorder) {
    p.r.relay->payload_faults(a.identity(), b.identity(), {.drop = drop, .duplicate = duplicate, .reorder = reorder, .seed = 21});
    p.r.relay->payload_faults(b.identity(), a.identity(), {.drop = drop, .duplicate = duplicate, .reorder = reorder, .seed = 22});
  }
};

TEST_F(OverTheRelay, FilesOfSeveralSizesArriveExact) {
  for (std::size_t size : {std::size_t{0}, std::size_t{49'152}, std::size_t{49'153}, std::size_t{100'000},
                           std::size_t{64} << 20}) {
    SCOPED_TRACE(size);
    transfer_exact(content_of(size, size + 1));
  }
  EXPECT_TRUE(p.refusals().empty());
}

TEST_F(OverTheRelay, LossReorderAndDuplicatesOnTheRelayStillGiveTheExactFile) {
  faults_both_ways(0.10, 0.05, 0.10);
  transfer_exact(content_of((std::size_t{1} << 20) + 12'345, 5));
  EXPECT_LE(p.most_arrivals_of_one_chunk(b.identity()), 11u);
  std::size_t dropped = 0;
  for (auto& packet : p.r.relay->packets()) dropped += packet.fault == "dropped";
  EXPECT_GT(dropped, 0u) << "the relay lost some packets";
}

// The flipped byte is in the block's sealed data: the recipient refuses the packet, at the proof
// of work its mined digest no longer meets or (when the changed digest still meets the bench's
// low difficulty) at the authenticated decryption, so to the engine it is a chunk lost, and sent
// again.
TEST_F(OverTheRelay, AByteFlippedInTheRelayedCiphertextIsRefusedAndTheChunkIsResent) {
  // The first packet a sends is its Offer; the fourth is a chunk.
  p.r.relay->payload_faults(a.identity(), b.identity(), {.flip = 4});
  const std::string content = content_of(300'000, 9);
  transfer_exact(content);
  const auto refusals = p.refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_TRUE(refusals[0] == "session packet proof of work is invalid" ||
              refusals[0] == "Decrypt: AES-GCM opening failed")
      << refusals[0];
  std::size_t flipped = 0, from_a = 0;
  for (auto& packet : p.r.relay->packets()) {
    flipped += packet.fault == "flipped";
    from_a += packet.from == a.identity();
  }
  EXPECT_EQ(flipped, 1u);
  const std::size_t chunks = (content.size() + schema::kChunkBytes - 1) / schema::kChunkBytes;
  EXPECT_GT(from_a, 1 + chunks) << "the Offer, every chunk, and the refused one again";
}

// The relay hands one connection's packets on in the order it read them, but a reorder set for
// the pair still holds some back behind later ones: chunks reach B out of their order, and the
// file is still exact.
TEST_F(OverTheRelay, AReorderSetOnTheRelayStillHandsChunksOnBehindLaterOnes) {
  p.r.relay->payload_faults(a.identity(), b.identity(), {.reorder = 0.2, .seed = 23});
  transfer_exact(content_of(std::size_t{4} << 20, 11));
  std::size_t held = 0;
  for (auto& packet : p.r.relay->packets()) held += packet.fault == "held";
  EXPECT_GT(held, 0u);
  std::uint32_t highest = 0;
  std::size_t behind = 0;
  for (auto& message : p.arrived_at<schema::Chunk>(b.identity())) {
    const auto index = std::get<schema::Chunk>(message.payload).index;
    behind += index < highest;
    highest = std::max(highest, index);
  }
  EXPECT_GT(behind, 0u) << "no chunk reached B behind a later one";
}

}  // namespace relay_transfer_test
