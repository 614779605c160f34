/*
 * Stores one verification code with its registration id and expiry as a FlatBuffers file, and
 * returns it only until it expires. Reading narrows step by step: a bounded private read, length
 * and identifier, structural verification, expiry, then the content rules. The order matters, as
 * fields may be fetched only from a buffer the verifier has accepted. An expired record reads as
 * absent but stays on disk until it is removed or overwritten.
 */
#include "mesh_vpn/storage/pairing_code.h"

#include <unistd.h>

#include <algorithm>

#include "common/time.h"

#include "common/result.h"
#include "flatbuf/verifier.h"
#include "mesh_vpn/secret_store.h"
#include "pairing_code_generated.h"
#include "pairing_code_tables.h"
#include "platform/private_file.h"

namespace mesh_vpn::storage::pairing_code {
namespace {

namespace gen = mesh_vpn::generated;
namespace v = flatbuf::verifier;
using RecordTable = generated::tables::PairingCodeRecord;

constexpr std::size_t kMaxLength = 2048;

const v::Options kOptions{.max_depth = 64, .max_tables = 1'000'000, .max_apparent_size = kMaxLength};

VpnError invalid_state() { return VpnError::state("invalid verification code state"); }
VpnError not_bounded() { return VpnError::state("verification code must be a bounded private file"); }

}  // namespace

common::Result<void, VpnError> write(const std::filesystem::path& directory, const Record& record) {
  flatbuffers::FlatBufferBuilder b;
  // FlatBuffers cannot nest objects under construction, so the vector and the string must be
  // complete before the table that refers to them is begun.
  auto id = b.CreateVector(record.registration_id.data(), record.registration_id.size());
  auto code = b.CreateString(record.verification_code);
  // The identifier must stay equal to the one `read` checks, or every stored code would be
  // rejected as invalid.
  b.Finish(gen::CreatePairingCodeRecord(b, id, code, record.expires_at), "VLHC");
  return secret_store::write_atomically(directory / kFileName,
                                        std::string_view(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()),
                                        "Ostrevane verification code");
}

common::Result<std::optional<Record>, VpnError> read(const std::filesystem::path& directory, const Clock& clock) {
  using platform::private_file::FailureKind;
  auto read = platform::private_file::read(directory / kFileName, kMaxLength);
  if (!read) {
    const auto& failure = read.error();
    switch (failure.kind) {
      case FailureKind::NotFound:
        return std::optional<Record>{};
      case FailureKind::Link:
      case FailureKind::NotRegular:
      case FailureKind::TooLarge:
        return std::unexpected(not_bounded());
      case FailureKind::Open:
      case FailureKind::Directory:  // no file to read: refused as its open would have been
        return std::unexpected(VpnError::state("verification code cannot be read: " + failure.error.text()));
      default:
        return std::unexpected(VpnError::io(failure.error));
    }
  }
  std::vector<std::uint8_t> bytes = std::move(*read);
  // A FlatBuffers file starts with a 4-byte root offset followed by the 4-byte identifier, so
  // fewer than 8 bytes cannot hold both.
  if (bytes.size() < 8 || bytes.size() > kMaxLength || !v::has_identifier(bytes, "VLHC")) {
    return std::unexpected(invalid_state());
  }
  auto root = v::verify_root(bytes, RecordTable::kDescriptor, kOptions);
  if (!root) return std::unexpected(invalid_state());
  RecordTable record(flatbuf::table_reader::Table(bytes, *root));
  auto now = clock();
  // Without a usable clock the expiry cannot be judged, so this is an error and not an absent
  // code.
  if (!now) return std::unexpected(now.error());
  // The expiry second itself is already too late: with an expiry of 1000 the record is returned at
  // 999 and is gone at 1000. Since this precedes the content checks, an expired record with a bad
  // code yields nothing instead of an error.
  if (*now >= record.expires_at()) return std::optional<Record>{};
  std::string_view code = record.verification_code();
  // The code is text, not a number, so leading zeros count: "0042" passes, "42" and "12a4" do not.
  if (code.size() != 4 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(invalid_state());
  }
  auto id = record.registration_id();
  // The length must be settled here because the copy into `out` below does not check the room at
  // its destination.
  if (id.size() != 16 || std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(VpnError::state("invalid verification request"));
  }
  Record out;
  std::ranges::copy(id, out.registration_id.begin());
  out.verification_code = std::string(code);
  out.expires_at = record.expires_at();
  return std::optional<Record>(std::move(out));
}

common::Result<std::uint64_t, VpnError> unix_time_seconds() {
  auto now = common::time::unix_time_seconds();
  if (!now) return std::unexpected(VpnError::state("system clock invalid"));
  return *now;
}

common::Result<std::optional<Record>, VpnError> read(const std::filesystem::path& directory) {
  // Supplies the system clock; the other overload takes any clock, so expiry can be judged against
  // a chosen time.
  return read(directory, [] { return unix_time_seconds(); });
}

common::Result<void, VpnError> remove(const std::filesystem::path& directory) {
  // A missing file is success, so this may be called repeatedly or when no code was stored.
  if (::unlink((directory / kFileName).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(VpnError::state("verification code cleanup failed: " + common::IoError::last().text()));
  }
  return {};
}

}  // namespace mesh_vpn::storage::pairing_code
