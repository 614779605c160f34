/*
 * Loads and saves the LAN settings and certificate files in the administration directory. The two
 * are treated differently when damaged: a certificate can be made again and is replaced, while
 * settings are the owner's choice and a bad file is reported and left alone. Settings pass
 * settings_valid on the way in and on the way out.
 */
#include "ostrevane_host/web_admin/network/storage.h"

#include <openssl/mem.h>

#include "common/log.h"
#include "common/result.h"
#include "ostrevane_host/admin_storage.h"
#include "ostrevane_host/host_files.h"

namespace ostrevane_host::web_admin::network::storage {
namespace {

namespace log = common::log;

constexpr std::string_view kTarget = "ostrevane_host::web_admin::network::storage";
constexpr std::size_t kSettingsLimit = 4096;
constexpr std::size_t kCertificateLimit = 16384;

// `missing` separates a file that does not exist from one that cannot be read or parsed, since
// both come back as an error.
common::Result<Certificate, common::Error> read_stored(const LanFiles& files, bool& missing) {
  missing = false;
  auto text = host_files::read_private_text(files.certificate(), kCertificateLimit);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    missing = true;
    return std::unexpected(common::Error("no stored certificate"));
  }
  auto certificate = read_certificate(**text);
  if (!certificate) {
    return std::unexpected(
        common::Error("saved LAN administration certificate is malformed").caused_by(common::Error(certificate.error())));
  }
  return *certificate;
}

}  // namespace

// Returns the new certificate only once it is stored, so a caller never serves one that the next
// start would not find.
common::Result<Certificate, common::Error> replace_certificate(const LanFiles& files, Ipv4 address) {
  auto certificate = create_certificate(address);
  if (!certificate) return std::unexpected(certificate.error());
  std::string text = write_certificate(*certificate);
  auto stored = admin_storage::write_file(files.directory, "network-certificate.toml", text);
  // The text contains the private key, so it is wiped before the result is checked, which covers a
  // failed write too.
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored) return std::unexpected(stored.error());
  return certificate;
}

// Returns the certificate for `address`, not settings: the stored one if it was made for that
// address, otherwise a new one that overwrites it.
common::Result<Certificate, common::Error> load_lan_settings(const LanFiles& files, Ipv4 address) {
  bool missing = false;
  auto stored = read_stored(files, missing);
  if (stored) {
    if (stored->address == address) return stored;
    return replace_certificate(files, address);
  }
  if (!missing) {
    log::warn(kTarget, "replacing unreadable LAN administration certificate",
              {{"error", stored.error().full_text()}});
  }
  return replace_certificate(files, address);
}

common::Result<Settings, common::Error> load_settings(const LanFiles& files) {
  auto text = host_files::read_private_text(files.settings(), kSettingsLimit);
  if (!text) return std::unexpected(text.error());
  // No file yet means LAN access is off, which is a valid state and no error.
  if (!*text) return Settings{};
  auto settings = read_settings(**text);
  if (!settings) {
    return std::unexpected(
        common::Error("saved LAN administration settings are malformed").caused_by(common::Error(settings.error())));
  }
  if (!settings_valid(*settings)) return std::unexpected(common::Error(std::string(kInvalidSettings)));
  return *settings;
}

common::Result<void, common::Error> save_settings(const LanFiles& files, const Settings& settings) {
  if (!settings_valid(settings)) return std::unexpected(common::Error(std::string(kInvalidSettings)));
  // An existing file that cannot be read or is invalid blocks the save, so it is not overwritten;
  // an absent one does not.
  if (auto current = load_settings(files); !current) return std::unexpected(current.error());
  return admin_storage::write_file(files.directory, "network.toml", write_settings(settings));
}

}  // namespace ostrevane_host::web_admin::network::storage
