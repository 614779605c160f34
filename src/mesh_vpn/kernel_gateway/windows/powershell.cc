#include "mesh_vpn/kernel_gateway/windows/powershell.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/base64.h"
#include "common/utf8.h"
#include "mesh_vpn/kernel_gateway/windows/launcher.h"
#include "mesh_vpn/kernel_gateway/windows/network.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"
#include "platform/contained_process.h"

namespace mesh_vpn::kernel_gateway::windows::powershell {
namespace {

namespace fs = std::filesystem;
namespace contained = platform::contained_process;

std::string zlib_text(const z_stream& z, int code) {
  return z.msg != nullptr ? std::string(z.msg) : "zlib error " + std::to_string(code);
}

// gzip (RFC 1952) of the bytes at the highest level, with zlib's default header.
common::Result<std::vector<std::uint8_t>, VpnError> gzip(std::string_view bytes) {
  z_stream z{};
  constexpr int kGzipWindow = 15 + 16;
  if (int rc = deflateInit2(&z, 9, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return std::unexpected(windows_unavailable("cannot prepare native cleanup task: " + zlib_text(z, rc)));
  }
  std::vector<std::uint8_t> out(deflateBound(&z, bytes.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_NO_FLUSH);
  if (rc != Z_OK && rc != Z_BUF_ERROR) {
    std::string text = zlib_text(z, rc);
    deflateEnd(&z);
    return std::unexpected(windows_unavailable("cannot prepare native cleanup task: " + text));
  }
  rc = deflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) {
    std::string text = zlib_text(z, rc);
    deflateEnd(&z);
    return std::unexpected(windows_unavailable("cannot finish native cleanup task: " + text));
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Pipe {
  common::UniqueFd read, write;
};
common::Result<Pipe, VpnError> cloexec_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(network::start_error(common::IoError::last().error_code()));
  return Pipe{common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
}

}  // namespace

std::vector<std::uint8_t> utf16le(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = common::utf8::step(text, pos);
    pos += step.length;
    const std::uint32_t c = step.scalar;
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = common::utf8::step(text, pos);
    pos += step.length;
    units += step.scalar >= 0x10000 ? 2 : 1;
  }
  return units;
}

bool within_argument_limit(std::string_view packed) { return utf16_units(packed) <= kPackedCommandLimit; }

common::Result<std::string, VpnError> packed_script(std::string_view script) {
  auto compressed = gzip(script);
  if (!compressed) return std::unexpected(compressed.error());
  std::string packed(launcher::kHead);
  packed += common::base64::encode(*compressed, common::base64::kStandard);
  packed += launcher::kTail;
  return packed;
}

common::Result<std::string, VpnError> encoded_command(std::string_view script) {
  auto packed = packed_script(script);
  if (!packed) return std::unexpected(packed.error());
  return common::base64::encode(utf16le(*packed), common::base64::kStandard);
}

namespace {

// The protected PowerShell started with the fixed switches, then `form` and `argument`.
common::Result<process::Child, VpnError> start(const fs::path& program, const fs::path& system, std::string_view form,
                                               std::string argument, bool kill_on_drop, bool pipe_stdin) {
  const fs::path windows = system.parent_path();
  auto output = cloexec_pipe();
  if (!output) return std::unexpected(output.error());
  auto errors = cloexec_pipe();
  if (!errors) return std::unexpected(errors.error());
  Pipe input;
  if (pipe_stdin) {
    auto made = cloexec_pipe();
    if (!made) return std::unexpected(made.error());
    input = std::move(*made);
    // One page, as small as the system allows: the input deadline then finds a child that does
    // not read, instead of a pipe that takes the whole input unread.
    (void)::fcntl(input.write.get(), F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE)));
  }
  auto started = contained::start({
      .program = program,
      .arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", std::string(form), std::move(argument)},
      .standard_output = output->write.get(),
      .containment = kill_on_drop ? contained::for_this_process() : contained::Containment::None,
      .standard_input = pipe_stdin ? input.read.get() : -1,
      .standard_error = errors->write.get(),
      .environment = std::vector<std::string>{"SystemRoot=" + windows.string(), "windir=" + windows.string(),
                                              "PATH=" + system.string(),
                                              "PSModulePath=" + (system / "WindowsPowerShell/v1.0/Modules").string()},
  });
  if (!started) return std::unexpected(network::start_error(started.error().error_code()));
  return process::Child(std::move(*started), kill_on_drop, std::move(input.write), std::move(output->read),
                        std::move(errors->read));
}

struct Tool {
  fs::path program, system;
};
common::Result<Tool, VpnError> powershell_tool() {
  auto program = protected_system_tool("WindowsPowerShell/v1.0/powershell.exe");
  if (!program) return std::unexpected(program.error());
  auto system = native_system_directory();
  if (!system) return std::unexpected(system.error());
  if (!system->has_parent_path() || system->parent_path() == *system) {
    return std::unexpected(windows_unavailable("protected Windows directory is unavailable"));
  }
  return Tool{std::move(*program), std::move(*system)};
}

}  // namespace

common::Result<process::Child, VpnError> command(std::string_view script, bool kill_on_drop, bool pipe_stdin) {
  auto tool = powershell_tool();
  if (!tool) return std::unexpected(tool.error());
  auto packed = packed_script(script);
  if (!packed) return std::unexpected(packed.error());
  if (!within_argument_limit(*packed)) {
    return std::unexpected(windows_unavailable("Windows management command exceeded its argument limit"));
  }
  return start(tool->program, tool->system, "-Command", std::move(*packed), kill_on_drop, pipe_stdin);
}

common::Result<process::Child, VpnError> encoded(std::string_view encoded_command) {
  auto tool = powershell_tool();
  if (!tool) return std::unexpected(tool.error());
  return start(tool->program, tool->system, "-EncodedCommand", std::string(encoded_command), /*kill_on_drop=*/true,
               /*pipe_stdin=*/false);
}

}  // namespace mesh_vpn::kernel_gateway::windows::powershell
