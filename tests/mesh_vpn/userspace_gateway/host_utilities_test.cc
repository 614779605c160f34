/*
 * Exercises the gateway's host helpers against real temporary directories: storing and clearing
 * the password verifier, hashing, clock conversion, the pairing client's origin check, and saving
 * received files under names that are still free. Name composition is checked first as plain
 * string work, then the UniqueName cases run the whole save on disk. Those cases share a fixture
 * that gives each test a fresh directory, a fixed identifier and fixed contents.
 */
#include "mesh_vpn/userspace_gateway/host_utilities.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mesh_vpn/storage/file_name.h"
#include "support/temp_dir.h"

namespace mesh_vpn::userspace_gateway {

namespace host_utilities_test {

namespace fs = std::filesystem;
namespace hu = host_utilities;

// Flattens a result to one string, so that a failed comparison prints the error text instead of a
// bare false.
template <class T>
std::string text(const common::Result<T, VpnError>& r) {
  return r ? "ok" : r.error().text();
}

TEST(HostUtilities, TheAccessPasswordVerifierIsSavedPrivatelyAndCleared) {
  support::TempDir dir;
  const fs::path file = dir.path() / "home-access-password.toml";
  EXPECT_EQ(text(hu::save_access_password_verifier(dir.path(), std::nullopt)), "ok") << "an absent verifier clears";
  ASSERT_EQ(text(hu::save_access_password_verifier(dir.path(), "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$ZGlnZXN0")), "ok");
  EXPECT_EQ(support::read_text(file), "password_hash = \"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$ZGlnZXN0\"\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must let the owner alone
  // read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(text(hu::save_access_password_verifier(dir.path(), std::nullopt)), "ok");
  EXPECT_FALSE(fs::exists(file));

  // A directory where the file should be is not cleared by pretending.
  fs::create_directory(file);
  // The directory is empty, so std::filesystem::remove would delete it and report success. The
  // call must report an error instead.
  auto refused = hu::save_access_password_verifier(dir.path(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      fmt::format("configuration error: cannot access Home access password verifier {}: ", file.string())))
      << refused.error().text();
}

TEST(HostUtilities, DigestClockAndPairingClient) {
  EXPECT_EQ(hu::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hu::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  using std::chrono::system_clock;
  // Fractions are dropped, not rounded: 1999 ms is second 1.
  EXPECT_EQ(*hu::unix_time_seconds(system_clock::time_point{} + std::chrono::milliseconds(1999)), 1u);
  EXPECT_EQ(text(hu::unix_time_seconds(system_clock::time_point{} - std::chrono::seconds(1))),
            "service state error: system clock is before the Unix epoch");
  EXPECT_TRUE(hu::unix_time_seconds());

  host_pairing::website_client::Settings settings;
  settings.origin = "https://account.example";
  EXPECT_TRUE(hu::pairing_api_client(settings));
  settings.origin = "http://account.example";
  EXPECT_EQ(text(hu::pairing_api_client(settings)), "service state error: pairing API client unavailable");
}

TEST(HostUtilities, CandidateNamesStayWithin255Bytes) {
  // Joins the two steps: split the name into stem and extension, then put the suffix between them,
  // cutting the stem when the limit is near. For 251 letters plus ".pdf", the suffix and the
  // extension take 4 bytes each, which leaves 255 - 8 = 247 letters.
  auto compose = [](const std::string& name, std::string_view suffix) {
    return file_name::compose_candidate(file_name::split(name), suffix);
  };
  const std::string e_acute = "\xc3\xa9";
  std::string wide;
  for (int i = 0; i < 127; ++i) wide += e_acute;  // 254 bytes
  struct Case {
    std::string name;
    std::string suffix;
    std::string expected;
  } cases[] = {
      {"report.pdf", " (2)", "report (2).pdf"},
      {".profile", " (1)", ".profile (1)"},
      {"archive.tar.gz", " (1)", "archive.tar (1).gz"},
      {"README", " (3)", "README (3)"},
      {std::string(251, 'a') + ".pdf", " (1)", std::string(247, 'a') + " (1).pdf"},
      // An extension that leaves the suffix no room is cut as part of the stem.
      {"a." + std::string(252, 'x'), " (1)", "a." + std::string(249, 'x') + " (1)"},
      // A character is never split: 251 bytes of room hold 125 two-byte characters.
      {wide, " (1)", [&] {
         std::string s;
         for (int i = 0; i < 125; ++i) s += e_acute;
         return s + " (1)";
       }()},
  };
  for (const Case& c : cases) {
    std::string got = compose(c.name, c.suffix);
    EXPECT_EQ(got, c.expected) << c.name;
    // size() counts bytes, the unit of the limit, so the two-byte characters of the wide name
    // count double.
    EXPECT_LE(got.size(), 255u);
  }
}

// The save helper checks the directory and the contents of each stored file, so the tests below
// need compare only the name it returns.
struct UniqueName : ::testing::Test {
  support::TempDir dir;
  const std::array<std::uint8_t, 16> id{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const std::string contents = "received bytes";
  void touch(const std::string& name) { support::write_file(dir.path() / name, "already here"); }
  std::string save(std::string_view requested) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size());
    auto path = hu::save_with_unique_name(dir.path(), requested, id, bytes);
    // The error text takes the place of the name, so an unexpected failure shows up in the
    // caller's comparison.
    if (!path) return path.error().text();
    EXPECT_EQ(path->parent_path(), dir.path());
    EXPECT_EQ(support::read_text(*path), contents);
    return path->filename().string();
  }
};

TEST_F(UniqueName, TakesTheFirstFreeCandidate) {
  EXPECT_EQ(save("report.pdf"), "report.pdf");
  touch("report (1).pdf");
  // "report.pdf" was taken by the first save and "report (1).pdf" by touch, so 2 is the first free
  // number.
  EXPECT_EQ(save("report.pdf"), "report (2).pdf");
  // The received name is made safe first: its leading dots go (so no received file is hidden),
  // and no separator survives to leave the directory.
  touch("profile");
  EXPECT_EQ(save(".profile"), "profile (1)");
  // The leading ".." is dropped and each of the three slashes becomes an underscore; the inner
  // ".." may stay because no separator is left beside it.
  EXPECT_EQ(save("../../etc/passwd"), "_.._etc_passwd");
  EXPECT_EQ(save("  "), "received-file");
  EXPECT_EQ(support::read_text(dir.path() / "report (1).pdf"), "already here");
}

TEST_F(UniqueName, AfterNinetyNineTheIdentifierThenAlreadyExists) {
  touch("report.pdf");
  for (int i = 1; i <= 99; ++i) touch(fmt::format("report ({}).pdf", i));
  // The plain name and the numbers 1 to 99 are all taken, so the 16 identifier bytes are used as
  // 32 hex digits.
  EXPECT_EQ(save("report.pdf"), "report (00112233445566778899aabbccddeeff).pdf");
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size());
  // The save above took the identifier name too, so the same request has no candidate left and
  // must fail without overwriting.
  auto refused = hu::save_with_unique_name(dir.path(), "report.pdf", id, bytes);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().already_exists());
  for (int i = 1; i <= 99; ++i) EXPECT_EQ(support::read_text(dir.path() / fmt::format("report ({}).pdf", i)), "already here");
}

TEST_F(UniqueName, ALinkOrDirectoryAtACandidateIsPassedOverNotWrittenThrough) {
  support::TempDir elsewhere;
  const fs::path target = elsewhere.path() / "target";
  support::write_file(target, "keep");
  fs::create_symlink(target, dir.path() / "notes.txt");
  // A dangling link looks free to a check that follows links, and opening it for plain creation
  // would create the file it points at, outside the directory.
  fs::create_symlink(elsewhere.path() / "missing", dir.path() / "notes (1).txt");
  fs::create_directory(dir.path() / "notes (2).txt");
  EXPECT_EQ(save("notes.txt"), "notes (3).txt");
  EXPECT_EQ(support::read_text(target), "keep");
  EXPECT_FALSE(fs::exists(elsewhere.path() / "missing"));
}

TEST_F(UniqueName, AMissingDirectoryIsTheSystemsError) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size());
  // A missing parent directory is not a taken name: the error must surface as "not found", with no
  // directory created.
  auto refused = hu::save_with_unique_name(dir.path() / "gone", "a.txt", id, bytes);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().not_found());
}

}  // namespace host_utilities_test
}  // namespace mesh_vpn::userspace_gateway
