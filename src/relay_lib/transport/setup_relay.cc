#include "relay_lib/transport/setup_relay.h"

#include "common/result.h"
#include "relay_lib/pow/producer.h"
#include "relay_lib/transport/circuit_emission.h"

namespace relay_lib::transport::setup_relay {

common::Result<std::vector<Bytes>, std::string> QuicSetupRelay::assemble(const circuit::Path& route,
                                                                        const circuit::Digest& block_digest,
                                                                        const crypto::asymmetric::LocalSigningKey& local,
                                                                        std::span<const Bytes> hop_inputs) {
  std::vector<std::string> hops;
  hops.reserve(route.size());
  for (const auto& hop : route) hops.push_back(hop.identity);
  return circuit_emission::assemble(hops, block_digest, local, hop_inputs);
}

boost::asio::awaitable<common::Result<Bytes, std::string>> QuicSetupRelay::produce_proof(
    schema::block_record::BlockRecord record, std::string first_hop,
    std::shared_ptr<const crypto::asymmetric::LocalSigningKey> local) {
  // Named, not braced temporaries: g++ 12 destroys such temporaries of a co_await twice.
  pow::producer::ProofRequest request{
      .packet = std::move(record), .target = std::move(first_hop), .signer = std::move(local), .command = kSetupCommand};
  pow::producer::ProducerContext context{.runtime = c_.runtime, .clock = c_.clock};
  auto envelope = co_await pow::producer::produce_proof(std::move(request), std::move(context));
  if (!envelope) co_return std::unexpected(envelope.error().text());
  co_return std::move(*envelope);
}

boost::asio::awaitable<common::Result<void, std::string>> QuicSetupRelay::send_message_uni(Bytes envelope) {
  auto sent = co_await quic_client::send_message_uni(*c_.client, envelope);
  if (!sent) co_return std::unexpected(sent.error().text());
  co_return common::Result<void, std::string>{};
}

}  // namespace relay_lib::transport::setup_relay
