#include "support/test_relay_setup.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <flatbuffers/flatbuffers.h>

#include "circuit_verification_generated.h"
#include "common/blake3.h"
#include "common/instant.h"
#include "common/random.h"
#include "common/result.h"
#include "relay_lib/circuit/hop_layers.h"
#include "relay_lib/circuit/verification.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/onion_layer.h"
#include "relay_lib/crypto/asymmetric/session_authentication/establishment.h"
#include "relay_lib/schema/wire_envelope.h"

namespace support {

namespace asymmetric = relay_lib::crypto::asymmetric;
namespace cv = relay_lib::schema::circuit_verification;
namespace gen = relay_lib::schema::generated;
namespace onion_layer = relay_lib::schema::onion_layer;
namespace sessions = relay_lib::crypto::asymmetric::session_authentication;
using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

namespace {

Bytes finished(const flatbuffers::FlatBufferBuilder& fbb) {
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

Digest digest_of(const flatbuffers::Vector<std::uint8_t>* v) {
  Digest out{};
  if (v && v->size() == 32) std::copy(v->begin(), v->end(), out.begin());
  return out;
}

// One relay's request, found in its layer.
struct HopRequest {
  std::size_t relay = 0;  // path order
  std::uint8_t phase = 0;
  Digest request_id{};
  Digest context{};
  Bytes setup_data;
};

struct Receipt {
  Digest request_id{};
  Bytes response;
};

Bytes response_bytes(std::span<const std::uint8_t> proof, const std::vector<Receipt>& receipts) {
  flatbuffers::FlatBufferBuilder fbb;
  auto p = fbb.CreateVector(proof.data(), proof.size());
  std::vector<flatbuffers::Offset<gen::HopSetupReceipt>> list;
  for (const auto& r : receipts)
    list.push_back(gen::CreateHopSetupReceipt(fbb, fbb.CreateVector(r.request_id.data(), 32), fbb.CreateVector(r.response)));
  auto v = fbb.CreateVector(list);
  fbb.Finish(gen::CreateCircuitVerificationResponse(fbb, p, v));
  return finished(fbb);
}

}  // namespace

struct RelaySetupSide::State {
  std::vector<std::shared_ptr<const asymmetric::LocalSigningKey>> relays;

  std::mutex mutex;  // guards what follows
  std::map<SetupPhase, SetupAnswerMode> modes;
  std::function<void(const SetupAnswer&)> sink;
  std::vector<SetupAnswer> held;
  std::vector<std::vector<std::string>> routes;
  std::vector<std::string> errors;
  std::map<std::pair<std::size_t, Digest>, Digest> challenges;  // (relay, request id): its challenge
  std::vector<std::shared_ptr<sessions::LiveSession>> accepted;
  std::map<Digest, std::shared_ptr<sessions::LiveSession>> by_id;  // every session accepted

  std::optional<std::size_t> relay_named(std::string_view text) const {
    for (std::size_t i = 0; i < relays.size(); ++i)
      if (relays[i]->identity().text() == text) return i;
    return std::nullopt;
  }

