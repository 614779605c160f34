#include "relay_lib/schema/peer_session.h"

#include <algorithm>

#include "common/result.h"
#include "flatbuf/builder.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"
#include "peer_session_generated.h"
#include "peer_session_tables.h"

namespace relay_lib::schema::peer_session {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace builder = flatbuf::builder;
namespace {

using MessageTable = generated::tables::PeerSessionMessage;
const verifier::FrameFormat kFormat{.identifier = "VLPS", .max_length = kMaxFrame};

constexpr std::uint8_t kNetworkVersionBytes[] = {0x00, 0x01, 0xA8};

bool copy32(std::optional<std::span<const std::uint8_t>> in, Bytes32& out) {
  if (!in || in->size() != 32) return false;
  std::ranges::copy(*in, out.begin());
  return true;
}

}  // namespace

std::vector<std::uint8_t> encode(const Bytes32& request_id, const Payload& payload) {
  namespace gen = relay_lib::schema::generated;
  flatbuffers::FlatBufferBuilder fbb;
  auto network = builder::bytes(fbb, kNetworkVersionBytes);
  auto id = builder::bytes(fbb, request_id);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> body;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Challenge>) body = builder::bytes(fbb, p.challenge);
        if constexpr (std::is_same_v<T, Establishment>) body = builder::bytes(fbb, p.bytes);
        if constexpr (std::is_same_v<T, Confirmation>) body = builder::bytes(fbb, p.confirmation);
      },
      payload);
  auto phase = static_cast<std::uint8_t>(payload.index());
  gen::PeerSessionMessageBuilder b(fbb);
  switch (static_cast<Phase>(phase)) {
    case Phase::Open: break;
    case Phase::Challenge: b.add_challenge(body); break;
    case Phase::Establishment: b.add_establishment(body); break;
    case Phase::Confirmation: b.add_confirmation(body); break;
  }
  b.add_request_id(id);
  b.add_network_version(network);
  fbb.AddElement<std::uint16_t>(gen::PeerSessionMessage::VT_VERSION, 1);
  b.add_phase(phase);
  fbb.Finish(b.Finish(), gen::PeerSessionMessageIdentifier());
  return builder::finished(fbb);
}

common::Result<Message, FrameError> decode(std::span<const std::uint8_t> frame) {
  auto root = verifier::check_frame(frame, kFormat, MessageTable::kDescriptor);
  if (!root) return std::unexpected(root.error().kind == verifier::FrameError::Kind::Oversized ? FrameError::TooLarge
                                                                                              : FrameError::Malformed);
  MessageTable t(table_reader::Table(frame, *root));
  Message out;
  if (!copy32(t.request_id(), out.request_id)) return std::unexpected(FrameError::Malformed);
  auto challenge = t.challenge(), establishment = t.establishment(), confirmation = t.confirmation();
  // Exactly the phase's own payload field, of its size; no other.
  int present = (challenge ? 1 : 0) + (establishment ? 1 : 0) + (confirmation ? 1 : 0);
  bool ok = false;
  switch (t.phase()) {
    case 0:
      ok = present == 0;
      out.payload = Open{};
      break;
    case 1: {
      Challenge c;
      ok = present == 1 && copy32(challenge, c.challenge);
      out.payload = c;
      break;
    }
    case 2:
      ok = present == 1 && establishment && !establishment->empty() && establishment->size() <= kMaxEstablishment;
      if (ok) out.payload = Establishment{*establishment};
      break;
    case 3: {
      Confirmation c;
      ok = present == 1 && copy32(confirmation, c.confirmation);
      out.payload = c;
      break;
    }
    default: break;
  }
  if (!ok) return std::unexpected(FrameError::Malformed);
  return out;
}

}  // namespace relay_lib::schema::peer_session
