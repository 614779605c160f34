/*
 * Turns a powershell.exe or icacls.exe command line into an Outcome, running nothing it does not
 * recognise. run checks that the program lies under the platform root's System32, then goes by
 * file name: icacls arguments go straight to icacls::run, while a PowerShell line passes through
 * packed_command, unpack and gunzip until the plain script is left. That script is offered to
 * native::run first and scripts::run second, and an empty optional passes it on. Decoding errors
 * travel up as Result texts, which run gives to refused.
 */
#include "ostrevane_winshim/front_end.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/base64.h"
#include "mesh_vpn/kernel_gateway/windows/launcher.h"
#include "ostrevane_winshim/icacls.h"
#include "ostrevane_winshim/native.h"
#include "ostrevane_winshim/record.h"
#include "ostrevane_winshim/scripts.h"

namespace ostrevane_winshim {
namespace {

namespace launcher = mesh_vpn::kernel_gateway::windows::launcher;

// The gzip stream's content, at most kScriptLimit bytes, with nothing after the stream's end.
common::Result<std::string, std::string> gunzip(const std::vector<std::uint8_t>& bytes) {
  z_stream z{};
  // 15 is zlib's largest window, and the added 16 makes it accept a gzip header only, so a zlib or
  // raw deflate stream fails.
  constexpr int kGzipOnly = 15 + 16;
  if (inflateInit2(&z, kGzipOnly) != Z_OK) return std::unexpected(std::string("cannot start the gzip reader"));
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::array<char, 16'384> chunk{};
  int rc = Z_OK;
  // The size is checked after each 16 KiB chunk, so a small input that inflates without end holds
  // at most the limit plus one chunk in memory.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
    if (out.size() > kScriptLimit) {
      inflateEnd(&z);
      return std::unexpected(std::string("Windows management source exceeds its limit"));
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // cut short
  }
  // Bytes left after the stream's end, a second gzip member for example, keep avail_in above 0 and
  // make the input fail.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::unexpected(std::string("the packed script is not a gzip stream"));
  return out;
}

// UTF-16LE bytes as UTF-8; nullopt for an odd length or an unpaired surrogate.
std::optional<std::string> from_utf16le(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  // Appends one code point in one to four bytes. 0x20AC takes the third branch and gives E2 82 AC.
  auto put = [&out](std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t u = bytes[i] | (static_cast<std::uint32_t>(bytes[i + 1]) << 8);
    // A low half is consumed together with its high half below, so one met here has no partner.
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      std::uint32_t low = bytes[i + 2] | (static_cast<std::uint32_t>(bytes[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Joins the halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    put(u);
  }
  return out;
}

}  // namespace

Outcome refused(std::string_view reason) {
  return Outcome{.exit_code = 1, .output = {}, .errors = std::string(launcher::kBootstrapFailed) + std::string(reason) + "\n"};
}

bool inside_system_root(const std::filesystem::path& program, const std::filesystem::path& system_root) {
  if (!system_root.is_absolute() || !program.is_absolute()) return false;
  const std::filesystem::path system = system_root.lexically_normal() / "System32";
  const std::filesystem::path normal = program.lexically_normal();
  // Compares whole path components, so /srv/root/System32x/a.exe is outside /srv/root/System32.
  // The second half of the result demands at least one component after System32, which refuses the
  // directory itself.
  auto [s, p] = std::mismatch(system.begin(), system.end(), normal.begin(), normal.end());
  return s == system.end() && p != normal.end();
}

common::Result<std::string, std::string> unpack(std::string_view packed) {
  // The length test comes first so that head and tail cannot overlap in a short text and the
  // subtraction below cannot wrap.
  if (packed.size() < launcher::kHead.size() + launcher::kTail.size() || !packed.starts_with(launcher::kHead) ||
      !packed.ends_with(launcher::kTail)) {
    return std::unexpected(std::string("the command is not the Windows management launcher"));
  }
  const std::string_view middle =
      packed.substr(launcher::kHead.size(), packed.size() - launcher::kHead.size() - launcher::kTail.size());
  auto compressed = common::base64::decode(middle, common::base64::kStandard);
  if (!compressed) return std::unexpected(std::string("the packed script is not Base64"));
  return gunzip(*compressed);
}

common::Result<std::string, std::string> packed_command(const std::vector<std::string>& arguments) {
  const std::string unexpected_line = "unexpected command line";
  if (arguments.size() != 5 || arguments[0] != "-NoLogo" || arguments[1] != "-NoProfile" ||
      arguments[2] != "-NonInteractive") {
    return std::unexpected(unexpected_line);
  }
  // With -Command the text is taken as it stands; only the encoded form needs the two decoding
  // steps below.
  if (arguments[3] == "-Command") return arguments[4];
  if (arguments[3] != "-EncodedCommand") return std::unexpected(unexpected_line);
  auto bytes = common::base64::decode(arguments[4], common::base64::kStandard);
  if (!bytes) return std::unexpected(std::string("the encoded command is not Base64"));
  auto text = from_utf16le(*bytes);
  if (!text) return std::unexpected(std::string("the encoded command is not UTF-16LE text"));
  return *text;
}

Outcome run(const Invocation& invocation) {
  // A missing SystemRoot and one that does not match give the same refusal, before the tool's name
  // or arguments are looked at.
  if (!invocation.system_root || !inside_system_root(invocation.program, *invocation.system_root)) {
    return refused("SystemRoot does not hold this program");
  }
  const std::string tool = invocation.program.filename().string();
  if (tool == "icacls.exe") return icacls::run(invocation.arguments);
  if (tool != "powershell.exe") return refused("unexpected command line");
  auto packed = packed_command(invocation.arguments);
  if (!packed) return refused(packed.error());
  // The host's own scripts travel whole as an encoded command, without the launcher.
  if (invocation.arguments[3] == "-EncodedCommand" && !packed->starts_with(launcher::kHead)) {
    const scripts::Host host{.system_root = *invocation.system_root, .record_directory = record::directory(*invocation.system_root)};
    if (auto outcome = scripts::run_host(*packed, host)) return *outcome;
    return Outcome{.exit_code = 1, .output = {}, .errors = "this script is not one the Windows tool stand-in knows\n"};
  }
  auto script = unpack(*packed);
  if (!script) return refused(script.error());
  // An empty stream unpacks without error, so it needs this refusal of its own before the
  // recognisers see it.
  if (script->empty()) return refused(launcher::kEmptySource);
  if (auto outcome = native::run(*script, *invocation.system_root)) return *outcome;
  if (auto outcome = scripts::run(*script)) return *outcome;
  return refused("this script is not one the Windows management stand-in knows");
}

}  // namespace ostrevane_winshim
