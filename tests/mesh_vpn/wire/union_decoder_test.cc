// The VPN and Home decoders of frames that hold a union, given that frame with a type code that
// names no variant and a value entry pointing 64 KiB past the end (the relay library's decoders
// have the same table): the verifier lets it through, so the decoder must refuse it on the code
// before it looks at the value. Each frame ends at an unreadable page, so a read of the value
// faults with or without a sanitizer.
#include <functional>

#include <gtest/gtest.h>

#include "home_directory_tables.h"
#include "home_helper_generated.h"
#include "home_helper_tables.h"
#include "mesh_vpn/home_helper/home_helper.h"
#include "mesh_vpn/home_runtime/directory/frame.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/guarded_buffer.h"
#include "support/undefined_union.h"

namespace mesh_vpn {
namespace mesh_vpn_union_decoder_test {

using Bytes = std::vector<std::uint8_t>;
using Frame = std::span<const std::uint8_t>;
namespace tables = generated::tables;
namespace directory = home_runtime::directory;

constexpr const char* kAccepted = "accepted";

template <typename R>
std::string verdict(const R& r) {
  return r ? kAccepted : std::string(r.error().text());
}

struct UnionDecoder {
  const char* name;
  Bytes frame;
  bool size_prefixed;
  support::UnionSlots slots;
  std::uint8_t first_undefined;  // the lowest code that names no variant
  std::function<bool(Frame)> verifies;
  std::function<std::string(Frame)> decode;
  std::string refusal;
};

std::string identity() { return relay_lib::crypto::asymmetric::generate_signing_key().second.text(); }

std::vector<UnionDecoder> union_decoders() {
  const std::string me = identity(), host = identity();
  directory::DirectoryBuilder builder;
  std::vector<directory::Member> members{{identity(), "Tablet", 0}};
  auto directory_frame = directory::build_directory(builder, 7, 0, members).value();
  auto request_frame = directory::encode_introduction_request(members[0].identity, directory::RequestId{}).value();
  const support::UnionSlots directory_slots{tables::HomeDirectoryMessage::kPayloadType,
                                            tables::HomeDirectoryMessage::kPayload};
  const std::string directory_malformed{
      directory::DirectoryFrameError{directory::DirectoryFrameError::Kind::Malformed}.text()};

  flatbuffers::FlatBufferBuilder b;
  auto activated = generated::CreateActivated(b, 17, b.CreateString("ostrevane0"));
  b.FinishSizePrefixed(generated::CreateHelperMessage(b, generated::Payload::Activated, activated.Union()), "VLHH");
  Bytes answer(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  home_helper::TunnelBuilder tunnel;
  auto packet = home_helper::encode_tunnel_packet(tunnel, Bytes(40, 0x45)).value();
  const support::UnionSlots helper_slots{tables::HelperMessage::kPayloadType, tables::HelperMessage::kPayload};
  const std::string helper_malformed = verdict(home_helper::decode_service_message({}));
  auto helper_verifies = [](Frame f) { return home_helper::verify_frame(f).has_value(); };

  return {
      {"directory for a member", directory_frame, false, directory_slots, 4,
       [](Frame f) { return directory::verify_frame(f).has_value(); },
       [me, host](Frame f) { return verdict(directory::decode_for_member(f, me, host)); }, directory_malformed},
      {"introduction request", request_frame, false, directory_slots, 4,
       [](Frame f) { return directory::verify_frame(f).has_value(); },
       [me](Frame f) { return verdict(directory::decode_introduction_request(f, me)); }, directory_malformed},
      {"helper answer", answer, true, helper_slots, 12, helper_verifies,
       [](Frame f) { return verdict(home_helper::decode_service_message(f)); }, helper_malformed},
      {"helper tunnel packet", Bytes(packet.begin(), packet.end()), true, helper_slots, 12, helper_verifies,
       [](Frame f) { return verdict(home_helper::decode_tunnel_packet(f)); }, helper_malformed},
  };
}

TEST(UnionDecoders, AnUndefinedCodeIsRefusedBeforeItsFarValueIsRead) {
  for (const auto& d : union_decoders()) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(support::with_guarded(d.frame, d.decode), kAccepted);
    const std::size_t table = support::root_table(d.frame, 0, d.size_prefixed);
    for (std::uint8_t code : {std::uint8_t{0}, d.first_undefined, std::uint8_t{255}}) {
      SCOPED_TRACE(static_cast<int>(code));
      Bytes patched = d.frame;
      support::set_undefined_union(patched, table, d.slots, code);
      EXPECT_TRUE(d.verifies(patched));
      EXPECT_EQ(support::with_guarded(patched, d.decode), d.refusal);
    }
  }
}

}  // namespace mesh_vpn_union_decoder_test
}  // namespace mesh_vpn
