// The launcher's proof that it talks to this installation's host, and the first-run setup link:
// the key file `launcher-key` (32 random bytes in the administration directory, readable by the
// setup user), the proof key derived from it, the one-time `setup-token`, the issuance record the
// host keeps (only the token's hash), the first-run password rule and the setup user.
//
//   auto record = launcher::prepare_launcher_key(admin_directory, choice_exists, setup_user);
//   // handlers: auto permit = co_await record->setup_lock.acquire(); record->issuance ...
//   auto proof = common::Blake3::keyed_hash(record->proof_key, nonce);
//
// The host rewrites `launcher-key` with the same bytes at every start (renewing the read grant)
// and removes any `setup-token` left over; a damaged key is never replaced.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/blake3.h"
#include "common/error.h"
#include "common/result.h"
#include "common/rt/semaphore.h"

namespace ostrevane_host::launcher {

// The context of the proof key's derivation: 49 ASCII bytes, the same in host and launcher.
inline constexpr std::string_view kProofLabel = "Ostrevane host launcher proof key 2026-12-28 v1.0";
static_assert(kProofLabel.size() == 49);

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTokenLength = 43;
using Key = std::array<std::uint8_t, kKeySize>;

// `launcher-key` of the directory: none when absent, "the Ostrevane launcher key is damaged" when
// shorter than 32 bytes, the private-file reader's failure otherwise (a link, a FIFO, a file with
// a second name or of another owner, more than 32 bytes).
common::Result<std::optional<Key>, common::Error> read_launcher_key(const std::filesystem::path& directory);
// `setup-token` of the directory: none when absent, the 43 characters when they are 32 bytes of
// URL-safe Base64 without padding, "the Ostrevane setup link is damaged" otherwise; the reader's
// failure past 43 bytes.
common::Result<std::optional<std::string>, common::Error> read_setup_token(const std::filesystem::path& directory);
// Removes `setup-token`; an absent file is success.
common::Result<void, common::Error> remove_setup_token(const std::filesystem::path& directory);

// The proof key of a launcher key.
Key proof_key(const Key& launcher_key);

struct SetupIssuance {
  enum class State { Complete, Pending };
  State state = State::Complete;
  // While pending with a token: its BLAKE3 hash and its expiry.
  std::optional<common::Blake3::Digest> token_hash;
  std::chrono::steady_clock::time_point expiry{};

  // True when a token is pending, `now` is before its expiry and `token` hashes to the kept hash.
  bool accepts(std::string_view token, std::chrono::steady_clock::time_point now) const;
};

// What the administration state holds for the launcher and the first run. Only the issuance
// changes after the start, and only while `setup_lock` is held.
struct LauncherRecord {
  std::filesystem::path directory;
  std::optional<std::string> setup_user;
  Key proof_key{};  // a secret: never shown or logged
  common::rt::Semaphore setup_lock{1};
  SetupIssuance issuance;
};

// Reads or makes the key, writes it again with the read grant for `setup_user`, removes a
// leftover token, and returns the record: complete when an administration-access choice exists,
// pending without a token otherwise.
common::Result<std::shared_ptr<LauncherRecord>, common::Error> prepare_launcher_key(
    const std::filesystem::path& directory, bool choice_exists, const std::optional<std::string>& setup_user);

// Sets the issuance complete, removes `setup-token` and gives back the permit; the removal's
// failure is returned, the record is complete either way.
common::Result<void, common::Error> complete_setup(LauncherRecord& record, common::rt::Semaphore::Permit permit);

// Why a first-run password is refused; the values are the page's kinds.
enum class PasswordRefusal : std::uint8_t { TooShort = 0, TooLong = 1, NotText = 2 };
// Line feeds and carriage returns at the end dropped, then 12 to 256 bytes of UTF-8.
common::Result<std::string, PasswordRefusal> check_setup_password(std::string password);

// The setup user recorded by the installer (value "SetupUser" of HKLM/SOFTWARE/Ostrevane/Host):
// none when the key or value is absent.
common::Result<std::optional<std::string>, common::Error> read_setup_user();
// "S-1-" and one or more '-'-separated runs of digits, 4 to 184 bytes in all; otherwise "the
// setup user must be a Windows security identifier".
common::Result<std::string, common::Error> parse_setup_user_sid(std::string_view text);

}  // namespace ostrevane_host::launcher
