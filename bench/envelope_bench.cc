// Decoding relay envelopes of 1 KB and 1 MB: session envelopes through every structural rule (with
// the block digest computed, and deferred as a receiver decodes), and envelope-signed envelopes
// through the plain view.
#include <benchmark/benchmark.h>

#include <atomic>

#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/session_envelope.h"
#include "relay_lib/schema/wire_envelope.h"

namespace {
namespace se = relay_lib::schema::session_envelope;
namespace wire = relay_lib::schema::wire_envelope;
using relay_lib::schema::block_record::BlockRecord;

// Two encodings of one mined record, so the session and plain benchmarks carry the same payload.
struct Samples {
  std::vector<std::uint8_t> session;
  std::vector<std::uint8_t> signed_envelope;
};

Samples make(std::size_t payload) {
  auto [key, id] = relay_lib::crypto::asymmetric::generate_signing_key();
  BlockRecord r;
  r.pub_key = id.text();
  r.data.assign(payload, 0x42);
  r.route = {std::vector<std::uint8_t>(64, 7)};
  // One bit of difficulty keeps the mining short; it is setup and is not timed.
  r.difficulty = {.express = true, .n_bits = 1, .hash_len_chars = 32};
  // Nothing sets this flag, so mining is not cut short.
  std::atomic<bool> abandon{false};
  (void)relay_lib::pow::mine_block(r, abandon);
  // Serialized only after mining, which works on the record itself.
  auto block = r.serialize().value();
  std::vector<se::SessionProofEntry> proofs(3);
  // Gives the three proofs distinct session ids, filled with 0, 1 and 2 respectively.
  for (std::size_t i = 0; i < proofs.size(); ++i) proofs[i].session_id.fill(static_cast<std::uint8_t>(i));
  Samples s;
  s.session = se::encode(se::prepare(key->identity(), block, proofs).value()).value();
  s.signed_envelope = relay_lib::schema::envelope::build_signed({.signer = key.get(), .record = &r}).value();
  return s;
}

const Samples& samples(std::size_t payload) {
  // Both samples are built on the first call, whichever size is asked for, and then reused.
  // Callers fetch them before their timed loop, so key generation and mining stay out of the
  // figures.
  static const Samples kilobyte = make(1000), megabyte = make(1'048'000);
  // The argument only picks a sample: 1000 gives the small one and 1,048,000 the large one.
  // Another size needs a sample of its own.
  return payload < 10'000 ? kilobyte : megabyte;
}

// Its gap to the deferred variant below, over the same bytes, is the cost of the block digest.
void BM_SessionDecode(benchmark::State& state) {
  const auto& bytes = samples(static_cast<std::size_t>(state.range(0))).session;
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode(bytes));
  // Counts the encoded envelope, not just the payload, so the rate is per byte decoded.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SessionDecode)->Arg(1000)->Arg(1'048'000);

// As a receiver decodes: every rule the same, the block's digest left for a trace to ask for.
void BM_SessionDecodeDeferred(benchmark::State& state) {
  const auto& bytes = samples(static_cast<std::size_t>(state.range(0))).session;
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode(bytes, wire::BlockDigest::Deferred));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SessionDecodeDeferred)->Arg(1000)->Arg(1'048'000);

void BM_PlainDecode(benchmark::State& state) {
  const auto& bytes = samples(static_cast<std::size_t>(state.range(0))).signed_envelope;
  // Reads the signed envelope, so its rate is over different bytes from the two session
  // benchmarks.
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode_block(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainDecode)->Arg(1000)->Arg(1'048'000);

}  // namespace

BENCHMARK_MAIN();
