/*
 * Loads and stores the file that ties a host id and display name to the host's own identity key.
 * Reading checks the size, the identifier and the table structure before it touches a field, then
 * compares the stored public key with the key file at config.identity_path, and only then fills
 * the config's section. Writing goes the other way, from config and key file to a finished buffer
 * that replaces the file through write_atomically.
 */
#include "mesh_vpn/storage/account_binding.h"

#include <algorithm>

#include "account_binding_generated.h"
#include "account_binding_tables.h"
#include "common/result.h"
#include "flatbuf/verifier.h"
#include "mesh_vpn/secret_store.h"
#include "mesh_vpn/storage/identity.h"
#include "platform/private_file.h"

namespace mesh_vpn::storage::account_binding {
namespace {

namespace verifier = flatbuf::verifier;
using BindingTable = generated::tables::AccountBinding;

// Limits both the bytes read from disk and the apparent size the verifier accepts.
constexpr std::size_t kMaxLength = 2'048;
const verifier::Options kOptions{.max_depth = 64, .max_tables = 1'000'000, .max_apparent_size = kMaxLength};

std::unexpected<VpnError> fail(std::string text) { return std::unexpected(VpnError::state(std::move(text))); }

}  // namespace

common::Result<void, VpnError> read(const std::filesystem::path& directory, config::AppConfig& config) {
  using platform::private_file::FailureKind;
  auto read = platform::private_file::read(directory / kFileName, kMaxLength);
  if (!read) {
    const auto& failure = read.error();
    switch (failure.kind) {
      // A host without a binding is a normal case: success, with the config left as it was and the
      // key file not read.
      case FailureKind::NotFound: return {};
      case FailureKind::Link:
      case FailureKind::Directory:
      case FailureKind::TooLarge: return fail("account binding must be a bounded private file");
      case FailureKind::NotRegular: return fail("account binding must not be a reparse point");
      case FailureKind::Open: return fail("account binding cannot be read: " + failure.error.text());
      default: return std::unexpected(VpnError::io(failure.error));
    }
  }
  const std::vector<std::uint8_t>& bytes = *read;
  // A FlatBuffer starts with a 4-byte root offset followed by the 4-byte identifier, so fewer than
  // 8 bytes cannot hold both. The size test comes first so that the identifier is looked up only
  // in a long enough buffer.
  if (bytes.size() < 8 || bytes.size() > kMaxLength || !verifier::has_identifier(bytes, "VLHA"))
    return fail("invalid account binding");
  auto root = verifier::verify_root(bytes, BindingTable::kDescriptor, kOptions);
  if (!root) return fail("invalid account binding");
  BindingTable binding(flatbuf::table_reader::Table(bytes, *root));

  auto key = storage::identity::read_key_file(config.identity_path);
  if (!key) return std::unexpected(key.error());
  // A binding file copied from a host with another key stops here, before the config is changed. A
  // stored key of a different length also counts as unequal.
  if (!std::ranges::equal(binding.host_identity(), (*key)->identity().bytes()))
    return fail("account binding belongs to another host");
  auto host_id = binding.host_id();
  // The copy below does not check the room in its destination, so the length has to be settled
  // first.
  if (host_id.size() != 16) return fail("invalid bound host identifier");

  config::OstrevaneHostConfig section;
  std::ranges::copy(host_id, section.host_id.begin());
  section.display_name = std::string(binding.display_name());
  // Set before validate() so that the check covers the new section; when it returns an error, the
  // section is already in the config.
  config.ostrevane = std::move(section);
  return config.validate();
}

common::Result<void, VpnError> write(const std::filesystem::path& directory, const config::AppConfig& config) {
  if (!config.ostrevane) return fail("account binding unavailable");
  auto key = storage::identity::read_key_file(config.identity_path);
  if (!key) return std::unexpected(key.error());
  // The key stored is the one its own text reads back as.
  auto stored = relay_lib::crypto::asymmetric::parse_verifying_key((*key)->identity().text());
  if (!stored) return fail("host identity invalid");

  flatbuffers::FlatBufferBuilder fbb(256);
  const auto& host_id = config.ostrevane->host_id;
  // FlatBuffers does not allow nested building, so the vectors and the string must be complete
  // before CreateAccountBinding starts the table.
  auto id = fbb.CreateVector(host_id.data(), host_id.size());
  auto public_key = stored->bytes();
  auto identity_bytes = fbb.CreateVector(public_key.data(), public_key.size());
  const std::string& name = config.ostrevane->display_name;
  auto display_name = fbb.CreateString(name.data(), name.size());
  // The identifier must stay the one read() asks for, or the file is rejected as invalid.
  fbb.Finish(generated::CreateAccountBinding(fbb, id, identity_bytes, display_name), "VLHA");
  // The view points into fbb's own buffer, which lives until this call has returned.
  return secret_store::write_atomically(
      directory / kFileName, std::string_view(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize()),
      "Ostrevane account binding");
}

}  // namespace mesh_vpn::storage::account_binding
