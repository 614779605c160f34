// The fixed one-line launcher that every Windows management script travels in: the script's
// gzip stream in standard Base64 goes between the two parts. The launcher unpacks and runs it and
// reports any failure as one line on standard error, "Windows management bootstrap failed: " and
// the message, with exit code 1. Kept apart (constants only) so that the stand-in program that
// answers in the shell's place checks the very same text.
//
//   std::string packed = std::string(launcher::kHead) + base64_of_gzip + std::string(launcher::kTail);
#pragma once

#include <string_view>

namespace mesh_vpn::kernel_gateway::windows::launcher {

inline constexpr std::string_view kHead =
    "$ErrorActionPreference='Stop'; try { $memory=[IO.MemoryStream]::new([Convert]::FromBase64String('";
inline constexpr std::string_view kTail =
    "')); $gzip=[IO.Compression.GZipStream]::new($memory,[IO.Compression.CompressionMode]::Decompress); "
    "$reader=[IO.StreamReader]::new($gzip,[Text.Encoding]::UTF8); try { $code=$reader.ReadToEnd() } finally { "
    "$reader.Dispose(); $gzip.Dispose(); $memory.Dispose() }; if ([string]::IsNullOrEmpty($code)) { throw 'Windows "
    "management source is empty.' }; & ([ScriptBlock]::Create($code)) } catch { "
    "[Console]::Error.WriteLine(('Windows management bootstrap failed: '+$_.Exception.Message)); exit 1 }";

// The launcher's line prefix on standard error.
inline constexpr std::string_view kBootstrapFailed = "Windows management bootstrap failed: ";
// Its message for an empty script.
inline constexpr std::string_view kEmptySource = "Windows management source is empty.";

static_assert(kHead.size() == 97 && kTail.size() == 489);

}  // namespace mesh_vpn::kernel_gateway::windows::launcher
