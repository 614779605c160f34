// Reads a binary FlatBuffers buffer back through Debian's flatc, as an outside reader would.
//
//   std::string json = support::flatc_json("home_helper.fbs", frame, {.size_prefixed = true});
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/paths.h"
#include "support/temp_dir.h"

namespace support {

struct FlatcOptions {
  bool size_prefixed = false;
  std::string_view root_type = {};
};

inline std::filesystem::path schema_file(std::string_view name) {
  return support::source_dir() / "schemas" / name;
}

// The strict JSON that `flatc --json --raw-binary` prints for `bytes` under `schema`.
inline std::string flatc_json(std::string_view schema, std::span<const std::uint8_t> bytes, FlatcOptions options = {}) {
  TempDir dir;
  write_file(dir.path() / "frame.bin", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::string command = "flatc --json --strict-json --raw-binary";
  if (options.size_prefixed) command += " --size-prefixed";
  if (!options.root_type.empty()) command += " --root-type " + std::string(options.root_type);
  command += " -o " + dir.path().string() + " " + schema_file(schema).string() + " -- " +
             (dir.path() / "frame.bin").string() + " 2>&1";
  std::string output = run_command(command);
  std::string json = read_text(dir.path() / "frame.json");
  return json.empty() ? output : json;
}

}  // namespace support
