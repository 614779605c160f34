#include "ostrevane_host/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/mem.h>

#include <cerrno>
#include <vector>

#include "common/base64.h"
#include "common/io_error.h"
#include "common/random.h"
#include "common/utf8.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/windows_system.h"
#include "platform/key_store.h"
#include "platform/private_file.h"

namespace ostrevane_host::launcher {
namespace {

namespace fs = std::filesystem;
namespace pf = platform::private_file;

constexpr std::string_view kKeyFile = "launcher-key";
constexpr std::string_view kTokenFile = "setup-token";
constexpr std::size_t kSetupUserReadLimit = 4096;

// A private file of this account with one name alone: a second name (a hard link made by
// someone who could read it once), another owner, or a mode that lets every account read it or
// the group change it is refused before anything is read (the group bits carry the setup user's
// read grant). Never follows a link, never blocks on a FIFO.
common::Result<std::optional<std::vector<std::uint8_t>>, common::Error> read_own_private_file(const fs::path& path,
                                                                                            std::size_t limit) {
  auto opened = pf::open_for_reading(path, limit);
  if (!opened) {
    if (opened.error().kind == pf::FailureKind::NotFound) return std::nullopt;
    return std::unexpected(host_files::private_read_error(opened.error()));
  }
  struct stat st {};
  if (::fstat(opened->fd.get(), &st) != 0) return std::unexpected(host_files::file_error(path, common::IoError::last()));
  if (st.st_nlink != 1 || st.st_uid != ::geteuid() || (st.st_mode & 0027) != 0) {
    return std::unexpected(common::Error(std::string(host_files::kNotPrivateFile)));
  }
  auto bytes = pf::read_open(*opened);
  if (!bytes) return std::unexpected(host_files::private_read_error(bytes.error()));
  return std::move(*bytes);
}

common::Error setup_link_damaged() { return common::Error("the Ostrevane setup link is damaged"); }

}  // namespace

common::Result<std::optional<Key>, common::Error> read_launcher_key(const fs::path& directory) {
  auto bytes = read_own_private_file(directory / kKeyFile, kKeySize);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto& read = **bytes;
  if (read.size() != kKeySize) {
    common::random::wipe(read);
    return std::unexpected(common::Error("the Ostrevane launcher key is damaged"));
  }
  Key key{};
  std::copy(read.begin(), read.end(), key.begin());
  common::random::wipe(read);
  return key;
}

common::Result<std::optional<std::string>, common::Error> read_setup_token(const fs::path& directory) {
  auto bytes = read_own_private_file(directory / kTokenFile, kTokenLength);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  std::string text((*bytes)->begin(), (*bytes)->end());
  common::random::wipe(**bytes);
  if (auto valid = common::utf8::validate(text); !valid) {
    return std::unexpected(setup_link_damaged().caused_by(common::Error(valid.error().text())));
  }
  if (text.size() != kTokenLength) return std::unexpected(setup_link_damaged());
  auto decoded = common::base64::decode(text, common::base64::kUrlSafeNoPad);
  if (!decoded || decoded->size() != 32) return std::unexpected(setup_link_damaged());
  common::random::wipe(*decoded);
  return text;
}

common::Result<void, common::Error> remove_setup_token(const fs::path& directory) {
  const fs::path path = directory / kTokenFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(host_files::file_error(path, common::IoError::last()));
  }
  return {};
}

Key proof_key(const Key& launcher_key) { return common::Blake3::derive(kProofLabel, launcher_key); }

bool SetupIssuance::accepts(std::string_view token, std::chrono::steady_clock::time_point now) const {
  if (state != State::Pending || !token_hash || now >= expiry) return false;
  const auto presented =
      common::Blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  // Every byte is compared, whichever differs first.
  return CRYPTO_memcmp(presented.data(), token_hash->data(), presented.size()) == 0;
}

common::Result<std::shared_ptr<LauncherRecord>, common::Error> prepare_launcher_key(
    const fs::path& directory, bool choice_exists, const std::optional<std::string>& setup_user) {
  auto existing = read_launcher_key(directory);
  if (!existing) return std::unexpected(existing.error());
  Key key{};
  if (*existing) {
    key = **existing;
    common::random::wipe(**existing);
  } else {
    common::random::fill(key);
  }
  auto written = windows_system::grant_with_icacls(
      {directory, setup_user}, kKeyFile, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!written) {
    common::random::wipe(key);
    return std::unexpected(written.error());
  }
  auto record = std::make_shared<LauncherRecord>();
  record->proof_key = proof_key(key);
  common::random::wipe(key);
  if (auto removed = remove_setup_token(directory); !removed) return std::unexpected(removed.error());
  record->directory = directory;
  record->setup_user = setup_user;
  record->issuance.state = choice_exists ? SetupIssuance::State::Complete : SetupIssuance::State::Pending;
  return record;
}

common::Result<void, common::Error> complete_setup(LauncherRecord& record, common::rt::Semaphore::Permit permit) {
  record.issuance = SetupIssuance{};
  auto removed = remove_setup_token(record.directory);
  permit.release();
  return removed;
}

common::Result<std::string, PasswordRefusal> check_setup_password(std::string password) {
  // A refused password is overwritten before it goes; a kept one is the caller's to wipe.
  auto refuse = [&password](PasswordRefusal refusal) -> common::Result<std::string, PasswordRefusal> {
    OPENSSL_cleanse(password.data(), password.capacity());
    return std::unexpected(refusal);
  };
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  if (password.size() < 12) return refuse(PasswordRefusal::TooShort);
  if (password.size() > 256) return refuse(PasswordRefusal::TooLong);
  if (!common::utf8::is_valid(password)) return refuse(PasswordRefusal::NotText);
  return password;
}

common::Result<std::optional<std::string>, common::Error> read_setup_user() {
  auto value = platform::key_store::read_value(platform::key_store::state_root(), "HKLM", "SOFTWARE/Ostrevane/Host",
                                               "SetupUser", kSetupUserReadLimit);
  if (!value) {
    const bool key = value.error().kind != platform::key_store::Failure::Kind::Value;
    return std::unexpected(common::Error(key ? "cannot read the Ostrevane installation settings"
                                             : "cannot read the Ostrevane setup user")
                               .caused_by(common::Error(value.error().text())));
  }
  if (!*value) return std::nullopt;
  auto sid = parse_setup_user_sid(**value);
  if (!sid) return std::unexpected(sid.error());
  return std::move(*sid);
}

common::Result<std::string, common::Error> parse_setup_user_sid(std::string_view text) {
  constexpr std::string_view kPrefix = "S-1-";
  bool valid = text.size() >= 4 && text.size() <= 184 && text.starts_with(kPrefix) && text.size() > kPrefix.size();
  bool part_empty = true;
  for (std::size_t i = kPrefix.size(); valid && i < text.size(); ++i) {
    if (text[i] == '-') {
      valid = !part_empty;
      part_empty = true;
    } else {
      valid = text[i] >= '0' && text[i] <= '9';
      part_empty = false;
    }
  }
  if (!valid || part_empty) return std::unexpected(common::Error("the setup user must be a Windows security identifier"));
  return std::string(text);
}

}  // namespace ostrevane_host::launcher