  // Opens the layers from the first relay on; the relays' requests in path order, or what failed.
  common::Result<std::vector<HopRequest>, std::string> open_route(const relay_lib::schema::block::View& block,
                                                                 const asymmetric::IdentityKey& owner, std::string_view owner_text,
                                                                 const Digest& circuit_digest) {
    auto blob = block.first_route_entry();
    if (!blob) return std::unexpected(std::string("set-up emission without a route"));
    std::vector<std::string> route{std::string(owner_text)};
    std::vector<HopRequest> requests;
    Bytes layer_bytes(blob->begin(), blob->end());
    std::size_t at = 0;  // the first relay receives it
    for (;;) {
      route.push_back(relays[at]->identity().text());
      auto layer = onion_layer::decode_layer(layer_bytes);
      if (!layer || !layer->hop_signature || layer->hop_signature->size() != 64)
        return std::unexpected(std::string("unreadable layer"));
      const auto message = relay_lib::circuit::hop_signature_message(circuit_digest, layer->hop_index, layer->encrypted_layer);
      if (!asymmetric::signature_is_valid(owner, message, layer->hop_signature->first<64>()))
        return std::unexpected(std::string("layer not signed by the owner over this block"));
      auto opened = asymmetric::decrypt_from_sender(*relays[at], layer->encrypted_layer);
      if (!opened) return std::unexpected("layer not sealed to its relay: " + opened.error());
      auto instruction = onion_layer::decode_hop_instruction(*opened);
      if (!instruction) return std::unexpected(std::string("unreadable hop instruction"));
      if (instruction->hop_extra) {
        const auto& extra = *instruction->hop_extra;
        flatbuffers::Verifier verifier(extra.data(), extra.size());
        if (!verifier.VerifyBuffer<gen::HopSetupRequest>(nullptr)) return std::unexpected(std::string("unreadable hop request"));
        const auto* t = flatbuffers::GetRoot<gen::HopSetupRequest>(extra.data());
        HopRequest r{.relay = at, .phase = t->phase(), .request_id = digest_of(t->request_id()), .context = digest_of(t->context()),
                     .setup_data = {}};
        if (t->setup_data()) r.setup_data.assign(t->setup_data()->begin(), t->setup_data()->end());
        requests.push_back(std::move(r));
      }
      const std::string next(instruction->next_hop);
      if (next == owner_text) break;
      auto relay = relay_named(next);
      if (!relay) return std::unexpected("next hop is no relay of this circuit: " + next);
      if (!instruction->payload) return std::unexpected(std::string("a relay's layer without the next one"));
      layer_bytes.assign(instruction->payload->begin(), instruction->payload->end());
      at = *relay;
    }
    route.push_back(std::string(owner_text));
    routes.push_back(std::move(route));
    return requests;
  }

  common::Result<Bytes, std::string> answer_offer(const HopRequest& r, const asymmetric::IdentityKey& owner, const Digest& block_digest) {
    const Digest challenge = common::random::bytes<32>();
    challenges[{r.relay, r.request_id}] = challenge;
    flatbuffers::FlatBufferBuilder body_fbb;
    body_fbb.Finish(gen::CreateHopChallengeBody(body_fbb, body_fbb.CreateVector(r.request_id.data(), 32),
                                                body_fbb.CreateVector(r.context.data(), 32),
                                                body_fbb.CreateVector(challenge.data(), 32),
                                                body_fbb.CreateVector(block_digest.data(), 32)));
    const Bytes body = finished(body_fbb);
    const auto signature = asymmetric::sign(*relays[r.relay], body);
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(gen::CreateHopChallengeResponse(fbb, fbb.CreateVector(body), fbb.CreateVector(signature.data(), signature.size())));
    return asymmetric::encrypt_to_recipient(owner, finished(fbb));
  }

