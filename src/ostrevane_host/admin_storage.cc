/*
 * Keeps the browser administration settings in admin.toml, inside an "administration" directory
 * below the configuration directory. prepare_directory makes that directory and returns the path
 * that load and save expect. load parses the text with read and then applies the rules on port and
 * password, while save turns the settings into text with write and replaces the file through
 * write_file. Failures come back as errors, and a missing file counts as default settings.
 */
#include "ostrevane_host/admin_storage.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/text_split.h"
#include "common/toml/record.h"
#include "common/toml/value.h"
#include "ostrevane_host/host_files.h"
#include "platform/private_file.h"

namespace ostrevane_host::admin_storage {
namespace {

namespace toml = common::toml;

constexpr toml::Member<Configuration> kMembers[] = {
    {"port", true, toml::read_field<&Configuration::port>, toml::write_field<&Configuration::port>},
    {"password_hash", false, toml::read_field<&Configuration::password_hash>,
     [](const Configuration& c, toml::Writer& w, std::size_t table, std::string_view key) -> toml::WriteResult {
       // TOML has no null, so an absent hash leaves its key out of the file.
       if (c.password_hash) w.line(table, key, toml::quote(*c.password_hash));
       return {};
     }},
    {"local_without_password", false, toml::read_field<&Configuration::local_without_password>,
     toml::write_field<&Configuration::local_without_password>},
};
constexpr toml::RecordTable<Configuration> kConfiguration{"Configuration", kMembers};
constexpr std::string_view kNotLocalDirectory = "administration storage must be a local directory without links";

bool phc_symbol(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '.' || c == '-';
}

// Empty text passes, so callers that need at least one character test for that themselves.
bool all_of(std::string_view text, bool (*accept)(char)) {
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

// One name=value pair, split at the first '=', so that any later '=' belongs to the value.
// "m=19456" passes; "m=" and "=1" do not.
bool parameter(std::string_view p) {
  auto eq = p.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == p.size()) return false;
  auto value = p.substr(eq + 1);
  return all_of(p.substr(0, eq), phc_symbol) && all_of(value, [](char c) { return b64_char(c) || c == '='; });
}

}  // namespace

// Checks only the form, not whether the algorithm is known or its parameters make sense. In
// "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA" the parts are the name, the version, the
// parameters, the salt and the hash. Everything after the name is optional, but the order is
// fixed: i moves on only when a part is recognised.
bool is_phc_string(std::string_view text) {
  if (!text.starts_with('$')) return false;
  auto parts = common::text_split::split(text.substr(1), '$');
  if (parts[0].empty() || parts[0].size() > 32 || !all_of(parts[0], phc_symbol)) return false;
  std::size_t i = 1;
  // A part that begins with "v=" must be a version: "v=x" is refused here and does not get a
  // second chance as a parameter.
  if (i < parts.size() && parts[i].starts_with("v=")) {
    auto digits = parts[i].substr(2);
    if (digits.empty() || !all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    ++i;
  }
  // The '=' tells parameters from a salt, because b64_char does not accept that character.
  if (i < parts.size() && parts[i].find('=') != std::string_view::npos) {
    for (auto p : common::text_split::split(parts[i], ',')) {
      if (!parameter(p)) return false;
    }
    ++i;
  }
  // At most two parts may remain, the salt and the hash. A third one is refused, and so is an
  // empty one, as a trailing '$' would leave.
  for (std::size_t fields = 0; i < parts.size(); ++i, ++fields) {
    if (fields == 2 || parts[i].empty() || !all_of(parts[i], b64_char)) return false;
  }
  return true;
}

// Covers syntax and field types only; the rules on the values are in load. The error is already
// rendered against the text, ready to show.
common::Result<Configuration, std::string> read(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return std::unexpected(toml::render(document.error(), text));
  auto c = toml::read_table(document->root, kConfiguration);
  if (!c) return std::unexpected(toml::render(c.error(), text));
  return *c;
}

std::string write(const Configuration& configuration) {
  toml::Writer w;
  // No row of this record can fail to be written.
  (void)toml::write_table(configuration, w, toml::Writer::kRoot, kConfiguration);
  return w.render();
}

// The order matters: the configuration directory has to exist before the directory inside it can
// be made. The first failure ends the work, and a directory made before it stays.
common::Result<std::filesystem::path, common::Error> prepare_directory(const std::filesystem::path& config_directory) {
  if (auto ok = host_files::storage_absolute_path(config_directory); !ok) return std::unexpected(ok.error());
  const auto admin = config_directory / "administration";
  // The configuration directory may be the user's own (it keeps its mode unless made here); the
  // administration directory is the host's alone.
  for (const auto& [dir, existing] : {std::pair{config_directory, host_files::Existing::KeepMode},
                                      std::pair{admin, host_files::Existing::Restrict}}) {
    if (auto ok = host_files::prepare_directory(dir, kNotLocalDirectory, existing); !ok) return std::unexpected(ok.error());
  }
  return admin;
}

common::Result<Configuration, common::Error> load(const std::filesystem::path& admin_directory) {
  const auto legacy = admin_directory / "admin-password";
  // An "admin-password" file marks older storage, and its presence discards the settings too, so
  // that this load goes on to the defaults. The marker is removed last: if deleting admin.toml
  // fails, the marker is still there and the next load tries again. A file that is already gone is
  // no failure.
  if (::access(legacy.c_str(), F_OK) == 0) {
    for (const auto& file : {admin_directory / "admin.toml", legacy}) {
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(host_files::file_error(file, common::IoError::last()));
      }
    }
  }
  const auto path = admin_directory / "admin.toml";
  auto text = platform::private_file::read_text(path, kSizeLimit);
  if (!text) {
    const auto& failure = text.error();
    // The defaults are returned as they are, without the checks below, and nothing is written to
    // disk.
    if (failure.kind == platform::private_file::FailureKind::NotFound) return Configuration{};
    // Named like the other failures of this file, which carry its path.
    if (failure.kind == platform::private_file::FailureKind::TooLarge) {
      return std::unexpected(common::Error(path.string()).caused_by(common::Error(std::string(host_files::kTooLarge))));
    }
    return std::unexpected(host_files::private_read_error(failure));
  }
  auto c = read(*text);
  if (!c) {
    return std::unexpected(common::Error("administration settings are malformed")
                               .caused_by(common::Error(path.string()))
                               .caused_by(common::Error(c.error())));
  }
  // Port 8080 stops here with the advice on the range; a port inside the range but other than
  // kLoopbackPort reaches the last check and gets that message.
  if (c->port < 49152) {
    return std::unexpected(common::Error("choose a browser administration port in the private range 49152–65535"));
  }
  // The two settings contradict each other, so the file is refused rather than one of them being
  // preferred.
  if (c->password_hash && c->local_without_password) {
    return std::unexpected(common::Error("passwordless local administration cannot also have a password"));
  }
  if (c->password_hash && !is_phc_string(*c->password_hash)) {
    return std::unexpected(common::Error("administration password hash is invalid"));
  }
  if (c->port != kLoopbackPort) {
    return std::unexpected(common::Error(
        fmt::format("browser administration on this computer uses its fixed loopback port {}", kLoopbackPort)));
  }
  return *c;
}

// The directory is restricted again before each write, and if that fails the file is not touched.
common::Result<void, common::Error> write_file(const std::filesystem::path& directory, std::string_view file_name,
                                              std::string_view bytes) {
  if (auto restricted = host_files::restrict_directory(directory, kNotLocalDirectory); !restricted) {
    return std::unexpected(restricted.error());
  }
  return host_files::replace_private_file(directory / file_name, ".administration-", bytes);
}

// The rules of load are not applied here, so the caller has to pass settings that load will
// accept; otherwise the next load returns an error.
common::Result<void, common::Error> save(const std::filesystem::path& admin_directory, const Configuration& configuration) {
  return write_file(admin_directory, "admin.toml", write(configuration));
}

}  // namespace ostrevane_host::admin_storage
