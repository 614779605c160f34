// Every decoder of a frame that holds a union, given that frame with a type code that names no
// variant and a value entry pointing 64 KiB past the end: the verifier lets it through (it checks
// the value of a known code only), so the decoder must refuse it on the code before it looks at
// the value. Each frame is handed in a buffer that ends at an unreadable page, so a read of the
// value faults with or without a sanitizer.
#include <functional>

#include <gtest/gtest.h>

#include "device_registry_tables.h"
#include "file_transfer_tables.h"
#include "flatbuf/table_reader.h"
#include "relay_lib/schema/device_registry.h"
#include "relay_lib/schema/file_transfer.h"
#include "relay_lib/schema/management_fixtures.h"
#include "relay_lib/schema/update_lifecycle.h"
#include "support/guarded_buffer.h"
#include "support/undefined_union.h"
#include "update_lifecycle_tables.h"

namespace schema_union_decoder_test {

using namespace management_fixtures;
using Kind = rs::ManagementError::Kind;
using Frame = std::span<const std::uint8_t>;
namespace ft = relay_lib::schema::file_transfer;
namespace tables = relay_lib::schema::generated::tables;

constexpr const char* kAccepted = "accepted";

template <typename R>
std::string verdict(const R& r) {
  if (r) return kAccepted;
  return std::string(r.error().text());
}
std::string verdict(const common::Result<ft::Message, ft::FrameError>& r) {
  return r ? kAccepted : std::string(ft::text(r.error()));
}
std::string verdict(const common::Result<rs::DeviceRegistry, rs::DeviceRegistryError>& r) {
  if (r) return kAccepted;
  return r.error() == rs::DeviceRegistryError::UnsupportedPayload ? "unsupported payload" : "another refusal";
}

Bytes file_transfer_frame() {
  flatbuffers::FlatBufferBuilder fbb;
  ft::Offer offer{.name = "a", .media_type = std::nullopt, .size = 1, .chunk_count = 1};
  return ft::encode(fbb, {.transfer_id = {1, 2, 3}, .payload = offer}).value();
}

// A frame the decoder accepts, where its union sits, and the decoder.
struct UnionDecoder {
  const char* name;
  Bytes frame;
  std::size_t table;  // the position of the table that holds the union
  support::UnionSlots slots;
  std::uint8_t first_undefined;  // the lowest code that names no variant
  std::function<bool(Frame)> verifies;
  std::function<std::string(Frame)> decode;
  std::string refusal;
};

std::vector<UnionDecoder> union_decoders() {
  namespace v = flatbuf::verifier;
  Key host = key(), transport = key(), signer = key();
  auto command_frame = rs::SignedManagementMessage::sign(command(id(host), id(transport), rs::CommitUpdate{{b32(1), b32(2)}}),
                                                         *transport)
                           .value();
  auto manifest_frame = rs::SignedManagementMessage::sign(manifest_record(id(host), id(transport), manifest(id(signer))),
                                                          *signer)
                            .value();
  auto begin_frame =
      rs::SignedManagementMessage::sign(command(id(host), id(transport), rs::BeginUpdate{manifest_frame.frame}), *transport)
          .value();
  // Where a body starts inside the frame that carries it.
  auto offset_of = [](const Bytes& frame, const Bytes& body) {
    auto it = std::search(frame.begin(), frame.end(), body.begin(), body.end());
    EXPECT_NE(it, frame.end());
    return static_cast<std::size_t>(it - frame.begin());
  };
  auto body_at = [&](const Bytes& frame, const Bytes& body) { return support::root_table(frame, offset_of(frame, body)); };
  const support::UnionSlots management{tables::ManagementMessage::kPayloadType, tables::ManagementMessage::kPayload};
  const v::Options any{};
  auto body_verifies = [&](const Bytes& frame, const Bytes& body) {
    return [any, at = offset_of(frame, body), size = body.size()](Frame f) {
      return v::verify_root(f.subspan(at, size), tables::ManagementMessage::kDescriptor, any).has_value();
    };
  };
  auto signed_decode = [](Frame f) { return verdict(rs::vpn_management::decode_signed(f)); };
  const std::string invalid_payload = rs::ManagementError(Kind::InvalidPayload).text();

  auto transfer = file_transfer_frame();
  auto lifecycle = rs::UpdateLifecycleMessage::encode(rs::ChallengeRequest{}).value();
  rs::DeviceRegistry registry{asym::generate_signing_key().second.text(), {}};
  auto registry_file = rs::DeviceRegistryFile::build(registry).value();
  return {
      {"file transfer read", transfer, support::root_table(transfer),
       {tables::FileTransferMessage::kPayloadType, tables::FileTransferMessage::kPayload}, 10,
       [](Frame f) { return ft::decode(f).has_value(); }, [](Frame f) { return verdict(ft::read(f)); },
       std::string(ft::text(ft::FrameError::MalformedFrame))},
      {"file transfer offer id", transfer, support::root_table(transfer),
       {tables::FileTransferMessage::kPayloadType, tables::FileTransferMessage::kPayload}, 10,
       [](Frame f) { return ft::decode(f).has_value(); },
       [](Frame f) { return std::string(ft::offer_transfer_id(f) ? kAccepted : "not an offer"); }, "not an offer"},
      {"update lifecycle decode", lifecycle, support::root_table(lifecycle),
       {tables::UpdateLifecycleMessage::kPayloadType, tables::UpdateLifecycleMessage::kPayload}, 7,
       [any](Frame f) { return v::verify_root(f, tables::UpdateLifecycleMessage::kDescriptor, any).has_value(); },
       [](Frame f) { return verdict(rs::UpdateLifecycleMessage::decode(f)); }, invalid_payload},
      {"management body decode", command_frame.body, support::root_table(command_frame.body), management, 11,
       [any](Frame f) { return v::verify_root(f, tables::ManagementMessage::kDescriptor, any).has_value(); },
       [](Frame f) { return verdict(rs::ManagementMessage::decode(f)); }, invalid_payload},
      {"management body validate", command_frame.body, support::root_table(command_frame.body), management, 11,
       [any](Frame f) { return v::verify_root(f, tables::ManagementMessage::kDescriptor, any).has_value(); },
       [](Frame f) { return verdict(rs::ManagementMessage::validate(f)); }, invalid_payload},
      {"signed management frame", command_frame.frame, body_at(command_frame.frame, command_frame.body), management, 11,
       body_verifies(command_frame.frame, command_frame.body), signed_decode, invalid_payload},
      {"nested manifest of a begin update", begin_frame.frame, body_at(begin_frame.frame, manifest_frame.body), management,
       11, body_verifies(begin_frame.frame, manifest_frame.body), signed_decode, invalid_payload},
      // Code 1 names the retired variant, which the verifier passes unchecked as well.
      {"device registry file", registry_file, support::root_table(registry_file),
       {tables::DeviceRegistryFile::kPayloadType, tables::DeviceRegistryFile::kPayload}, 1,
       [any](Frame f) { return v::verify_root(f, tables::DeviceRegistryFile::kDescriptor, any).has_value(); },
       [](Frame f) { return verdict(rs::DeviceRegistryFile::verify(f)); }, "unsupported payload"},
  };
}

TEST(UnionDecoders, AnUndefinedCodeIsRefusedBeforeItsFarValueIsRead) {
  for (const auto& d : union_decoders()) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(support::with_guarded(d.frame, d.decode), kAccepted);
    for (std::uint8_t code : {std::uint8_t{0}, d.first_undefined, std::uint8_t{255}}) {
      SCOPED_TRACE(static_cast<int>(code));
      Bytes patched = d.frame;
      support::set_undefined_union(patched, d.table, d.slots, code);
      EXPECT_TRUE(d.verifies(patched));
      EXPECT_EQ(support::with_guarded(patched, d.decode), d.refusal);
    }
  }
}