  common::Result<Bytes, std::string> answer_finish(const HopRequest& r, const asymmetric::IdentityKey& owner) {
    auto it = challenges.find({r.relay, r.request_id});
    if (it == challenges.end()) return std::unexpected(std::string("finish without an offer"));
    relay_lib::crypto::asymmetric::session_authentication::Offer offer{
        .deadline = common::Instant::now().checked_add(common::Duration::from_secs(7'200)).value(),
        .owner = {},
        .recipient = {},
        .challenge = it->second,
        .role = 1,
        .context = r.context};
    std::ranges::copy(owner.as_span(), offer.owner.begin());
    std::ranges::copy(relays[r.relay]->identity().as_span(), offer.recipient.begin());
    auto done = sessions::accept_establishment(offer, *relays[r.relay], r.setup_data);
    if (!done) return std::unexpected(done.error().text());
    accepted[r.relay] = done->session;
    by_id[done->session->session_id()] = done->session;
    return Bytes(done->confirmation.begin(), done->confirmation.end());
  }

  // The answer to one emission, or none when the mode drops or holds it.
  common::Result<std::optional<SetupAnswer>, std::string> answer(std::span<const std::uint8_t> envelope) {
    auto env = relay_lib::schema::wire_envelope::decode_block(envelope);
    if (!env) return std::unexpected(env.error());
    auto block = relay_lib::schema::block::verify(env->data);
    if (!block) return std::unexpected(block.error());
    auto request = cv::decode_request(block->data().value_or(std::span<const std::uint8_t>()));
    if (!request) return std::optional<SetupAnswer>();  // no set-up emission
    auto owner = asymmetric::parse_verifying_key(env->pub_key);
    if (!owner) return std::unexpected(owner.error());
    auto circuit_digest = relay_lib::schema::block::circuit_digest_of(*block);
    if (!circuit_digest) return std::unexpected(circuit_digest.error());
    const Digest block_digest = common::Blake3::hash(env->data);

    auto requests = open_route(*block, *owner, env->pub_key, *circuit_digest);
    if (!requests) return std::unexpected(requests.error());
    std::vector<Receipt> receipts;
    for (const auto& r : *requests) {
      if (r.phase != static_cast<std::uint8_t>(request->setup_phase)) return std::unexpected(std::string("hop request of another phase"));
      auto body = request->setup_phase == SetupPhase::Offer ? answer_offer(r, *owner, block_digest) : answer_finish(r, *owner);
      if (!body) return std::unexpected(body.error());
      receipts.push_back({.request_id = r.request_id, .response = std::move(*body)});
    }

    const SetupAnswerMode mode = modes[request->setup_phase];
    if (mode == SetupAnswerMode::Drop) return std::optional<SetupAnswer>();
    if (mode == SetupAnswerMode::OneShort && !receipts.empty()) receipts.pop_back();
    if (mode == SetupAnswerMode::RepeatId && receipts.size() > 1) receipts[1] = receipts[0];
    if (mode == SetupAnswerMode::ForeignId && receipts.size() > 1) receipts[1].request_id = common::random::bytes<32>();
    if (mode == SetupAnswerMode::ShortReceipt && !receipts.empty() && !receipts[0].response.empty()) receipts[0].response.pop_back();

    auto endpoint = relay_named(request->endpoint);
    if (!endpoint) return std::unexpected("the endpoint is no relay of this circuit: " + request->endpoint);
    const auto proof_digest = relay_lib::circuit::verification::endpoint_proof_digest(*circuit_digest, request->challenge,
                                                                                      request->circuit_id, request->endpoint);
    const auto signature = asymmetric::sign(*relays[*endpoint], proof_digest);
    flatbuffers::FlatBufferBuilder proof;
    proof.Finish(gen::CreateEndpointProof(proof, proof.CreateString(request->endpoint),
                                          proof.CreateVector(signature.data(), signature.size())));
    SetupAnswer out{.phase = request->setup_phase,
                    .circuit_id = request->circuit_id,
                    .block = Bytes(env->data.begin(), env->data.end()),
                    .response = response_bytes(finished(proof), receipts)};
    if (mode == SetupAnswerMode::Hold) {
      held.push_back(std::move(out));
      return std::optional<SetupAnswer>();
    }
    return std::optional<SetupAnswer>(std::move(out));
  }
};

RelaySetupSide::RelaySetupSide(std::vector<std::shared_ptr<const asymmetric::LocalSigningKey>> relays)
    : state_(std::make_shared<State>()) {
  state_->accepted.resize(relays.size());
  state_->relays = std::move(relays);
}

void RelaySetupSide::answer(SetupPhase phase, SetupAnswerMode mode) {
  std::lock_guard lock(state_->mutex);
  state_->modes[phase] = mode;
}

void RelaySetupSide::on_answer(std::function<void(const SetupAnswer&)> sink) {
  std::lock_guard lock(state_->mutex);
  state_->sink = std::move(sink);
}

void RelaySetupSide::release_held() {
  std::vector<SetupAnswer> answers;
  std::function<void(const SetupAnswer&)> sink;
  {
    std::lock_guard lock(state_->mutex);
    answers.swap(state_->held);
    sink = state_->sink;
  }
  if (sink)
    for (const auto& a : answers) sink(a);
}

void RelaySetupSide::handle(std::span<const std::uint8_t> envelope) {
  std::optional<SetupAnswer> given;
  std::function<void(const SetupAnswer&)> sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->relays.empty()) return;
    auto answered = state_->answer(envelope);
    if (!answered) {
      state_->errors.push_back(std::move(answered.error()));
      return;
    }
    given = std::move(*answered);
    sink = state_->sink;
  }
  if (given && sink) sink(*given);
}

std::vector<std::vector<std::string>> RelaySetupSide::routes() const {
  std::lock_guard lock(state_->mutex);
  return state_->routes;
}

std::size_t RelaySetupSide::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

std::vector<std::string> RelaySetupSide::errors() const {
  std::lock_guard lock(state_->mutex);
  return state_->errors;
}

std::shared_ptr<sessions::LiveSession> RelaySetupSide::accepted(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  return index < state_->accepted.size() ? state_->accepted[index] : nullptr;
}

std::shared_ptr<sessions::LiveSession> RelaySetupSide::session(const std::array<std::uint8_t, 32>& id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->by_id.find(id);
  return found == state_->by_id.end() ? nullptr : found->second;
}

}  // namespace support
