#include "relay_lib/schema/peer_session.h"

#include <gtest/gtest.h>

#include "peer_session_generated.h"
#include "relay_lib/schema/fixtures.h"

namespace schema_peer_session_test {
namespace ps = relay_lib::schema::peer_session;
using namespace fixtures;
using Error = ps::FrameError;

// Every field as written, absent unless given.
struct FrameSpec {
  std::optional<std::uint16_t> version = 1;
  std::optional<Bytes> network_version = Bytes{0, 1, 0xA8};
  std::optional<std::uint8_t> phase{};
  std::optional<Bytes> request_id = filled(32, 1);
  std::optional<Bytes> challenge{}, establishment{}, confirmation{};
};

Bytes frame(const FrameSpec& s) {
  flatbuffers::FlatBufferBuilder fbb;
  auto vec = [&](const std::optional<Bytes>& v) { return v ? fbb.CreateVector(*v) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>(); };
  auto nv = vec(s.network_version), id = vec(s.request_id), ch = vec(s.challenge), es = vec(s.establishment), co = vec(s.confirmation);
  auto start = fbb.StartTable();
  if (s.network_version) fbb.AddOffset(gen::PeerSessionMessage::VT_NETWORK_VERSION, nv);
  if (s.request_id) fbb.AddOffset(gen::PeerSessionMessage::VT_REQUEST_ID, id);
  if (s.challenge) fbb.AddOffset(gen::PeerSessionMessage::VT_CHALLENGE, ch);
  if (s.establishment) fbb.AddOffset(gen::PeerSessionMessage::VT_ESTABLISHMENT, es);
  if (s.confirmation) fbb.AddOffset(gen::PeerSessionMessage::VT_CONFIRMATION, co);
  if (s.version) fbb.AddElement<std::uint16_t>(gen::PeerSessionMessage::VT_VERSION, *s.version);
  if (s.phase) fbb.AddElement<std::uint8_t>(gen::PeerSessionMessage::VT_PHASE, *s.phase);
  fbb.Finish(flatbuffers::Offset<gen::PeerSessionMessage>(fbb.EndTable(start)), "VLPS");
  return finished(fbb);
}

TEST(PeerSessionFrame, AllFourPhasesRoundTrip) {
  ps::Bytes32 id{}, value{};
  id[0] = 7;
  value[31] = 9;
  Bytes establishment = filled(2'048, 3);
  std::vector<ps::Payload> payloads = {ps::Open{}, ps::Challenge{value}, ps::Establishment{establishment}, ps::Confirmation{value}};
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.index());
    auto bytes = ps::encode(id, payload);
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "VLPS");
    auto m = ps::decode(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->request_id, id);
    EXPECT_EQ(m->phase(), static_cast<ps::Phase>(payload.index()));
    if (auto* c = std::get_if<ps::Challenge>(&m->payload)) {
      EXPECT_EQ(c->challenge, value);
    }
    if (auto* c = std::get_if<ps::Confirmation>(&m->payload)) {
      EXPECT_EQ(c->confirmation, value);
    }
    if (auto* e = std::get_if<ps::Establishment>(&m->payload)) {
      EXPECT_EQ(Bytes(e->bytes.begin(), e->bytes.end()), establishment);
    }
  }
  // What the writer writes: version 1, the network version, no phase field for Open.
  auto open = ps::encode(id, ps::Open{});
  auto* t = flatbuffers::GetRoot<gen::PeerSessionMessage>(open.data());
  EXPECT_EQ(t->version(), 1);
  EXPECT_EQ(Bytes(t->network_version()->begin(), t->network_version()->end()), (Bytes{0, 1, 0xA8}));
  EXPECT_FALSE(flatbuffers::GetRoot<flatbuffers::Table>(open.data())->CheckField(gen::PeerSessionMessage::VT_PHASE));
}

TEST(PeerSessionFrame, SizeAndIdentifier) {
  auto padded = ps::encode({}, ps::Open{});
  padded.resize(4'096);
  EXPECT_TRUE(ps::decode(padded));
  padded.push_back(0);
  padded[4] = 'X';
  EXPECT_EQ(ps::decode(padded).error(), Error::TooLarge);
  auto wrong = ps::encode({}, ps::Open{});
  wrong[7] = 'X';
  EXPECT_EQ(ps::decode(wrong).error(), Error::Malformed);
  EXPECT_EQ(ps::decode(Bytes{4, 0, 0, 0, 'V', 'L', 'P'}).error(), Error::Malformed);
  EXPECT_EQ(ps::decode(Bytes{}).error(), Error::Malformed);
}

TEST(PeerSessionFrame, PayloadRules) {
  struct Case {
    const char* name;
    FrameSpec spec;
    bool ok;
  } cases[] = {
      {"open", {}, true},
      {"open with a challenge", {.challenge = filled(32, 2)}, false},
      {"challenge", {.phase = 1, .challenge = filled(32, 2)}, true},
      {"challenge of 31 bytes", {.phase = 1, .challenge = filled(31, 2)}, false},
      {"challenge without one", {.phase = 1}, false},
      {"challenge with a confirmation too", {.phase = 1, .challenge = filled(32, 2), .confirmation = filled(32, 2)}, false},
      {"empty establishment", {.phase = 2, .establishment = Bytes{}}, false},
      {"establishment of 2,049 bytes", {.phase = 2, .establishment = Bytes(2'049, 1)}, false},
      {"establishment of 2,048 bytes", {.phase = 2, .establishment = Bytes(2'048, 1)}, true},
      {"establishment with a challenge", {.phase = 2, .challenge = filled(32, 2), .establishment = Bytes(5, 1)}, false},
      {"confirmation", {.phase = 3, .confirmation = filled(32, 2)}, true},
      {"confirmation of 33 bytes", {.phase = 3, .confirmation = filled(33, 2)}, false},
      {"phase 4 without payload", {.phase = 4}, false},
      {"other version and network version", {.version = 7, .network_version = Bytes(5, 9)}, true},
      {"no network version", {.network_version = std::nullopt}, false},
      {"no request id", {.request_id = std::nullopt}, false},
      {"request id of 31 bytes", {.request_id = filled(31, 1)}, false},
  };
  for (const auto& c : cases) {
    auto r = ps::decode(frame(c.spec));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), Error::Malformed) << c.name;
    }
  }
}

}  // namespace schema_peer_session_test
