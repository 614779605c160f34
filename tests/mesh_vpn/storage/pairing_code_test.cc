/*
 * Checks how a pairing code record is stored in a directory and read back: a live record comes
 * back whole, an expired one reads as none, and bad content or an unsuitable file gives an error.
 * Time enters through a Clock argument, so expiry is tested without waiting. Valid records go
 * through write, while write_raw builds the FlatBuffers file itself to plant content for read to
 * judge.
 */
#include "mesh_vpn/storage/pairing_code.h"

#include <gtest/gtest.h>

#include "common/result.h"
#include "pairing_code_generated.h"
#include "support/temp_dir.h"

namespace mesh_vpn::storage::pairing_code {
namespace mesh_vpn_pairing_code_test {

namespace fs = std::filesystem;

Clock at(std::uint64_t now) {
  return [now]() -> common::Result<std::uint64_t, VpnError> { return now; };
}

// Folds the three possible results into one string, so a table can hold an error text, none or a
// code in the same column.
std::string outcome(const common::Result<std::optional<Record>, VpnError>& r) {
  if (!r) return r.error().text();
  return *r ? "code " + (*r)->verification_code : "none";
}

// A record file written directly, with any content.
void write_raw(const fs::path& dir, std::vector<std::uint8_t> id, const std::string& code, std::uint64_t expires) {
  flatbuffers::FlatBufferBuilder b;
  // The vector and the string are built first, because FlatBuffers does not allow them to be
  // created while a table is open.
  auto i = b.CreateVector(id);
  auto c = b.CreateString(code);
  b.Finish(generated::CreatePairingCodeRecord(b, i, c, expires), "VLHC");
  support::write_file(dir / kFileName, std::string_view(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()));
}

class PairingCodeFile : public ::testing::Test {
 protected:
  support::TempDir dir;
  Record record{{0x11, 0x22, 0x33}, "0042", 1'700'000'100};
};

TEST(PairingCodeClock, UnixTimeSeconds) {
  auto now = mesh_vpn::storage::pairing_code::unix_time_seconds();
  ASSERT_TRUE(now);
  EXPECT_GT(*now, 1'700'000'000u);
}

TEST_F(PairingCodeFile, WriteReadExpireRemove) {
  EXPECT_EQ(outcome(read(dir.path(), at(1'700'000'000))), "none");
  EXPECT_TRUE(storage::pairing_code::remove(dir.path()));
  ASSERT_TRUE(write(dir.path(), record));
  // One second before the expiry of 1'700'000'100 the record is still live; at that second it is
  // gone.
  auto back = read(dir.path(), at(1'700'000'099));
  ASSERT_TRUE(back && *back) << outcome(back);
  EXPECT_EQ(**back, record);  // leading zeros kept
  EXPECT_EQ(outcome(read(dir.path(), at(1'700'000'100))), "none");  // expires at its instant
  // A failing clock surfaces as its own error and is not taken for an expired record.
  EXPECT_EQ(outcome(read(dir.path(), [] { return common::Result<std::uint64_t, VpnError>(std::unexpected(VpnError::state("system clock invalid"))); })),
            "service state error: system clock invalid");
  EXPECT_TRUE(storage::pairing_code::remove(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / kFileName));
  EXPECT_TRUE(read(dir.path()).value() == std::nullopt);
}

TEST_F(PairingCodeFile, ContentRules) {
  const std::vector<std::uint8_t> id(16, 5);
  struct Case {
    std::vector<std::uint8_t> id;
    std::string code;
    std::uint64_t expires;
    std::string result;
  };
  const std::string invalid = "service state error: invalid verification code state";
  // All rows are read at time 1500, so 2000 is live and 1000 is past. A live code needs exactly
  // four digits, and an id of 15 bytes or of sixteen zero bytes is refused with a different
  // message.
  const Case cases[] = {
      {id, "0007", 2000, "code 0007"},
      {id, "12a4", 1000, "none"},   // the expiry is judged before the code
      {id, "1234", 0, "none"},      // no expiry: no record
      {id, "123", 2000, invalid},
      {id, "12345", 2000, invalid},
      {id, "12a4", 2000, invalid},
      {std::vector<std::uint8_t>(15, 5), "1234", 2000, "service state error: invalid verification request"},
      {std::vector<std::uint8_t>(16, 0), "1234", 2000, "service state error: invalid verification request"},
  };
  for (const Case& c : cases) {
    write_raw(dir.path(), c.id, c.code, c.expires);
    EXPECT_EQ(outcome(read(dir.path(), at(1500))), c.result) << c.code;
  }
}

TEST_F(PairingCodeFile, BoundedPrivateFile) {
  const fs::path file = dir.path() / kFileName;
  const std::string bounded = "service state error: verification code must be a bounded private file";
  // Seven bytes cannot hold the 4-byte root offset and the 4-byte identifier, so the length has to
  // be checked before the identifier is looked at.
  support::write_file(file, "1234VLH");
  EXPECT_EQ(outcome(read(dir.path(), at(1))), "service state error: invalid verification code state");
  const char wrong_identifier[] = "\x08\0\0\0VLHX\0\0\0\0";  // 12 bytes: a root offset, then not "VLHC"
  support::write_file(file, std::string_view(wrong_identifier, sizeof wrong_identifier - 1));
  EXPECT_EQ(outcome(read(dir.path(), at(1))), "service state error: invalid verification code state");
  support::write_file(file, std::string(2049, '0'));
  EXPECT_EQ(outcome(read(dir.path(), at(1))), bounded);
  fs::remove(file);

  support::TempDir other;
  ASSERT_TRUE(write(other.path(), record));
  // The link leads to a valid record, unexpired at time 1, so the refusal is due to the link
  // itself.
  fs::create_symlink(other.path() / kFileName, file);
  EXPECT_EQ(outcome(read(dir.path(), at(1))), bounded);
  fs::remove(file);
  // A directory is reported with the system's own error, not with the bounded file message.
  fs::create_directory(file);
  EXPECT_EQ(outcome(read(dir.path(), at(1))), "service state error: verification code cannot be read: Is a directory (os error 21)");
}

}  // namespace mesh_vpn_pairing_code_test
}  // namespace mesh_vpn::storage::pairing_code
