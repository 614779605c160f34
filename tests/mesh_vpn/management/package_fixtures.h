// Makers for the update staging and self-updater tests: gzip packages of a candidate, candidates
// that are small shell programs (printing a probe, hanging, flooding).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/blake3.h"
#include "relay_lib/schema/update_lifecycle.h"

namespace package_fixtures {

namespace rs = relay_lib::schema;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One gzip member of `data`.
inline Bytes gzip(const Bytes& data, int level = 6) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytes::value_type*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The same member grown to exactly `size` bytes by a comment in its header (still one member).
inline Bytes gzip_of_size(const Bytes& data, std::size_t size) {
  Bytes member = gzip(data);
  EXPECT_LT(member.size() + 1, size);
  member[3] |= 0x10;  // FCOMMENT
  Bytes comment(size - member.size(), 'x');
  comment.back() = 0;
  member.insert(member.begin() + 10, comment.begin(), comment.end());
  return member;
}

inline Bytes random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);  // test data only
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// A shell program; `body` runs when it is called with "--self-test".
inline Bytes script(const std::string& body, const Bytes& tail = {}) {
  std::string text = "#!/bin/sh\n[ \"$1\" = --self-test ] || exit 2\n" + body + "\nexit 0\n";
  Bytes b(text.begin(), text.end());
  b.insert(b.end(), tail.begin(), tail.end());  // never reached: the shell has exited before
  return b;
}

// A printf command that writes `bytes` exactly.
inline std::string print_bytes(const Bytes& bytes) {
  std::string command = "printf '";
  for (auto byte : bytes) {
    char octal[6];
    std::snprintf(octal, sizeof octal, "\\%03o", byte);
    command += octal;
  }
  return command + "'";
}

inline Bytes probe_bytes(rs::ReleaseVersion version, std::uint8_t platform = 1) {
  auto bytes = rs::UpdateLifecycleMessage::encode(
      rs::ExecutableProbe{.release_version = version, .management_version = 1, .platform = platform});
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

inline void write(const fs::path& path, const Bytes& bytes, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, perms);
}

// A package and the manifest fields that describe it.
struct Package {
  Bytes executable;
  Bytes compressed;
  rs::ArtifactManifest describe(rs::ArtifactManifest m) const {
    m.compressed_size = compressed.size();
    m.uncompressed_size = executable.size();
    m.total_chunks = static_cast<std::uint32_t>((compressed.size() + m.chunk_size - 1) / m.chunk_size);
    m.compressed_blake3 = common::Blake3::hash(compressed);
    m.executable_blake3 = common::Blake3::hash(executable);
    return m;
  }
};

}  // namespace package_fixtures