// The case above is real: the value of such a code lies past the frame, and a read of it
// faults at the guard page.
TEST(UnionDecodersDeathTest, TheValueOfAnUndefinedCodeLiesPastTheFrame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes frame = file_transfer_frame();
  const std::size_t root = support::root_table(frame);
  support::set_undefined_union(frame, root, {tables::FileTransferMessage::kPayloadType, tables::FileTransferMessage::kPayload},
                               10);
  support::GuardedBuffer guarded(frame.size());
  auto held = guarded.hold(frame);
  ASSERT_TRUE(ft::decode(held));
  flatbuf::table_reader::Table t(held, root);
  EXPECT_GT(*t.field(tables::FileTransferMessage::kPayload), frame.size());
  EXPECT_DEATH((void)t.table(tables::FileTransferMessage::kPayload), "");
}

TEST(GuardedBufferDeathTest, HeldBytesEndAtAnUnreadablePage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  support::GuardedBuffer guarded(100);
  for (std::size_t n : {std::size_t{0}, std::size_t{73}, guarded.capacity()}) {
    Bytes bytes(n, 0x5a);
    auto held = guarded.hold(bytes);
    ASSERT_TRUE(std::equal(held.begin(), held.end(), bytes.begin(), bytes.end()));
    volatile const std::uint8_t* end = held.data() + held.size();
    EXPECT_DEATH((void)end[0], "") << n;
    EXPECT_DEATH((void)end[65'535 + 3], "") << n;  // the last byte one vtable entry reaches
  }
  EXPECT_THROW((void)guarded.hold(Bytes(guarded.capacity() + 1)), std::length_error);
}

}  // namespace schema_union_decoder_test
