// The stand-in's front end: what it takes as a PowerShell command line and what it refuses.
#include "ostrevane_winshim/front_end.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "mesh_vpn/kernel_gateway/windows/launcher.h"
#include "ostrevane_winshim/encoded_command.h"

namespace ostrevane_winshim_front_end_test {

namespace launcher = mesh_vpn::kernel_gateway::windows::launcher;
using ostrevane_winshim::Invocation;
using ostrevane_winshim::Outcome;

const std::string kRoot = "/var/lib/ostrevane/sysroot";
const std::string kPowerShell = kRoot + "/System32/WindowsPowerShell/v1.0/powershell.exe";

std::vector<std::uint8_t> gzip(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string pack_bytes(const std::vector<std::uint8_t>& bytes) {
  return std::string(launcher::kHead) + common::base64::encode(bytes, common::base64::kStandard) + std::string(launcher::kTail);
}
std::string pack(std::string_view script) { return pack_bytes(gzip(script)); }
using ostrevane_winshim_test::utf16le_base64;

Invocation command(std::string packed, std::string form = "-Command") {
  return {.program = kPowerShell, .arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", form, std::move(packed)},
          .system_root = kRoot};
}

std::string refusal(std::string_view reason) { return "Windows management bootstrap failed: " + std::string(reason) + "\n"; }

TEST(WinshimFrontEnd, TakesOnlyTheRunnersCommandLineAndLauncher) {
  const std::string launcher_off = "the command is not the Windows management launcher";
  std::string head_off = pack("throw 'ran'"), tail_off = head_off;
  head_off[5] = 'X';
  tail_off[tail_off.size() - 2] = '}';
  std::vector<std::uint8_t> trailing = gzip("throw 'ran'");
  trailing.push_back(0);
  std::vector<std::uint8_t> cut = gzip("throw 'ran'");
  cut.pop_back();
  const std::string bomb(ostrevane_winshim::kScriptLimit + 1, ' ');
  struct Case {
    std::string what;
    Invocation invocation;
    std::string errors;
  } cases[] = {
      {"the test fragment", command(pack("throw 'it''s held'")), refusal("it's held")},
      {"the encoded form", command(utf16le_base64(pack("throw 'encoded'")), "-EncodedCommand"), refusal("encoded")},
      {"an empty script", command(pack("")), refusal("Windows management source is empty.")},
      {"an unknown script", command(pack("Get-NetAdapter")), refusal("this script is not one the Windows management stand-in knows")},
      {"a quote ending the fragment early", command(pack("throw 'a'; rm -rf /'")),
       refusal("this script is not one the Windows management stand-in knows")},
      {"the head one byte off", command(head_off), refusal(launcher_off)},
      {"the tail one byte off", command(tail_off), refusal(launcher_off)},
      {"no launcher at all", command("throw 'ran'"), refusal(launcher_off)},
      {"only the launcher's parts", command(std::string(launcher::kHead) + std::string(launcher::kTail)),
       refusal("the packed script is not a gzip stream")},
      {"Base64 without padding", command(std::string(launcher::kHead) + "H4sI" + "A" + std::string(launcher::kTail)),
       refusal("the packed script is not Base64")},
      {"bytes after the gzip stream", command(pack_bytes(trailing)), refusal("the packed script is not a gzip stream")},
      {"a gzip stream cut short", command(pack_bytes(cut)), refusal("the packed script is not a gzip stream")},
      {"a script past the limit", command(pack(bomb)), refusal("Windows management source exceeds its limit")},
      {"an encoded form of odd length", command(common::base64::encode(std::string("abc"), common::base64::kStandard), "-EncodedCommand"),
       refusal("the encoded command is not UTF-16LE text")},
      {"another switch", command(pack("throw 'ran'"), "-File"), refusal("unexpected command line")},
      {"a switch missing", {.program = kPowerShell, .arguments = {"-NoProfile", "-NonInteractive", "-Command", pack("throw 'ran'")},
                            .system_root = kRoot}, refusal("unexpected command line")},
      {"an extra argument", {.program = kPowerShell, .arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                                                   pack("throw 'ran'"), "x"}, .system_root = kRoot},
       refusal("unexpected command line")},
      {"no SystemRoot", {.program = kPowerShell, .arguments = command(pack("throw 'ran'")).arguments, .system_root = std::nullopt},
       refusal("SystemRoot does not hold this program")},
      {"SystemRoot elsewhere", {.program = kPowerShell, .arguments = command(pack("throw 'ran'")).arguments, .system_root = "/srv/sysroot"},
       refusal("SystemRoot does not hold this program")},
      {"SystemRoot a prefix of a name", {.program = kPowerShell, .arguments = command(pack("throw 'ran'")).arguments,
                                         .system_root = "/var/lib/ostrevane/sys"},
       refusal("SystemRoot does not hold this program")},
      {"as pnputil", {.program = kRoot + "/System32/pnputil.exe", .arguments = {"/remove-device", "x"}, .system_root = kRoot},
       refusal("unexpected command line")},
  };
  for (const auto& c : cases) {
    const Outcome out = ostrevane_winshim::run(c.invocation);
    EXPECT_EQ(out.exit_code, 1) << c.what;
    EXPECT_EQ(out.output, "") << c.what;
    EXPECT_EQ(out.errors, c.errors) << c.what;
  }
}

TEST(WinshimFrontEnd, TheProgramMustLieInsideTheRootsSystemDirectory) {
  struct Case {
    std::string program, root;
    bool inside;
  } cases[] = {
      {kPowerShell, kRoot, true},
      {kPowerShell, kRoot + "/", true},
      {kRoot + "/System32", kRoot, false},
      {kRoot + "/System32/../../x/System32/powershell.exe", kRoot, false},
      {kRoot + "/Other/powershell.exe", kRoot, false},
      {kPowerShell, "relative/root", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrevane_winshim::inside_system_root(c.program, c.root), c.inside) << c.program << " " << c.root;
}

}  // namespace ostrevane_winshim_front_end_test
